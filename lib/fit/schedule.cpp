// The schedule of long sequences: the one rule from a memory budget to a
// block length, the forms' sizes, how a budget and the processors are
// shared out, and the huge pages of the large arrays.
#include "schedule.h"

#include <limits.h>
#include <math.h>
#include <sched.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "inplace.h"
#include "counts.h"
#include "hmmpost.h"
#include "viterbi.h"

namespace schedule {

size_t widened_symbol_bytes(int T, int M) {
    return M <= 255 ? product((size_t)T + 1, sizeof(int)) : 0;
}

int block_length(int T, size_t whole, size_t memory) {
    if (memory == 0 || whole <= memory) return T;
    int L = (int)ceil(sqrt((double)T));
    return L < 1 ? 1 : L;
}

}  // namespace schedule

extern "C" {

size_t HMMPassFullFormBytes(int T, int N, int M) {
    if (T < 1 || N < 1 || M < 1) return 0;
    return schedule::sum(counts::work_bytes(T, N, M), schedule::widened_symbol_bytes(T, M));
}

int HMMPassBlockLength(int T, int N, int M, size_t memory) {
    if (T < 1 || N < 1 || M < 1) return 0;
    return schedule::block_length(T, HMMPassFullFormBytes(T, N, M), memory);
}

size_t HMMPosteriorFullFormBytes(int T, int N, int M) {
    if (T < 1 || N < 1 || M < 1) return 0;
    return inplace::one_array_bytes(T, N, schedule::widened_symbol_bytes(T, M) > 0);
}

int HMMPosteriorBlockLength(int T, int N, int M, size_t memory) {
    if (T < 1 || N < 1 || M < 1) return 0;
    return schedule::block_length(T, HMMPosteriorFullFormBytes(T, N, M), memory);
}

int HMMViterbiBlockLength(int T, int N, size_t memory) {
    if (T < 1 || N < 1) return 0;
    return schedule::block_length(T, viterbi::back_pointer_bytes(T, N), memory);
}

void HMMAdviseHugePages(void *block, size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    if (block == nullptr || bytes > UINTPTR_MAX - start) return;
    uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    uintptr_t last = (start + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

int HMMProcessorCount(void) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)(n < INT_MAX ? n : INT_MAX) : 1;
}

size_t HMMThreadShare(size_t memory, int threads) {
    if (memory == 0) return 0;
    size_t share = memory / (size_t)(threads > 1 ? threads : 1);
    // A budget too small to share still limits each thread.
    return share > 0 ? share : 1;
}

}  // extern "C"
