// Input and output of the programs: the posterior table written by the
// block formatter and by printf, and the sequence reader on a long file.
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hmm.h"
#include "nrutil.h"
#include "posttable.h"
#include "simd.h"

namespace {

// gamma[1..T][1..N] of random posteriors, rows contiguous from storage[1].
struct Posteriors {
    int T, N;
    std::vector<double> storage;
    std::vector<double *> rows;
    Posteriors(int T_, int N_) : T(T_), N(N_), storage((size_t)T_ * N_ + 1), rows(T_ + 1) {
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (double &v : storage) v = unit(rng);
        for (int t = 1; t <= T; t++) rows[t] = storage.data() + (size_t)(t - 1) * N;
    }
};

FILE *open_sink() {
    FILE *fp = fopen("/dev/null", "w");
    if (!fp) abort();
    return fp;
}

// Arguments: N, and the instruction set (0 generic, 1 AVX2, 2 AVX-512; -1
// the library's own choice).
void BM_TableFormatter(benchmark::State &state) {
    Posteriors p(100000, (int)state.range(0));
    int isa = (int)state.range(1);
    if (isa >= 0 && simd::use_isa((simd::Isa)isa) != isa) {
        state.SkipWithError("instruction set not available");
        return;
    }
    FILE *sink = open_sink();
    for (auto _ : state)
        if (HMMWriteTableRows(sink, 1, p.T, p.N, p.rows.data()) != HMM_OK) abort();
    fclose(sink);
    simd::reset_isa();
    state.SetItemsProcessed(state.iterations() * p.T * p.N);
}
BENCHMARK(BM_TableFormatter)
    ->ArgsProduct({{2, 4, 16}, {-1, 0, 1, 2}})
    ->ArgNames({"N", "isa"})
    ->Unit(benchmark::kMillisecond);

// The table as printf writes it into a 64 KiB stream buffer.
void BM_TablePrintf(benchmark::State &state) {
    Posteriors p(100000, (int)state.range(0));
    FILE *sink = open_sink();
    static char buffer[1 << 16];
    setvbuf(sink, buffer, _IOFBF, sizeof buffer);
    for (auto _ : state) {
        for (int t = 1; t <= p.T; t++) {
            fprintf(sink, "%5d", t);
            for (int i = 1; i <= p.N; i++) fprintf(sink, "%12.8f", p.rows[t][i]);
            putc('\n', sink);
        }
        fflush(sink);
    }
    fclose(sink);
    state.SetItemsProcessed(state.iterations() * p.T * p.N);
}
BENCHMARK(BM_TablePrintf)->Arg(2)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// A sequence file of 10^6 symbols in 1..M, as PrintSequence writes it.
std::string sequence_file(int M) {
    static std::string path;
    char name[] = "/tmp/bench-seq-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) abort();
    FILE *fp = fdopen(fd, "w");
    const int T = 1000000;
    std::vector<int> O(T + 1);
    std::mt19937 rng(2);
    for (int t = 1; t <= T; t++) O[t] = 1 + (int)(rng() % M);
    PrintSequence(fp, T, O.data());
    fclose(fp);
    return name;
}

void BM_ReadSequence(benchmark::State &state) {
    std::string path = sequence_file((int)state.range(0));
    FILE *fp = fopen(path.c_str(), "r");
    int T = 0;
    for (auto _ : state) {
        rewind(fp);
        int *O;
        ReadSequence(fp, &T, &O);
        benchmark::DoNotOptimize(O[T]);
        free_ivector(O, 1, T);
    }
    fclose(fp);
    remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * T);
}
BENCHMARK(BM_ReadSequence)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
