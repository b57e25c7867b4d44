// State posteriors and whole Baum-Welch runs, on every instruction-set path
// this processor has, beside the straightforward forms (a stored T x N x N
// xi array and one scan of the sequence per entry of B) in the same binary.
// Training starts from the model that generated the sequence; the counter
// s_per_iter is the time of one iteration (re-estimation and expectation
// step), so fast and straightforward runs compare per iteration.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "estep.h"
#include "reference_hmm.h"
#include "hmm.h"
#include "nrutil.h"
#include "simd.h"

namespace {

struct Size {
    int T, N, M;
};
const Size kSizes[] = {{100000, 2, 4}, {1000000, 4, 8}, {100000, 16, 16}, {20000, 64, 32},
                       {5000, 128, 64}};

// A model, a sequence drawn from it, and the arrays of one run.
struct Problem {
    int T, N, M;
    HMM start, model;
    int *O, *q;
    double **alpha, **beta, **gamma, *scale;

    explicit Problem(const Size &s) : T(s.T), N(s.N), M(s.M) {
        InitHMM(&start, N, M, 1);
        InitHMM(&model, N, M, 1);
        O = ivector(1, T);
        q = ivector(1, T);
        GenSequenceArray(&start, 2, T, O, q);
        alpha = dmatrix(1, T, 1, N);
        beta = dmatrix(1, T, 1, N);
        gamma = dmatrix(1, T, 1, N);
        scale = dvector(1, T);
        double logprob;
        ForwardWithScale(&start, T, O, alpha, scale, &logprob);
        BackwardWithScale(&start, T, O, beta, scale);
    }
    ~Problem() {
        FreeHMM(&start);
        FreeHMM(&model);
        free_ivector(O, 1, T);
        free_ivector(q, 1, T);
        free_dmatrix(alpha, 1, T, 1, N);
        free_dmatrix(beta, 1, T, 1, N);
        free_dmatrix(gamma, 1, T, 1, N);
        free_dvector(scale, 1, T);
    }
    void restart() {
        for (int i = 1; i <= N; i++) {
            memcpy(model.A[i] + 1, start.A[i] + 1, N * sizeof(double));
            memcpy(model.B[i] + 1, start.B[i] + 1, M * sizeof(double));
        }
        memcpy(model.pi + 1, start.pi + 1, N * sizeof(double));
    }
};

Problem &problem(int size) {
    static Problem *cache[sizeof kSizes / sizeof kSizes[0]];
    if (!cache[size]) cache[size] = new Problem(kSizes[size]);
    return *cache[size];
}

// isa < 0 runs the straightforward form.
void BM_Gamma(benchmark::State &state, int size, int isa) {
    Problem &p = problem(size);
    if (isa >= 0) simd::use_isa((simd::Isa)isa);
    for (auto _ : state) {
        if (isa >= 0)
            ComputeGamma(&p.start, p.T, p.alpha, p.beta, p.gamma);
        else
            reference::ComputeGamma(&p.start, p.T, p.alpha, p.beta, p.gamma);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)p.T * p.N);
}

void BM_BaumWelch(benchmark::State &state, int size, int isa) {
    Problem &p = problem(size);
    if (isa >= 0) simd::use_isa((simd::Isa)isa);
    int64_t iterations = 0;
    int niter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        p.restart();
        state.ResumeTiming();
        double init, final;
        if (isa >= 0)
            BaumWelch(&p.model, p.T, p.O, p.alpha, p.beta, p.gamma, &niter, &init, &final);
        else
            reference::BaumWelch(&p.model, p.T, p.O, p.alpha, p.beta, p.gamma, &niter, &init,
                                 &final);
        iterations += niter;
    }
    state.counters["niter"] = niter;
    state.counters["s_per_iter"] =
        benchmark::Counter((double)iterations, benchmark::Counter::kIsRate |
                                                   benchmark::Counter::kInvert);
}

// The expectation step's posterior sums alone (gamma and every sum of a
// re-estimation), on positions out of cache as in the programs: about
// 2e7 slice entries a run.  The counter s_per_pos is the time per position.
const int kSumsStates[] = {8, 16, 32, 64};

void BM_PosteriorSums(benchmark::State &state, int N, int isa) {
    static Problem *cache[sizeof kSumsStates / sizeof kSumsStates[0]];
    int slot = 0;
    while (kSumsStates[slot] != N) slot++;
    if (!cache[slot]) cache[slot] = new Problem(Size{20000000 / (N * N), N, 16});
    Problem &p = *cache[slot];
    std::vector<double> storage(estep::posterior_sums_doubles(p.N, p.M));
    estep::PosteriorSums sums;
    estep::place_posterior_sums(&sums, p.N, p.M, storage.data());
    simd::use_isa((simd::Isa)isa);
    for (auto _ : state) {
        estep::posterior_sums(&p.start, p.T, p.O, p.alpha, p.beta, p.gamma, &sums);
        benchmark::ClobberMemory();
    }
    state.counters["s_per_pos"] = benchmark::Counter(
        (double)state.iterations() * p.T, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

int register_all() {
    int best = simd::best_supported_isa();
    for (int s = 0; s < (int)(sizeof kSizes / sizeof kSizes[0]); s++) {
        const Size &z = kSizes[s];
        std::string size = std::string("T") + std::to_string(z.T) + "_N" + std::to_string(z.N) + "_M" +
                           std::to_string(z.M);
        for (int isa = -1; isa <= best; isa++) {
            std::string path = isa < 0 ? "reference" : simd::isa_name((simd::Isa)isa);
            benchmark::RegisterBenchmark(("Gamma/" + size + "/" + path).c_str(), BM_Gamma, s,
                                         isa)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BaumWelch/" + size + "/" + path).c_str(),
                                         BM_BaumWelch, s, isa)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(isa < 0 ? 1 : 3);
        }
    }
    for (int N : kSumsStates)
        for (int isa = 0; isa <= best; isa++) {
            char name[64];
            snprintf(name, sizeof name, "PosteriorSums/N%d/%s", N, simd::isa_name((simd::Isa)isa));
            benchmark::RegisterBenchmark(name, BM_PosteriorSums, N, isa)
                ->Unit(benchmark::kMillisecond);
        }
    return 0;
}

[[maybe_unused]] const int registered = register_all();

}  // namespace
