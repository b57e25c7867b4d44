// The model reader in both its uses: ReadHMM, which reads leniently and
// leaves the zero fill, and ReadHMMChecked, which stops at the first item it
// cannot read.  A model read either way is written back and copied.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hmm.h"
#include "textscan.h"

namespace {

// The reader allocates N*N + N*M values as soon as it has the header, by
// design; larger headers only measure the allocator.
constexpr long long kMaxValues = 1 << 20;

struct Header {
    bool m_read = false, n_read = false;
    int M = 0, N = 0;
};

// The two size lines as the reader reads them.
Header header_of(const uint8_t *data, size_t size) {
    Header h;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) return h;
    // The lenient reader goes on to "N=" from wherever "M=" stopped.
    h.m_read = textscan::scan_header(fp, "M=", &h.M);
    h.n_read = textscan::scan_header(fp, "N=", &h.N);
    fclose(fp);
    return h;
}

void write_and_copy(HMM *hmm) {
    FILE *out = fopen("/dev/null", "w");
    if (out) {
        PrintHMM(out, hmm);
        fclose(out);
    }
    HMM copy;
    CopyHMM(hmm, &copy);
    FreeHMM(&copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    Header h = header_of(data, size);
    // Sizes that are not read stay at the record's 0.  Negative sizes end
    // the lenient reader in nrerror, by design.
    long long N = h.n_read ? h.N : 0, M = h.m_read ? h.M : 0;
    if (N < 0 || M < 0 || N * N + N * M + N > kMaxValues) return 0;

    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) return 0;
    HMM lenient{};
    ReadHMM(fp, &lenient);
    fclose(fp);
    if (lenient.N != N || lenient.M != M) abort();
    write_and_copy(&lenient);
    FreeHMM(&lenient);

    fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) return 0;
    HMM checked{};
    char fault[160];
    fault[0] = '\0';
    int ok = ReadHMMChecked(fp, &checked, fault, sizeof fault);
    fclose(fp);
    bool allocated = h.m_read && h.n_read && M >= 1 && N >= 1;
    if (ok && !allocated) abort();
    if (!ok && strnlen(fault, sizeof fault) == 0) abort();
    if (allocated) {
        if (ok) write_and_copy(&checked);
        FreeHMM(&checked);
    }
    return 0;
}
