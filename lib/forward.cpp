// Forward passes, scaled and unscaled.
//
// One step computes row t+1 of alpha from row t:
//     alpha[t+1][j] = (sum over i ascending of alpha[t][i] * A[i][j]) * B[j][O[t+1]]
// The sums for different j are independent, so a vector holds W adjacent
// columns j, each lane adding its own terms in ascending i from 0.0.  A
// block of K such vectors is kept in registers at once so that the adds of
// one column, which must stay in sequence, do not leave the adder idle.
// The scale factor is a single chain over j ascending; it is fed a block at
// a time while the next block is being summed.
#include <math.h>

#include "estep.h"
#include "hmm.h"
#include "simd.h"

namespace {

template <int W>
using Vd = typename simd::Vec<W>::type;

// The emission factors B[j][O[t+1]] of W adjacent states: one column of B,
// whose rows are separate blocks.
template <int W>
HMM_INLINE Vd<W> emission_column(double *const *B, int j, int o) {
    Vd<W> b;
    for (int l = 0; l < W; l++) b[l] = B[j + l][o];
    return b;
}

// Columns j .. j+K*W-1 of row t+1 from row `prev`, stored unnormalised into
// `next`; with kScaled their values are added to *scale in ascending j.
template <int W, int K, bool kScaled>
HMM_INLINE void forward_block(int N, const double *prev, double *const *A, double *const *B,
                              int o, int j, double *next, double *scale) {
    Vd<W> acc[K];
    for (int k = 0; k < K; k++) acc[k] = simd::broadcast<W>(0.0);
    for (int i = 1; i <= N; i++) {
        Vd<W> a = simd::broadcast_load<W>(&prev[i]);
        const double *row = A[i] + j;
        for (int k = 0; k < K; k++) acc[k] = acc[k] + a * simd::load<W>(row + k * W);
    }
    for (int k = 0; k < K; k++) {
        Vd<W> v = acc[k] * emission_column<W>(B, j + k * W, o);
        simd::store<W>(next + j + k * W, v);
        if constexpr (kScaled)
            for (int l = 0; l < W; l++) *scale = *scale + v[l];
    }
}

// The last fewer-than-2W columns from j on, in vectors of W, W/2, ..., 1.
template <int W, bool kScaled>
HMM_INLINE void forward_tail(int N, const double *prev, double *const *A, double *const *B,
                             int o, int j, double *next, double *scale) {
    if (j + W - 1 <= N) {
        forward_block<W, 1, kScaled>(N, prev, A, B, o, j, next, scale);
        j += W;
    }
    if constexpr (W > 1) forward_tail<W / 2, kScaled>(N, prev, A, B, o, j, next, scale);
}

// Row t+1 (columns 1..N) from row t; returns the sum of the stored values
// when kScaled.
template <int W, bool kScaled>
HMM_INLINE double forward_step(int N, const double *prev, double *const *A, double *const *B,
                               int o, double *next) {
    double scale = 0.0;
    int j = 1;
    for (; j + 8 * W - 1 <= N; j += 8 * W)
        forward_block<W, 8, kScaled>(N, prev, A, B, o, j, next, &scale);
    if (j + 4 * W - 1 <= N) {
        forward_block<W, 4, kScaled>(N, prev, A, B, o, j, next, &scale);
        j += 4 * W;
    }
    if (j + 2 * W - 1 <= N) {
        forward_block<W, 2, kScaled>(N, prev, A, B, o, j, next, &scale);
        j += 2 * W;
    }
    forward_tail<W, kScaled>(N, prev, A, B, o, j, next, &scale);
    return scale;
}

// row[1..N] = row[1..N] / divisor, one division per entry.
template <int W>
HMM_INLINE void divide_row(int N, double *row, double divisor) {
    int j = 1;
    Vd<W> d = simd::broadcast<W>(divisor);
    for (; j + W - 1 <= N; j += W) simd::store<W>(row + j, simd::load<W>(row + j) / d);
    for (; j <= N; j++) row[j] = row[j] / divisor;
}

// Rows t0+1..t1 from row t0 as the pass left it, or from pi when t0 = 0.
// With kScaled each row is divided by its sum, which goes to scale[t], and
// *log_sum takes ln(scale[t]) in ascending t.
template <bool kScaled>
struct ForwardRows {
    static constexpr simd::Narrowing kNarrowing = simd::kBelowTwoVectors;

    template <int W>
    static HMM_INLINE void run(const HMM *phmm, const int *O, double **alpha, double *scale,
                               int t0, int t1, double *log_sum) {
        int N = phmm->N;
        double *const *A = phmm->A, *const *B = phmm->B;
        const double *pi = phmm->pi;
        // The logarithms of the scale factors are taken as the factors
        // appear: off the chain from one row to the next, they overlap with
        // it instead of forming a second pass at the end.
        double logs = kScaled ? *log_sum : 0.0;
        int t = t0;
        if (t == 0) {
            double first = 0.0;
            for (int i = 1; i <= N; i++) {
                alpha[1][i] = pi[i] * B[i][O[1]];
                if constexpr (kScaled) first = first + alpha[1][i];
            }
            if constexpr (kScaled) {
                scale[1] = first;
                divide_row<W>(N, alpha[1], first);
                logs = logs + log(first);
            }
            t = 1;
        }
        for (; t < t1; t++) {
            double s = forward_step<W, kScaled>(N, alpha[t], A, B, O[t + 1], alpha[t + 1]);
            if constexpr (kScaled) {
                scale[t + 1] = s;
                divide_row<W>(N, alpha[t + 1], s);
                logs = logs + log(s);
            }
        }
        if constexpr (kScaled) *log_sum = logs;
    }
};

}  // namespace

namespace estep {

void forward_rows(const HMM *phmm, const int *O, double **alpha, double *scale, int t0, int t1,
                  double *log_sum) {
    simd::dispatch<ForwardRows<true>>(phmm->N, phmm, O, alpha, scale, t0, t1, log_sum);
}

}  // namespace estep

extern "C" {

void ForwardWithScale(HMM *phmm, int T, int *O, double **alpha, double *scale,
                      double *pprob) {
    double log_sum = 0.0;
    estep::forward_rows(phmm, O, alpha, scale, 0, T, &log_sum);
    *pprob = log_sum;
}

void Forward(HMM *phmm, int T, int *O, double **alpha, double *pprob) {
    simd::dispatch<ForwardRows<false>>(phmm->N, (const HMM *)phmm, (const int *)O, alpha,
                                       (double *)nullptr, 0, T, (double *)nullptr);
    *pprob = 0.0;
    for (int i = 1; i <= phmm->N; i++) *pprob = *pprob + alpha[T][i];
}

}  // extern "C"
