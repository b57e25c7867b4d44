// The multi-sequence fit on 200 sequences of 5000 symbols (N = 8, M = 4):
// one iteration of FitSequences (two expectation steps over every sequence
// and one re-estimation) on 1, 2, 4 and 8 threads, beside BaumWelch run on
// each sequence by itself, as training each sequence with trainpost would.
// The counter seq_steps is the rate of expectation steps of one sequence,
// which makes the two comparable although BaumWelch runs to convergence;
// nproc is the number of processors online.
// Multi-threaded runs are timed by the wall clock.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <vector>

#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"

namespace {

constexpr int kSequences = 200, kLength = 5000, kStates = 8, kSymbols = 4;

struct Problem {
    HMM source, start;
    std::vector<int> T;
    std::vector<int *> O;
    Problem() {
        InitHMM(&source, kStates, kSymbols, 11);
        InitHMM(&start, kStates, kSymbols, 12);
        std::vector<int> q(kLength + 1);
        for (int k = 0; k < kSequences; k++) {
            T.push_back(kLength);
            O.push_back(ivector(1, kLength));
            GenSequenceArray(&source, 100 + k, kLength, O.back(), q.data());
        }
    }
    ~Problem() {
        for (int *o : O) free_ivector(o, 1, kLength);
        FreeHMM(&source);
        FreeHMM(&start);
    }
};

Problem &problem() {
    static Problem p;
    return p;
}

void BM_FitOneIteration(benchmark::State &state) {
    Problem &p = problem();
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.max_iter = 1;
    opt.threads = (int)state.range(0);
    long long steps = 0;
    for (auto _ : state) {
        HMM m;
        CopyHMM(&p.start, &m);
        HMMFitResult r;
        if (FitSequences(&m, kSequences, p.T.data(), p.O.data(), &opt, &r) != HMM_OK)
            state.SkipWithError("fit failed");
        steps += 2LL * kSequences;
        FreeHMM(&m);
    }
    state.counters["seq_steps"] = benchmark::Counter((double)steps, benchmark::Counter::kIsRate);
    state.counters["nproc"] = (double)sysconf(_SC_NPROCESSORS_ONLN);
}
BENCHMARK(BM_FitOneIteration)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Each sequence trained alone from the model that drew the sequences, with
// the working arrays trainpost allocates for it.  Every fit runs to
// convergence, over a thousand iterations here, so only the first few
// sequences are trained: the rate is what compares.
constexpr int kTrainedAlone = 8;

void BM_BaumWelchSequenceBySequence(benchmark::State &state) {
    Problem &p = problem();
    long long steps = 0;
    for (auto _ : state) {
        for (int k = 0; k < kTrainedAlone; k++) {
            HMM m;
            CopyHMM(&p.source, &m);
            double **alpha = dmatrix(1, kLength, 1, kStates),
                   **beta = dmatrix(1, kLength, 1, kStates),
                   **gamma = dmatrix(1, kLength, 1, kStates);
            int niter;
            double init, final;
            BaumWelch(&m, kLength, p.O[k], alpha, beta, gamma, &niter, &init, &final);
            benchmark::DoNotOptimize(final);
            steps += niter + 1;
            free_dmatrix(alpha, 1, kLength, 1, kStates);
            free_dmatrix(beta, 1, kLength, 1, kStates);
            free_dmatrix(gamma, 1, kLength, 1, kStates);
            FreeHMM(&m);
        }
    }
    state.counters["seq_steps"] = benchmark::Counter((double)steps, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaumWelchSequenceBySequence)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
