// The multi-sequence fit on 200 sequences of 5000 symbols (N = 8, M = 4):
// one iteration of HMMFit (two expectation steps over every sequence
// and one re-estimation) on 1, 2, 4 and 8 threads, beside BaumWelch run on
// each sequence by itself, as training each sequence with trainpost would.
// The same iteration on 20000 sequences of 50 symbols (N = 4) shows the
// hand-over of many short sequences between threads.
// The counter seq_steps is the rate of expectation steps of one sequence,
// which makes the runs comparable although BaumWelch runs to convergence;
// nproc is the number of processors online.
// Multi-threaded runs are timed by the wall clock.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <vector>

#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"

namespace {

constexpr int kSymbols = 4;

struct Problem {
    int K, length, N;
    HMM source, start;
    std::vector<int> T;
    std::vector<int *> O;
    std::vector<HMMSequence> seq;
    HMMSequenceSet all{};
    Problem(int sequences, int symbols, int states) : K(sequences), length(symbols), N(states) {
        InitHMM(&source, N, kSymbols, 11);
        InitHMM(&start, N, kSymbols, 12);
        std::vector<int> q(length + 1);
        for (int k = 0; k < K; k++) {
            T.push_back(length);
            O.push_back(ivector(1, length));
            GenSequenceArray(&source, 100 + k, length, O.back(), q.data());
            seq.push_back(HMMSequence{length, O.back(), nullptr, nullptr});
        }
    }
    const HMMSequenceSet *set() {
        all = HMMSequenceSet{K, seq.data(), K};
        return &all;
    }
    ~Problem() {
        for (int *o : O) free_ivector(o, 1, length);
        FreeHMM(&source);
        FreeHMM(&start);
    }
};

Problem &long_sequences() {
    static Problem p(200, 5000, 8);
    return p;
}

Problem &short_sequences() {
    static Problem p(20000, 50, 4);
    return p;
}

void fit_one_iteration(benchmark::State &state, Problem &p) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.max_iter = 1;
    opt.threads = (int)state.range(0);
    long long steps = 0;
    for (auto _ : state) {
        HMM m;
        CopyHMM(&p.start, &m);
        HMMFitResult r;
        if (HMMFit(&m, p.set(), &opt, &r) != HMM_OK)
            state.SkipWithError("fit failed");
        steps += 2LL * p.K;
        FreeHMM(&m);
    }
    state.counters["seq_steps"] = benchmark::Counter((double)steps, benchmark::Counter::kIsRate);
    state.counters["nproc"] = (double)sysconf(_SC_NPROCESSORS_ONLN);
}

void BM_FitOneIteration(benchmark::State &state) { fit_one_iteration(state, long_sequences()); }
void BM_FitOneIterationShortSequences(benchmark::State &state) {
    fit_one_iteration(state, short_sequences());
}
BENCHMARK(BM_FitOneIterationShortSequences)->RangeMultiplier(2)->Range(1, 8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitOneIteration)->RangeMultiplier(2)->Range(1, 8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Each sequence trained alone from the model that drew the sequences, with
// the working arrays trainpost allocates for it.  Every fit runs to
// convergence, over a thousand iterations here, so only the first few
// sequences are trained: the rate is what compares.
constexpr int kTrainedAlone = 8;

void BM_BaumWelchSequenceBySequence(benchmark::State &state) {
    Problem &p = long_sequences();
    long long steps = 0;
    for (auto _ : state) {
        for (int k = 0; k < kTrainedAlone; k++) {
            HMM m;
            CopyHMM(&p.source, &m);
            double **alpha = dmatrix(1, p.length, 1, p.N), **beta = dmatrix(1, p.length, 1, p.N),
                   **gamma = dmatrix(1, p.length, 1, p.N);
            int niter;
            double init, final;
            BaumWelch(&m, p.length, p.O[k], alpha, beta, gamma, &niter, &init, &final);
            benchmark::DoNotOptimize(final);
            steps += niter + 1;
            free_dmatrix(alpha, 1, p.length, 1, p.N);
            free_dmatrix(beta, 1, p.length, 1, p.N);
            free_dmatrix(gamma, 1, p.length, 1, p.N);
            FreeHMM(&m);
        }
    }
    state.counters["seq_steps"] = benchmark::Counter((double)steps, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaumWelchSequenceBySequence)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
