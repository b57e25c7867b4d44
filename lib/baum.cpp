// State and transition posteriors, and Baum-Welch re-estimation.
//
// Every value is formed by the same scalar operations, in the same order, as
// the plain loops would form it: a per-position sum is one chain over the
// states (or over the N x N transitions, row by row), and the kernels only
// run several such chains side by side, one position per vector lane, or
// vectorise element-wise work across states.  So each path of the run-time
// dispatch gives the bits of the plain loops.
//
// Rows of alpha, beta and gamma are separate blocks addressed from 1; the
// kernels take row pointers moved to index 1 and never assume that rows are
// contiguous or aligned.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hmm.h"
#include "nrutil.h"
#include "simd.h"

namespace {

using simd::broadcast;
using simd::load;
using simd::store;

// Instantiates `kernel<W>` for the three instruction sets under the names
// name_generic, name_avx2 and name_avx512, ready for HMM_DISPATCH.
#define BAUM_KERNEL_VARIANTS(name, kernel, params, args)            \
    void name##_generic params { kernel<2> args; }                  \
    HMM_TARGET_AVX2 void name##_avx2 params { kernel<4> args; }     \
    HMM_TARGET_AVX512 void name##_avx512 params { kernel<8> args; }

// ---------------------------------------------------------------------------
// State posteriors.

// Positions t .. t+lanes-1 (lanes <= W).  Lanes beyond `lanes` repeat the
// first position; their sums are never used.
template <int W>
HMM_INLINE void gamma_block(int N, double **alpha, double **beta, double **gamma, int t,
                            int lanes) {
    typedef typename simd::Vec<W>::type V;
    for (int k = 0; k < lanes; k++) {
        const double *a = alpha[t + k] + 1, *b = beta[t + k] + 1;
        double *g = gamma[t + k] + 1;
        int j = 0;
        for (; j + W <= N; j += W) store<W>(g + j, load<W>(a + j) * load<W>(b + j));
        for (; j < N; j++) g[j] = a[j] * b[j];
    }

    const double *row[W];
    for (int k = 0; k < W; k++) row[k] = gamma[t + (k < lanes ? k : 0)] + 1;
    V denominator = broadcast<W>(0.0);
    for (int j = 0; j < N; j++) {
        V g;
        for (int k = 0; k < W; k++) g[k] = row[k][j];
        denominator = denominator + g;
    }

    for (int k = 0; k < lanes; k++) {
        double *g = gamma[t + k] + 1;
        V d = broadcast<W>(denominator[k]);
        int i = 0;
        for (; i + W <= N; i += W) store<W>(g + i, load<W>(g + i) / d);
        for (; i < N; i++) g[i] = g[i] / denominator[k];
    }
}

template <int W>
HMM_INLINE void gamma_kernel(int N, int T, double **alpha, double **beta, double **gamma) {
    for (int t = 1; t <= T; t += W)
        gamma_block<W>(N, alpha, beta, gamma, t, T - t + 1 < W ? T - t + 1 : W);
}

BAUM_KERNEL_VARIANTS(gamma, gamma_kernel,
                     (int N, int T, double **alpha, double **beta, double **gamma),
                     (N, T, alpha, beta, gamma))

// ---------------------------------------------------------------------------
// Transition posteriors of the library routine, stored in full.

// The unnormalised slice entries of position t for the columns j0 .. j1-1,
// given bo[j] = B[j][O[t+1]] (all indices moved to start at 0).
template <int W>
HMM_INLINE void xi_products(int N, const double *a, const double *b_next, double **A,
                            const double *bo, double **slice, int j0, int j1) {
    typedef typename simd::Vec<W>::type V;
    for (int i = 0; i < N; i++) {
        const double *Ai = A[i + 1] + 1;
        double *x = slice[i + 1] + 1;
        V ai = broadcast<W>(a[i]);
        int j = j0;
        for (; j + W <= j1; j += W)
            store<W>(x + j, ((ai * load<W>(b_next + j)) * load<W>(Ai + j)) * load<W>(bo + j));
        for (; j < j1; j++) x[j] = ((a[i] * b_next[j]) * Ai[j]) * bo[j];
    }
}

template <int W>
HMM_INLINE void xi_block(HMM *phmm, int *O, double **alpha, double **beta, double ***xi, int t,
                         int lanes) {
    typedef typename simd::Vec<W>::type V;
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B;

    // The column of B for the next symbol, gathered in stack-sized pieces
    // because the routine allocates nothing.
    enum { kChunk = 256 };
    double bo[kChunk];
    for (int k = 0; k < lanes; k++) {
        int o = O[t + k + 1];
        for (int j0 = 0; j0 < N; j0 += kChunk) {
            int j1 = N - j0 < kChunk ? N : j0 + kChunk;
            for (int j = j0; j < j1; j++) bo[j - j0] = B[j + 1][o];
            xi_products<W>(N, alpha[t + k] + 1, beta[t + k + 1] + 1, A, bo - j0, xi[t + k],
                           j0, j1);
        }
    }

    double **slice[W];
    for (int k = 0; k < W; k++) slice[k] = xi[t + (k < lanes ? k : 0)];
    V sum = broadcast<W>(0.0);
    for (int i = 1; i <= N; i++)
        for (int j = 1; j <= N; j++) {
            V x;
            for (int k = 0; k < W; k++) x[k] = slice[k][i][j];
            sum = sum + x;
        }

    for (int k = 0; k < lanes; k++) {
        V d = broadcast<W>(sum[k]);
        for (int i = 1; i <= N; i++) {
            double *x = xi[t + k][i] + 1;
            int j = 0;
            for (; j + W <= N; j += W) store<W>(x + j, load<W>(x + j) / d);
            for (; j < N; j++) x[j] = x[j] / sum[k];
        }
    }
}

template <int W>
HMM_INLINE void xi_kernel(HMM *phmm, int T, int *O, double **alpha, double **beta,
                          double ***xi) {
    for (int t = 1; t <= T - 1; t += W)
        xi_block<W>(phmm, O, alpha, beta, xi, t, T - t < W ? T - t : W);
}

BAUM_KERNEL_VARIANTS(xi, xi_kernel,
                     (HMM * phmm, int T, int *O, double **alpha, double **beta, double ***xi),
                     (phmm, T, O, alpha, beta, xi))

// ---------------------------------------------------------------------------
// Re-estimation without a stored xi array.

const int kMaxLanes = 8;  // the widest vector, in doubles

// Working storage of one BaumWelch call, 0-based and row-major.
struct Sums {
    int N, M;
    double *numeratorA;    // [N][N]: sum over t of xi[t][i][j]
    double *denominatorA;  // [N]: sum of gamma[t][i] over t = 1..T-1
    double *numeratorB;    // [M][N]: sum of gamma[t][i] over the t with O[t] = k
    double *a_lanes;       // [N][kMaxLanes]: alpha[t+k][i] for the positions of a block
    double *b_lanes;       // [N][kMaxLanes]: beta[t+k+1][j]
    double *bo_lanes;      // [N][kMaxLanes]: B[j][O[t+k+1]]
    double *bo_rows;       // [kMaxLanes][N]: the same values, one row per position
};

void alloc_sums(Sums *s, int N, int M) {
    s->N = N;
    s->M = M;
    s->numeratorA = dvector(0, (long)N * N - 1);
    s->denominatorA = dvector(0, N - 1);
    s->numeratorB = dvector(0, (long)M * N - 1);
    s->a_lanes = dvector(0, (long)N * kMaxLanes - 1);
    s->b_lanes = dvector(0, (long)N * kMaxLanes - 1);
    s->bo_lanes = dvector(0, (long)N * kMaxLanes - 1);
    s->bo_rows = dvector(0, (long)N * kMaxLanes - 1);
}

void free_sums(Sums *s) {
    int N = s->N, M = s->M;
    free_dvector(s->numeratorA, 0, (long)N * N - 1);
    free_dvector(s->denominatorA, 0, N - 1);
    free_dvector(s->numeratorB, 0, (long)M * N - 1);
    free_dvector(s->a_lanes, 0, (long)N * kMaxLanes - 1);
    free_dvector(s->b_lanes, 0, (long)N * kMaxLanes - 1);
    free_dvector(s->bo_lanes, 0, (long)N * kMaxLanes - 1);
    free_dvector(s->bo_rows, 0, (long)N * kMaxLanes - 1);
}

// Adds the transition posteriors of positions t .. t+lanes-1 (all below T)
// to numeratorA, one position after the other.  The slice sums run one
// position per lane over inputs laid out by lane; the normalised entries are
// then formed again, vectorised across j, and added in.  Recomputing a
// product gives the same bits as storing it, and keeps no slice in memory.
template <int W>
HMM_INLINE void transition_block(HMM *phmm, int *O, double **alpha, double **beta, Sums *s,
                                 int t, int lanes) {
    typedef typename simd::Vec<W>::type V;
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B;
    double *a_lanes = s->a_lanes, *b_lanes = s->b_lanes, *bo_lanes = s->bo_lanes;
    double *bo_rows = s->bo_rows;

    for (int k = 0; k < W; k++) {
        int p = t + (k < lanes ? k : 0);
        const double *a = alpha[p] + 1, *b = beta[p + 1] + 1;
        double *bo = bo_rows + (long)k * N;
        int o = O[p + 1];
        for (int i = 0; i < N; i++) {
            bo[i] = B[i + 1][o];
            a_lanes[i * W + k] = a[i];
            b_lanes[i * W + k] = b[i];
            bo_lanes[i * W + k] = bo[i];
        }
    }

    V sum = broadcast<W>(0.0);
    for (int i = 0; i < N; i++) {
        const double *Ai = A[i + 1] + 1;
        V ai = load<W>(a_lanes + i * W);
        for (int j = 0; j < N; j++)
            sum = sum + ((ai * load<W>(b_lanes + j * W)) * broadcast<W>(Ai[j])) *
                            load<W>(bo_lanes + j * W);
    }

    for (int k = 0; k < lanes; k++) {
        const double *a = alpha[t + k] + 1, *b = beta[t + k + 1] + 1;
        const double *bo = bo_rows + (long)k * N;
        V d = broadcast<W>(sum[k]);
        for (int i = 0; i < N; i++) {
            const double *Ai = A[i + 1] + 1;
            double *num = s->numeratorA + (long)i * N;
            V ai = broadcast<W>(a[i]);
            int j = 0;
            for (; j + W <= N; j += W) {
                V x = ((ai * load<W>(b + j)) * load<W>(Ai + j)) * load<W>(bo + j);
                store<W>(num + j, load<W>(num + j) + x / d);
            }
            for (; j < N; j++) num[j] = num[j] + (((a[i] * b[j]) * Ai[j]) * bo[j]) / sum[k];
        }
    }
}

template <int W>
HMM_INLINE void transition_kernel(HMM *phmm, int T, int *O, double **alpha, double **beta,
                                  Sums *s) {
    memset(s->numeratorA, 0, sizeof(double) * s->N * s->N);
    for (int t = 1; t <= T - 1; t += W)
        transition_block<W>(phmm, O, alpha, beta, s, t, T - t < W ? T - t : W);
}

BAUM_KERNEL_VARIANTS(transition_sums, transition_kernel,
                     (HMM * phmm, int T, int *O, double **alpha, double **beta, Sums *s),
                     (phmm, T, O, alpha, beta, s))

// The gamma sums of one pass over the sequence, vectorised across states:
// denominatorA over positions 1..T-1, and numeratorB[k] over the positions
// with symbol k.  A symbol outside 1..M counts in no numerator.
template <int W>
HMM_INLINE void add_row(double *acc, const double *g, int N) {
    int i = 0;
    for (; i + W <= N; i += W) store<W>(acc + i, load<W>(acc + i) + load<W>(g + i));
    for (; i < N; i++) acc[i] = acc[i] + g[i];
}

template <int W>
HMM_INLINE void state_kernel(int T, int *O, double **gamma, Sums *s) {
    int N = s->N, M = s->M;
    memset(s->denominatorA, 0, sizeof(double) * N);
    memset(s->numeratorB, 0, sizeof(double) * M * N);
    for (int t = 1; t <= T; t++) {
        const double *g = gamma[t] + 1;
        if (t < T) add_row<W>(s->denominatorA, g, N);
        unsigned k = (unsigned)O[t] - 1u;
        if (k < (unsigned)M) add_row<W>(s->numeratorB + (long)k * N, g, N);
    }
}

BAUM_KERNEL_VARIANTS(state_sums, state_kernel, (int T, int *O, double **gamma, Sums *s),
                     (T, O, gamma, s))

const double kWeight = 0.999;
const double kFloor = 0.001;
const double kThreshold = 0.0001;

// One re-estimation step.  It reads the model only to form the transition
// posteriors of the model under which alpha and beta were computed, before
// writing any new value.
void reestimate(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
                Sums *s) {
    int N = phmm->N, M = phmm->M;
    HMM_DISPATCH(transition_sums_generic, transition_sums_avx2, transition_sums_avx512, phmm, T,
                 O, alpha, beta, s);
    HMM_DISPATCH(state_sums_generic, state_sums_avx2, state_sums_avx512, T, O, gamma, s);

    for (int i = 1; i <= N; i++) phmm->pi[i] = kWeight * gamma[1][i] + kFloor;
    for (int i = 1; i <= N; i++) {
        double denominatorA = s->denominatorA[i - 1];
        const double *numA = s->numeratorA + (long)(i - 1) * N;
        for (int j = 1; j <= N; j++)
            phmm->A[i][j] = (kWeight * numA[j - 1]) / denominatorA + kFloor;
        double denominatorB = denominatorA + gamma[T][i];
        for (int k = 1; k <= M; k++)
            phmm->B[i][k] =
                (kWeight * s->numeratorB[(long)(k - 1) * N + (i - 1)]) / denominatorB + kFloor;
    }
}

}  // namespace

extern "C" {

void ComputeGamma(HMM *phmm, int T, double **alpha, double **beta, double **gamma) {
    HMM_DISPATCH(gamma_generic, gamma_avx2, gamma_avx512, phmm->N, T, alpha, beta, gamma);
}

void ComputeXi(HMM *phmm, int T, int *O, double **alpha, double **beta, double ***xi) {
    HMM_DISPATCH(xi_generic, xi_avx2, xi_avx512, phmm, T, O, alpha, beta, xi);
}

double ***AllocXi(int T, int N) {
    // The slice pointers come from malloc, not from the vector routines, so
    // a failure here is reported in the same form under its own name.
    size_t count = T > 0 ? (size_t)T : 1;
    double ***block = T < 0 ? nullptr : (double ***)malloc(count * sizeof(double **));
    if (!block) nrerror("allocation failure in AllocXi()");
    double ***xi = (double ***)((uintptr_t)block - sizeof(double **));
    for (int t = 1; t <= T; t++) xi[t] = dmatrix(1, N, 1, N);
    return xi;
}

void FreeXi(double ***xi, int T, int N) {
    for (int t = 1; t <= T; t++) free_dmatrix(xi[t], 1, N, 1, N);
    free((void *)((uintptr_t)xi + sizeof(double **)));
}

// The transition posteriors are added into their sums at the start of each
// re-estimation step, straight from alpha and beta, instead of being kept as
// a T x N x N array; so the expectation step after the last re-estimation,
// whose transition posteriors nothing uses, does not form them.
void BaumWelch(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
               int *pniter, double *plogprobinit, double *plogprobfinal) {
    int l = 0;
    double logprobf, logprobprev, delta;
    Sums sums;
    alloc_sums(&sums, phmm->N, phmm->M);
    double *scale = dvector(1, T);

    ForwardWithScale(phmm, T, O, alpha, scale, &logprobf);
    *plogprobinit = logprobf;
    BackwardWithScale(phmm, T, O, beta, scale);
    ComputeGamma(phmm, T, alpha, beta, gamma);
    logprobprev = logprobf;

    do {
        reestimate(phmm, T, O, alpha, beta, gamma, &sums);
        ForwardWithScale(phmm, T, O, alpha, scale, &logprobf);
        BackwardWithScale(phmm, T, O, beta, scale);
        ComputeGamma(phmm, T, alpha, beta, gamma);
        delta = logprobf - logprobprev;
        logprobprev = logprobf;
        l = l + 1;
    } while (delta > kThreshold);

    *pniter = l;
    *plogprobfinal = logprobf;
    free_sums(&sums);
    free_dvector(scale, 1, T);
}

}  // extern "C"
