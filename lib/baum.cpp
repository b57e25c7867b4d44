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
#include "counts.h"
#include "estep.h"
#include "hmm.h"
#include "hmmpost.h"
#include "loop.h"
#include "nrutil.h"
#include "simd.h"

#include "posterior_copies.h"

namespace estep {

size_t posterior_sums_doubles(int N, int M) {
    size_t n = (size_t)N, m = (size_t)M;
    size_t slices = N <= estep::kMaxStoredStates ? kMaxLanes * estep::slice_stride(N) : 0;
    return n * n + n + 2 * m * n + kMaxLanes + 6 * n * kMaxLanes + slices;
}

void place_posterior_sums(PosteriorSums *s, int N, int M, double *storage) {
    size_t n = (size_t)N, m = (size_t)M;
    s->N = N;
    s->M = M;
    s->numeratorA = storage;
    s->denominatorA = s->numeratorA + n * n;
    s->numeratorB = s->denominatorA + n;
    s->b_columns = s->numeratorB + m * n;
    // The lanes of a vector in one cache line.
    s->a_lanes = estep::line_start(s->b_columns + m * n);
    s->b_lanes = s->a_lanes + n * kMaxLanes;
    s->bo_lanes = s->b_lanes + n * kMaxLanes;
    s->bo_rows = s->bo_lanes + n * kMaxLanes;
    s->gamma_lanes = s->bo_rows + 2 * n * kMaxLanes;
    s->slices = s->gamma_lanes + n * kMaxLanes;
}

void clear_posterior_sums(PosteriorSums *s) {
    size_t n = (size_t)s->N, m = (size_t)s->M;
    memset(s->numeratorA, 0, sizeof(double) * n * n);
    memset(s->denominatorA, 0, sizeof(double) * n);
    memset(s->numeratorB, 0, sizeof(double) * m * n);
}

void add_posterior_sums(HMM *phmm, int T, int *O, double **alpha, double **beta,
                        double **gamma, PosteriorSums *s, int t0, int t1) {
    HMM_DISPATCH(PosteriorRange, phmm->N, phmm, T, O, alpha, beta, gamma, s, t0, t1);
}

void gamma_rows(int N, int T, double **alpha, double **beta, double **gamma,
                const Ahead &ahead) {
    HMM_DISPATCH(GammaRows, N, N, T, alpha, beta, gamma, &ahead);
}

void posterior_sums(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
                    PosteriorSums *s) {
    clear_posterior_sums(s);
    add_posterior_sums(phmm, T, O, alpha, beta, gamma, s, 1, T);
}

}  // namespace estep

extern "C" {

void ComputeGamma(HMM *phmm, int T, double **alpha, double **beta, double **gamma) {
    estep::gamma_rows(phmm->N, T, alpha, beta, gamma, estep::Ahead{});
}

void ComputeXi(HMM *phmm, int T, int *O, double **alpha, double **beta, double ***xi) {
    HMM_DISPATCH(XiSlices, phmm->N, phmm, T, O, alpha, beta, xi);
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
    estep::PosteriorSums *sums;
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
        counts::store_counts(s->sums, s->gamma[1], s->gamma[s->T], s->logprob, total);
        return HMM_OK;
    }
};

}  // namespace

extern "C" {

void BaumWelch(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
               int *pniter, double *plogprobinit, double *plogprobfinal) {
    estep::PosteriorSums sums;
    size_t count = estep::posterior_sums_doubles(phmm->N, phmm->M);
    double *storage = (double *)calloc(count ? count : 1, sizeof(double));
    HMMCounts counts;
    if (!storage || HMMCountsAlloc(&counts, phmm->N, phmm->M) != HMM_OK)
        nrerror("allocation failure in dvector()");
    estep::place_posterior_sums(&sums, phmm->N, phmm->M, storage);
    double *scale = dvector(1, T);

    BaumWelchStep step{phmm, T, O, alpha, beta, gamma, scale, &sums, plogprobinit, 0.0};
    HMMExpectationStep e{BaumWelchStep::passes, BaumWelchStep::complete, &step};
    HMMFitResult result;
    loop::run_classic(phmm, &e, &counts, &result);

    *pniter = result.niter;
    *plogprobfinal = result.logprobfinal;
    HMMCountsFree(&counts);
    free(storage);
    free_dvector(scale, 1, T);
}

}  // extern "C"
