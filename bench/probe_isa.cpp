// AVX-512 against AVX2, kernel family by kernel family and size by size, on
// this processor: the measurements behind simd::avx512_pays.  Each line is
// one kernel at one number of states: the median time per position of
// each set over paired runs (the order of the two alternating from pair to
// pair), their ratio, and the spread of the per-pair ratios (first and
// last quartile), so that a noisy machine shows.  The choice the library
// makes for the size is printed beside it.
//
//     build/bench/probe_isa [pairs [kernel [N...]]]
//
// (default 15 pairs, every kernel, every size); kernel is one of forward,
// backward, sums, gamma.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "estep.h"
#include "hmm.h"
#include "nrutil.h"
#include "simd.h"

namespace {

double seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// A random model, a sequence drawn from it and the arrays of the passes in
// one block of rows each, as the programs allocate them.
struct Problem {
    int T, N, M = 8;
    HMM hmm;
    int *O, *q;
    std::vector<double> alpha_values, beta_values, gamma_values, sums_storage;
    std::vector<double *> alpha, beta, gamma;
    std::vector<double> scale;
    estep::PosteriorSums sums;

    static void rows(std::vector<double> &values, std::vector<double *> &ptr, int T, int N) {
        values.assign((size_t)T * N, 0.0);
        ptr.assign(T + 1, nullptr);
        for (int t = 1; t <= T; t++) ptr[t] = values.data() + (size_t)(t - 1) * N - 1;
    }
    Problem(int T_, int N_) : T(T_), N(N_), scale(T_ + 1) {
        InitHMM(&hmm, N, M, 5);
        O = ivector(1, T);
        q = ivector(1, T);
        GenSequenceArray(&hmm, 5, T, O, q);
        rows(alpha_values, alpha, T, N);
        rows(beta_values, beta, T, N);
        rows(gamma_values, gamma, T, N);
        sums_storage.assign(estep::posterior_sums_doubles(N, M), 0.0);
        estep::place_posterior_sums(&sums, N, M, sums_storage.data());
        double logprob;
        ForwardWithScale(&hmm, T, O, alpha.data(), scale.data(), &logprob);
        BackwardWithScale(&hmm, T, O, beta.data(), scale.data());
    }
    ~Problem() {
        FreeHMM(&hmm);
        free_ivector(O, 1, T);
        free_ivector(q, 1, T);
    }
    // Kernel k of the table below: a forward pass, a backward pass, the
    // posterior sums, ComputeGamma.
    void run(int k) {
        double logprob;
        switch (k) {
        case 0:
            ForwardWithScale(&hmm, T, O, alpha.data(), scale.data(), &logprob);
            break;
        case 1:
            BackwardWithScale(&hmm, T, O, beta.data(), scale.data());
            break;
        case 3:
            ComputeGamma(&hmm, T, alpha.data(), beta.data(), gamma.data());
            break;
        default:
            estep::posterior_sums(&hmm, T, O, alpha.data(), beta.data(), gamma.data(), &sums);
            break;
        }
    }
};

double time_run(Problem &p, int kernel, simd::Isa isa) {
    simd::use_isa(isa);
    double start = seconds();
    p.run(kernel);
    double elapsed = seconds() - start;
    simd::reset_isa();
    return elapsed;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[(size_t)(q * (v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char **argv) {
    int pairs = argc > 1 ? atoi(argv[1]) : 15;
    const char *only = argc > 2 ? argv[2] : nullptr;
    std::vector<int> chosen_sizes;
    for (int a = 3; a < argc; a++) chosen_sizes.push_back(atoi(argv[a]));
    if (simd::best_supported_isa() < simd::kAvx512) {
        printf("this processor has no AVX-512: nothing to choose\n");
        return 0;
    }
    const char *names[] = {"forward", "backward", "posterior sums", "gamma"};
    const char *short_names[] = {"forward", "backward", "sums", "gamma"};
    const simd::Family families[] = {simd::kForwardFamily, simd::kBackwardFamily,
                                     simd::kPosteriorFamily, simd::kGammaFamily};
    std::vector<int> sizes = {2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 256};
    if (!chosen_sizes.empty()) sizes = chosen_sizes;
    printf("%-15s %5s %12s %12s %8s %15s %s\n", "kernel", "N", "avx2 ns/pos", "avx512 ns/pos",
           "ratio", "quartiles", "chosen");
    for (int kernel = 0; kernel < 4; kernel++)
        for (int N : sizes) {
            if (only && strcmp(only, short_names[kernel]) != 0) continue;
            // About 2e7 inner terms a run, at least 2000 positions.
            int T = std::max(2000, 20000000 / (N * N));
            Problem p(T, N);
            std::vector<double> t2, t5, ratio;
            p.run(kernel);  // warm the caches and the pages
            for (int k = 0; k < pairs; k++) {
                double a, b;
                if (k % 2) {
                    a = time_run(p, kernel, simd::kAvx2);
                    b = time_run(p, kernel, simd::kAvx512);
                } else {
                    b = time_run(p, kernel, simd::kAvx512);
                    a = time_run(p, kernel, simd::kAvx2);
                }
                t2.push_back(a);
                t5.push_back(b);
                ratio.push_back(b / a);
            }
            printf("%-15s %5d %12.2f %12.2f %8.3f %7.3f-%-7.3f %s\n", names[kernel], N,
                   1e9 * quantile(t2, 0.5) / T, 1e9 * quantile(t5, 0.5) / T,
                   quantile(ratio, 0.5), quantile(ratio, 0.25), quantile(ratio, 0.75),
                   simd::avx512_pays(families[kernel], N) ? "avx512" : "avx2");
        }
    return 0;
}
