// Backward passes, scaled and unscaled.
//
// One step computes row t of beta from row t+1:
//     beta[t][i] = (sum over j ascending of (A[i][j] * B[j][O[t+1]]) * beta[t+1][j]) / scale[t]
// The sums for different i are independent, so a vector holds W adjacent
// rows i, each lane adding its own terms in ascending j from 0.0.  Lane i
// needs A[i][j], a column of A, while A is stored by rows: a W x W tile of
// A is loaded row by row and transposed in registers, so no transposed copy
// of A is ever made.  K row vectors are summed together so that their
// independent add chains keep the adder busy.
#include "hmm.h"
#include "simd.h"

namespace {

template <int W>
using Vd = typename simd::Vec<W>::type;

// Rows i0 .. i0+K*W-1 of row t of beta from row `next` (row t+1); each sum
// is divided by `divisor` when kScaled.
template <int W, int K, bool kScaled>
HMM_INLINE void backward_block(int N, double *const *A, double *const *B, int o,
                               const double *next, int i0, double divisor, double *out) {
    Vd<W> acc[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) acc[k] = simd::broadcast<W>(0.0);
    int j = 1;
    for (; j + W - 1 <= N; j += W) {
#pragma GCC unroll 8
        for (int k = 0; k < K; k++) {
            Vd<W> column[W];
#pragma GCC unroll 8
            for (int r = 0; r < W; r++) column[r] = simd::load<W>(A[i0 + k * W + r] + j);
            simd::transpose<W>(column);
#pragma GCC unroll 8
            for (int c = 0; c < W; c++)
                acc[k] = acc[k] + (column[c] * simd::broadcast<W>(B[j + c][o])) *
                                      simd::broadcast<W>(next[j + c]);
        }
    }
    // The last fewer-than-W columns, gathered one at a time.
    for (; j <= N; j++) {
        Vd<W> b = simd::broadcast<W>(B[j][o]), beta = simd::broadcast<W>(next[j]);
        for (int k = 0; k < K; k++) {
            Vd<W> column;
            for (int r = 0; r < W; r++) column[r] = A[i0 + k * W + r][j];
            acc[k] = acc[k] + (column * b) * beta;
        }
    }
    for (int k = 0; k < K; k++) {
        Vd<W> v = acc[k];
        if constexpr (kScaled) v = v / simd::broadcast<W>(divisor);
        simd::store<W>(out + i0 + k * W, v);
    }
}

// The last fewer-than-W rows from i on, in vectors of W/2, ..., 1.
template <int W, bool kScaled>
HMM_INLINE void backward_tail(int N, double *const *A, double *const *B, int o,
                              const double *next, int i, double divisor, double *out) {
    if (i + W - 1 <= N) {
        backward_block<W, 1, kScaled>(N, A, B, o, next, i, divisor, out);
        i += W;
    }
    if constexpr (W > 1) backward_tail<W / 2, kScaled>(N, A, B, o, next, i, divisor, out);
}

template <int W, bool kScaled>
HMM_INLINE void backward_step(int N, double *const *A, double *const *B, int o,
                              const double *next, double divisor, double *out) {
    int i = 1;
    for (; i + 4 * W - 1 <= N; i += 4 * W)
        backward_block<W, 4, kScaled>(N, A, B, o, next, i, divisor, out);
    if (i + 2 * W - 1 <= N) {
        backward_block<W, 2, kScaled>(N, A, B, o, next, i, divisor, out);
        i += 2 * W;
    }
    if (i + W - 1 <= N) {
        backward_block<W, 1, kScaled>(N, A, B, o, next, i, divisor, out);
        i += W;
    }
    if constexpr (W > 1) backward_tail<W / 2, kScaled>(N, A, B, o, next, i, divisor, out);
}

template <int W, bool kScaled>
HMM_INLINE void backward_pass(const HMM *phmm, int T, const int *O, double **beta,
                              const double *scale) {
    int N = phmm->N;
    // A model narrower than two vectors gains nothing from the width and
    // pays for it in latency: it runs at half the width.
    if constexpr (W > 2)
        if (N < 2 * W) return backward_pass<W / 2, kScaled>(phmm, T, O, beta, scale);
    double *const *A = phmm->A, *const *B = phmm->B;

    for (int i = 1; i <= N; i++) beta[T][i] = kScaled ? 1.0 / scale[T] : 1.0;
    for (int t = T - 1; t >= 1; t--)
        backward_step<W, kScaled>(N, A, B, O[t + 1], beta[t + 1], kScaled ? scale[t] : 1.0,
                                  beta[t]);
}

template <bool kScaled>
void backward_generic(const HMM *phmm, int T, const int *O, double **beta, const double *scale) {
    backward_pass<2, kScaled>(phmm, T, O, beta, scale);
}

template <bool kScaled>
HMM_TARGET_AVX2 void backward_avx2(const HMM *phmm, int T, const int *O, double **beta,
                                   const double *scale) {
    backward_pass<4, kScaled>(phmm, T, O, beta, scale);
}

template <bool kScaled>
HMM_TARGET_AVX512 void backward_avx512(const HMM *phmm, int T, const int *O, double **beta,
                                       const double *scale) {
    backward_pass<8, kScaled>(phmm, T, O, beta, scale);
}

}  // namespace

extern "C" {

void BackwardWithScale(HMM *phmm, int T, int *O, double **beta, double *scale) {
    HMM_DISPATCH(backward_generic<true>, backward_avx2<true>, backward_avx512<true>, phmm, T, O,
                 beta, scale);
}

void Backward(HMM *phmm, int T, int *O, double **beta, double *pprob) {
    HMM_DISPATCH(backward_generic<false>, backward_avx2<false>, backward_avx512<false>, phmm, T,
                 O, beta, nullptr);
    *pprob = 0.0;
    for (int i = 1; i <= phmm->N; i++) *pprob = *pprob + beta[1][i];
}

}  // extern "C"
