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

#include "checkpoint.h"
#include "estep.h"
#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "simd.h"

namespace {

using simd::broadcast;
using simd::load;
using simd::store;

// ---------------------------------------------------------------------------
// State posteriors.

// Positions t .. t+lanes-1 (lanes <= W).  Lanes beyond `lanes` repeat the
// first position; their sums are never used.
template <int W>
HMM_INLINE void gamma_block(int N, double **alpha, double **beta, double **gamma, int t,
                            int lanes) {
    typedef typename simd::Vec<W>::type V;
    const double *a[W], *b[W];
    for (int k = 0; k < W; k++) {
        int p = t + (k < lanes ? k : 0);
        a[k] = alpha[p] + 1;
        b[k] = beta[p] + 1;
    }

    // The products of W states of every lane, turned so that each vector
    // holds one state of all lanes, then added state after state.
    V denominator = broadcast<W>(0.0);
    int j = 0;
    for (; j + W <= N; j += W) {
        V product[W];
        for (int k = 0; k < W; k++) product[k] = load<W>(a[k] + j) * load<W>(b[k] + j);
        simd::transpose<W>(product);
        for (int m = 0; m < W; m++) denominator = denominator + product[m];
    }
    for (; j < N; j++) {
        V product;
        for (int k = 0; k < W; k++) product[k] = a[k][j] * b[k][j];
        denominator = denominator + product;
    }

    // gamma = product / denominator, the product formed again rather than
    // stored and read back.
    for (int k = 0; k < lanes; k++) {
        double *g = gamma[t + k] + 1;
        V d = broadcast<W>(denominator[k]);
        int i = 0;
        for (; i + W <= N; i += W) store<W>(g + i, (load<W>(a[k] + i) * load<W>(b[k] + i)) / d);
        for (; i < N; i++) g[i] = (a[k][i] * b[k][i]) / denominator[k];
    }
}

struct GammaRows {
    static constexpr simd::Narrowing kNarrowing = simd::kBelowOneVector;
    static constexpr simd::Family kFamily = simd::kPosteriorFamily;

    template <int W>
    static HMM_INLINE void run(int N, int T, double **alpha, double **beta, double **gamma) {
        for (int t = 1; t <= T; t += W)
            gamma_block<W>(N, alpha, beta, gamma, t, T - t + 1 < W ? T - t + 1 : W);
    }
};

// ---------------------------------------------------------------------------
// Transition posteriors of the library routine, stored in full.

// The unnormalised slice entries of position t for the columns j0 .. j1-1,
// given bo[j - j0] = B[j][O[t+1]] (all indices moved to start at 0).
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
            store<W>(x + j,
                     ((ai * load<W>(b_next + j)) * load<W>(Ai + j)) * load<W>(bo + (j - j0)));
        for (; j < j1; j++) x[j] = ((a[i] * b_next[j]) * Ai[j]) * bo[j - j0];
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
            xi_products<W>(N, alpha[t + k] + 1, beta[t + k + 1] + 1, A, bo, xi[t + k],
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

struct XiSlices {
    static constexpr simd::Narrowing kNarrowing = simd::kBelowOneVector;
    static constexpr simd::Family kFamily = simd::kPosteriorFamily;

    template <int W>
    static HMM_INLINE void run(HMM *phmm, int T, int *O, double **alpha, double **beta,
                               double ***xi) {
        for (int t = 1; t <= T - 1; t += W)
            xi_block<W>(phmm, O, alpha, beta, xi, t, T - t < W ? T - t : W);
    }
};

// ---------------------------------------------------------------------------
// Re-estimation without a stored xi array.

using estep::PosteriorSums;
using Sums = PosteriorSums;
constexpr int kMaxLanes = estep::kMaxLanes;

// Lays out the inputs of positions t .. t+lanes-1 (all below T) for the
// slice sums, one position per lane, and keeps B[j][O[t+k+1]] as rows for
// the normalised entries.  Lanes beyond `lanes` repeat position t; their
// sums are never used.
template <int W>
HMM_INLINE void load_block(HMM *phmm, int *O, double **alpha, double **beta, Sums *s, int t,
                           int lanes, double *bo_rows) {
    int N = phmm->N;
    double **B = phmm->B;
    for (int k = 0; k < W; k++) {
        int p = t + (k < lanes ? k : 0);
        const double *a = alpha[p] + 1, *b = beta[p + 1] + 1;
        double *bo = bo_rows + (long)k * N;
        int o = O[p + 1];
        for (int i = 0; i < N; i++) {
            bo[i] = B[i + 1][o];
            s->a_lanes[i * W + k] = a[i];
            s->b_lanes[i * W + k] = b[i];
            s->bo_lanes[i * W + k] = bo[i];
        }
    }
}

// One sweep over the N x N transitions that does two blocks of positions at
// once: it adds the normalised entries of the block at t (whose slice sums
// are `sum`, `lanes` of them, possibly none) to numeratorA, vectorised across
// j and position after position for every entry, and, when kNext, runs the
// slice sums of the block laid out by load_block, one position per lane, in
// row-by-row order.  Interleaving the divisions of one block with the
// dependent additions of the other keeps both units busy.  The entries are
// formed again rather than stored, which gives the same bits and keeps no
// slice in memory.
template <int W, bool kNext>
HMM_INLINE typename simd::Vec<W>::type transition_sweep(int N, double **A, double **alpha,
                                                         double **beta, int t, int lanes,
                                                         typename simd::Vec<W>::type sum,
                                                         const double *bo_rows, Sums *s) {
    typedef typename simd::Vec<W>::type V;
    const double *a[W], *b[W], *bo[W];
    V d[W];
    for (int k = 0; k < W; k++) {
        int p = t + (k < lanes ? k : 0);
        a[k] = alpha[p] + 1;
        b[k] = beta[p + 1] + 1;
        bo[k] = bo_rows + (long)k * N;
        d[k] = broadcast<W>(sum[k]);
    }
    const double *a_lanes = s->a_lanes, *b_lanes = s->b_lanes, *bo_lanes = s->bo_lanes;
    V next = broadcast<W>(0.0);

    for (int i = 0; i < N; i++) {
        const double *Ai = A[i + 1] + 1;
        double *num = s->numeratorA + (long)i * N;
        V ai[W];
        for (int k = 0; k < W; k++) ai[k] = broadcast<W>(a[k][i]);
        V an = load<W>(a_lanes + i * W);
        int j = 0;
        for (; j + W <= N; j += W) {
            V Aij = load<W>(Ai + j);
            V acc = load<W>(num + j);
            for (int k = 0; k < W; k++)
                if (k < lanes)
                    acc = acc + (((ai[k] * load<W>(b[k] + j)) * Aij) * load<W>(bo[k] + j)) / d[k];
            store<W>(num + j, acc);
            if (kNext)
                for (int m = j; m < j + W; m++)
                    next = next + ((an * load<W>(b_lanes + m * W)) * broadcast<W>(Ai[m])) *
                                      load<W>(bo_lanes + m * W);
        }
        for (; j < N; j++) {
            double acc = num[j];
            for (int k = 0; k < lanes; k++)
                acc = acc + (((a[k][i] * b[k][j]) * Ai[j]) * bo[k][j]) / sum[k];
            num[j] = acc;
            if (kNext)
                next = next + ((an * load<W>(b_lanes + j * W)) * broadcast<W>(Ai[j])) *
                                  load<W>(bo_lanes + j * W);
        }
    }
    return next;
}

// acc += g, vectorised across states.
template <int W>
HMM_INLINE void add_row(double *acc, const double *g, int N) {
    int i = 0;
    for (; i + W <= N; i += W) store<W>(acc + i, load<W>(acc + i) + load<W>(g + i));
    for (; i < N; i++) acc[i] = acc[i] + g[i];
}

// gamma for positions t .. t+lanes-1, and their share of the state sums:
// denominatorA takes the positions 1..T-1, numeratorB[k] those with symbol
// k; a symbol outside 1..M counts in no numerator.
template <int W>
HMM_INLINE void gamma_and_state_sums(int N, int M, int T, int *O, double **alpha,
                                     double **beta, double **gamma, Sums *s, int t,
                                     int lanes) {
    typedef typename simd::Vec<W>::type V;
    gamma_block<W>(N, alpha, beta, gamma, t, lanes);

    // denominatorA takes the block's rows below T one after the other while
    // its sums stay in registers, so that consecutive positions do not wait
    // on each other's stores.
    int end = t + lanes < T ? t + lanes : T;
    double *den = s->denominatorA;
    int i = 0;
    for (; i + W <= N; i += W) {
        V acc = load<W>(den + i);
        for (int p = t; p < end; p++) acc = acc + load<W>(gamma[p] + 1 + i);
        store<W>(den + i, acc);
    }
    for (; i < N; i++) {
        double acc = den[i];
        for (int p = t; p < end; p++) acc = acc + gamma[p][i + 1];
        den[i] = acc;
    }

    for (int p = t; p < t + lanes; p++) {
        unsigned k = (unsigned)O[p] - 1u;
        if (k < (unsigned)M) add_row<W>(s->numeratorB + (long)k * N, gamma[p] + 1, N);
    }
}

// The state posteriors of positions t0..t1 and their share of every sum of
// the re-estimation, in one sweep in blocks of W positions, so that each
// row of alpha and beta is fetched from memory once.  The gamma rows of a
// block are formed and added to the state sums just before its transition
// inputs are laid out; the sweep that adds the transition posteriors of
// block b also forms the slice sums of block b + 1.  Every sum still runs
// over ascending positions, and a lane's terms go to the stored sums in
// the order of its position, so how the positions fall into blocks (and
// into calls) does not change a bit.
struct PosteriorRange {
    static constexpr simd::Narrowing kNarrowing = simd::kBelowOneVector;
    static constexpr simd::Family kFamily = simd::kPosteriorFamily;

    template <int W>
    static HMM_INLINE void run(HMM *phmm, int T, int *O, double **alpha, double **beta,
                               double **gamma, Sums *s, int t0, int t1) {
        typedef typename simd::Vec<W>::type V;
        int N = phmm->N, M = phmm->M;
        double **A = phmm->A;
        // The positions of the range that start a transition.
        int last = t1 < T - 1 ? t1 : T - 1;
        if (t0 <= last) {
            double *bo_rows[2] = {s->bo_rows, s->bo_rows + (long)kMaxLanes * N};
            int first = last - t0 + 1 < W ? last - t0 + 1 : W;
            gamma_and_state_sums<W>(N, M, T, O, alpha, beta, gamma, s, t0, first);
            load_block<W>(phmm, O, alpha, beta, s, t0, first, bo_rows[0]);
            V sum = transition_sweep<W, true>(N, A, alpha, beta, t0, 0, broadcast<W>(0.0),
                                              bo_rows[0], s);
            for (int t = t0, set = 0; t <= last; t += W, set ^= 1) {
                int lanes = last - t + 1 < W ? last - t + 1 : W, u = t + W;
                if (u <= last) {
                    int next = last - u + 1 < W ? last - u + 1 : W;
                    gamma_and_state_sums<W>(N, M, T, O, alpha, beta, gamma, s, u, next);
                    load_block<W>(phmm, O, alpha, beta, s, u, next, bo_rows[set ^ 1]);
                    sum = transition_sweep<W, true>(N, A, alpha, beta, t, lanes, sum,
                                                    bo_rows[set], s);
                } else {
                    transition_sweep<W, false>(N, A, alpha, beta, t, lanes, sum, bo_rows[set],
                                               s);
                }
            }
        }
        // The last position ends no transition.
        if (t1 == T) gamma_and_state_sums<W>(N, M, T, O, alpha, beta, gamma, s, T, 1);
    }
};

}  // namespace

namespace estep {

size_t posterior_sums_doubles(int N, int M) {
    size_t n = (size_t)N, m = (size_t)M;
    return n * n + n + m * n + 5 * n * kMaxLanes;
}

void place_posterior_sums(PosteriorSums *s, int N, int M, double *storage) {
    size_t n = (size_t)N, m = (size_t)M;
    s->N = N;
    s->M = M;
    s->numeratorA = storage;
    s->denominatorA = s->numeratorA + n * n;
    s->numeratorB = s->denominatorA + n;
    s->a_lanes = s->numeratorB + m * n;
    s->b_lanes = s->a_lanes + n * kMaxLanes;
    s->bo_lanes = s->b_lanes + n * kMaxLanes;
    s->bo_rows = s->bo_lanes + n * kMaxLanes;
}

void clear_posterior_sums(PosteriorSums *s) {
    size_t n = (size_t)s->N, m = (size_t)s->M;
    memset(s->numeratorA, 0, sizeof(double) * n * n);
    memset(s->denominatorA, 0, sizeof(double) * n);
    memset(s->numeratorB, 0, sizeof(double) * m * n);
}

void add_posterior_sums(HMM *phmm, int T, int *O, double **alpha, double **beta,
                        double **gamma, PosteriorSums *s, int t0, int t1) {
    simd::dispatch<PosteriorRange>(phmm->N, phmm, T, O, alpha, beta, gamma, s, t0, t1);
}

void posterior_sums(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
                    PosteriorSums *s) {
    clear_posterior_sums(s);
    add_posterior_sums(phmm, T, O, alpha, beta, gamma, s, 1, T);
}

}  // namespace estep

extern "C" {

void ComputeGamma(HMM *phmm, int T, double **alpha, double **beta, double **gamma) {
    simd::dispatch<GammaRows>(phmm->N, phmm->N, T, alpha, beta, gamma);
}

void ComputeXi(HMM *phmm, int T, int *O, double **alpha, double **beta, double ***xi) {
    simd::dispatch<XiSlices>(phmm->N, phmm, T, O, alpha, beta, xi);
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

}  // extern "C"

namespace {

// BaumWelch's expectation step forms gamma and every sum of the next
// re-estimation in one sweep, without a T x N x N array of transition
// posteriors.  When the gain of the forward pass ends the loop, nothing uses
// the transition posteriors, and the step forms gamma alone.
struct BaumWelchStep {
    HMM *phmm;
    int T;
    int *O;
    double **alpha, **beta, **gamma, *scale;
    Sums *sums;
    double *plogprobinit;  // stored at the first forward pass, then cleared
    double logprob;

    static int passes(void *arg, const HMM *, double *plogprob) {
        BaumWelchStep *s = static_cast<BaumWelchStep *>(arg);
        ForwardWithScale(s->phmm, s->T, s->O, s->alpha, s->scale, &s->logprob);
        if (s->plogprobinit) *s->plogprobinit = s->logprob;
        s->plogprobinit = nullptr;
        BackwardWithScale(s->phmm, s->T, s->O, s->beta, s->scale);
        *plogprob = s->logprob;
        return HMM_OK;
    }
    static int complete(void *arg, const HMM *, int sums, HMMCounts *total) {
        BaumWelchStep *s = static_cast<BaumWelchStep *>(arg);
        if (!sums) {
            ComputeGamma(s->phmm, s->T, s->alpha, s->beta, s->gamma);
            return HMM_OK;
        }
        estep::posterior_sums(s->phmm, s->T, s->O, s->alpha, s->beta, s->gamma, s->sums);
        checkpoint::store_counts(s->sums, s->gamma[1], s->gamma[s->T], s->logprob, total);
        return HMM_OK;
    }
};

}  // namespace

extern "C" {

void BaumWelch(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
               int *pniter, double *plogprobinit, double *plogprobfinal) {
    Sums sums;
    size_t count = estep::posterior_sums_doubles(phmm->N, phmm->M);
    double *storage = (double *)calloc(count ? count : 1, sizeof(double));
    HMMCounts counts;
    if (!storage || HMMCountsAlloc(&counts, phmm->N, phmm->M) != HMM_OK)
        nrerror("allocation failure in dvector()");
    estep::place_posterior_sums(&sums, phmm->N, phmm->M, storage);
    double *scale = dvector(1, T);

    BaumWelchStep step{phmm, T, O, alpha, beta, gamma, scale, &sums, plogprobinit, 0.0};
    HMMExpectationStep e{BaumWelchStep::passes, BaumWelchStep::complete, &step};
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.rule = HMM_RULE_CLASSIC;
    opt.max_iter = 0;
    HMMLoop loop;
    HMMRunLoop(phmm, phmm, &e, &opt, 0, &counts, &loop);

    *pniter = loop.result.niter;
    *plogprobfinal = loop.result.logprobfinal;
    HMMCountsFree(&counts);
    free(storage);
    free_dvector(scale, 1, T);
}

}  // extern "C"
