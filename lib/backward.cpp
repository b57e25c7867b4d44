// Backward passes, scaled and unscaled.
//
// One step computes row t of beta from row t+1:
//     beta[t][i] = (sum over j ascending of (A[i][j] * B[j][O[t+1]]) * beta[t+1][j]) / scale[t]
// The sums for different i are independent, so a vector holds W adjacent
// rows i, each lane adding its own terms in ascending j from 0.0.  Lane i
// needs A[i][j], a column of A, while A is stored by rows.  The columns are
// the same at every position, so for models of up to kMaxCopiedStates
// states the pass copies A transposed into a buffer on its own stack once
// and then loads columns directly; larger models, whose copy would not fit,
// load W x W tiles of A row by row and transpose them in registers at every
// position.  K row vectors are summed together so that their independent
// add chains keep the adder busy.
#include "hmm.h"
#include "simd.h"

namespace {

template <int W>
using Vd = typename simd::Vec<W>::type;

// The largest model whose transposed A is copied: 128 x 128 doubles, 128 KiB
// of stack.
constexpr int kMaxCopiedStates = 128;

// A as row pointers: columns come from W x W tiles transposed in registers.
struct RowsOfA {
    double *const *A;
    static constexpr int kMaxBlock = 4;  // vectors summed together: each needs W tile registers
};

// A transposed into one dense block: column j of A (rows 1..N) starts at
// data + (j - 1) * N.
struct ColumnsOfA {
    const double *data;
    static constexpr int kMaxBlock = 8;
};

// acc[k] += (A[i][j] * B[j][o]) * next[j] over j ascending, for the rows
// i0 + k*W .. i0 + k*W + W-1 of each vector k.
template <int W, int K>
HMM_INLINE void accumulate_rows(Vd<W> (&acc)[K], ColumnsOfA a, int N, double *const *B, int o,
                                const double *next, int i0) {
    const double *column = a.data + (i0 - 1);
    for (int j = 1; j <= N; j++, column += N) {
        Vd<W> b = simd::broadcast<W>(B[j][o]), beta = simd::broadcast_load<W>(&next[j]);
#pragma GCC unroll 8
        for (int k = 0; k < K; k++)
            acc[k] = acc[k] + (simd::load<W>(column + k * W) * b) * beta;
    }
}

template <int W, int K>
HMM_INLINE void accumulate_rows(Vd<W> (&acc)[K], RowsOfA a, int N, double *const *B, int o,
                                const double *next, int i0) {
    double *const *A = a.A;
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
                                      simd::broadcast_load<W>(&next[j + c]);
        }
    }
    // The last fewer-than-W columns, gathered one at a time.
    for (; j <= N; j++) {
        Vd<W> b = simd::broadcast<W>(B[j][o]), beta = simd::broadcast_load<W>(&next[j]);
        for (int k = 0; k < K; k++) {
            Vd<W> column;
            for (int r = 0; r < W; r++) column[r] = A[i0 + k * W + r][j];
            acc[k] = acc[k] + (column * b) * beta;
        }
    }
}

// Rows i0 .. i0+K*W-1 of row t of beta from row `next` (row t+1); each sum
// is divided by `divisor` when kScaled.
template <int W, int K, bool kScaled, typename ViewOfA>
HMM_INLINE void backward_block(int N, ViewOfA a, double *const *B, int o, const double *next,
                               int i0, double divisor, double *out) {
    Vd<W> acc[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) acc[k] = simd::broadcast<W>(0.0);
    accumulate_rows<W, K>(acc, a, N, B, o, next, i0);
    for (int k = 0; k < K; k++) {
        Vd<W> v = acc[k];
        if constexpr (kScaled) v = v / simd::broadcast<W>(divisor);
        simd::store<W>(out + i0 + k * W, v);
    }
}

// The last fewer-than-2W rows from i on, in vectors of W, W/2, ..., 1.
template <int W, bool kScaled, typename ViewOfA>
HMM_INLINE void backward_tail(int N, ViewOfA A, double *const *B, int o, const double *next,
                              int i, double divisor, double *out) {
    if (i + W - 1 <= N) {
        backward_block<W, 1, kScaled>(N, A, B, o, next, i, divisor, out);
        i += W;
    }
    if constexpr (W > 1) backward_tail<W / 2, kScaled>(N, A, B, o, next, i, divisor, out);
}

template <int W, bool kScaled, typename ViewOfA>
HMM_INLINE void backward_step(int N, ViewOfA A, double *const *B, int o, const double *next,
                              double divisor, double *out) {
    int i = 1;
    if constexpr (ViewOfA::kMaxBlock >= 8)
        for (; i + 8 * W - 1 <= N; i += 8 * W)
            backward_block<W, 8, kScaled>(N, A, B, o, next, i, divisor, out);
    for (; i + 4 * W - 1 <= N; i += 4 * W)
        backward_block<W, 4, kScaled>(N, A, B, o, next, i, divisor, out);
    if (i + 2 * W - 1 <= N) {
        backward_block<W, 2, kScaled>(N, A, B, o, next, i, divisor, out);
        i += 2 * W;
    }
    backward_tail<W, kScaled>(N, A, B, o, next, i, divisor, out);
}

template <int W, bool kScaled, typename ViewOfA>
HMM_INLINE void backward_rows(ViewOfA A, int N, double *const *B, int T, const int *O,
                              double **beta, const double *scale) {
    for (int i = 1; i <= N; i++) beta[T][i] = kScaled ? 1.0 / scale[T] : 1.0;
    for (int t = T - 1; t >= 1; t--)
        backward_step<W, kScaled>(N, A, B, O[t + 1], beta[t + 1], kScaled ? scale[t] : 1.0,
                                  beta[t]);
}

template <int W, bool kScaled>
HMM_INLINE void backward_pass(const HMM *phmm, int T, const int *O, double **beta,
                              const double *scale) {
    int N = phmm->N;
    double *const *A = phmm->A, *const *B = phmm->B;
    if (N > kMaxCopiedStates || T == 1)
        return backward_rows<W, kScaled>(RowsOfA{A}, N, B, T, O, beta, scale);

    alignas(64) double columns[kMaxCopiedStates * kMaxCopiedStates];
    for (int i = 1; i <= N; i++)
        for (int j = 1; j <= N; j++) columns[(j - 1) * N + (i - 1)] = A[i][j];
    backward_rows<W, kScaled>(ColumnsOfA{columns}, N, B, T, O, beta, scale);
}

// A model narrower than two vectors gains nothing from a width and pays
// for it in latency, so it runs the next narrower instantiation, compiled
// on its own so that its loops get the registers to themselves.
template <bool kScaled>
__attribute__((noinline)) void backward_generic(const HMM *phmm, int T, const int *O,
                                             double **beta, const double *scale) {
    backward_pass<2, kScaled>(phmm, T, O, beta, scale);
}

template <bool kScaled>
__attribute__((noinline)) HMM_TARGET_AVX2 void backward_avx2(const HMM *phmm, int T,
                                                          const int *O, double **beta,
                                                          const double *scale) {
    if (phmm->N < 2 * 4) return backward_generic<kScaled>(phmm, T, O, beta, scale);
    backward_pass<4, kScaled>(phmm, T, O, beta, scale);
}

template <bool kScaled>
HMM_TARGET_AVX512 void backward_avx512(const HMM *phmm, int T, const int *O, double **beta,
                                     const double *scale) {
    if (phmm->N < 2 * 8) return backward_avx2<kScaled>(phmm, T, O, beta, scale);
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
