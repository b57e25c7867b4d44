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
#include "estep.h"
#include "simd.h"

namespace {

using estep::PosteriorSums;
using Sums = PosteriorSums;
constexpr int kMaxLanes = estep::kMaxLanes;

}  // namespace

#define HMM_KERNELS_FILE "posterior_kernels.inc"
#include "simd_kernels.h"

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
    HMM_DISPATCH(PosteriorRange, phmm->N, phmm, T, O, alpha, beta, gamma, s, t0, t1);
}

void posterior_sums(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
                    PosteriorSums *s) {
    clear_posterior_sums(s);
    add_posterior_sums(phmm, T, O, alpha, beta, gamma, s, 1, T);
}

}  // namespace estep

namespace {

const double kWeight = 0.999;
const double kFloor = 0.001;
const double kThreshold = 0.0001;

// One re-estimation step from the sums of the posterior sweep and the rows
// 1 and T of gamma, written straight into the model.
void reestimate(HMM *phmm, int T, double **gamma, const Sums *s) {
    int N = phmm->N, M = phmm->M;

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
    HMM_DISPATCH(GammaRows, phmm->N, phmm->N, T, alpha, beta, gamma);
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

// The expectation step forms gamma and every sum of the next re-estimation
// in one sweep, without a T x N x N array of transition posteriors.  The
// gain of an iteration is known once the forward pass is done; when it ends
// the loop, nothing uses the transition posteriors, and the step forms gamma
// alone.
static void expectation_step(HMM *phmm, int T, int *O, double **alpha, double **beta,
                             double **gamma, double *scale, double *plogprob, Sums *s,
                             double logprobprev) {
    ForwardWithScale(phmm, T, O, alpha, scale, plogprob);
    BackwardWithScale(phmm, T, O, beta, scale);
    if (*plogprob - logprobprev > kThreshold)
        estep::posterior_sums(phmm, T, O, alpha, beta, gamma, s);
    else
        ComputeGamma(phmm, T, alpha, beta, gamma);
}

void BaumWelch(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
               int *pniter, double *plogprobinit, double *plogprobfinal) {
    int l = 0;
    double logprobf, logprobprev, delta;
    Sums sums;
    size_t count = estep::posterior_sums_doubles(phmm->N, phmm->M);
    double *storage = (double *)calloc(count ? count : 1, sizeof(double));
    if (!storage) nrerror("allocation failure in dvector()");
    estep::place_posterior_sums(&sums, phmm->N, phmm->M, storage);
    double *scale = dvector(1, T);

    ForwardWithScale(phmm, T, O, alpha, scale, &logprobf);
    *plogprobinit = logprobf;
    BackwardWithScale(phmm, T, O, beta, scale);
    estep::posterior_sums(phmm, T, O, alpha, beta, gamma, &sums);
    logprobprev = logprobf;

    do {
        reestimate(phmm, T, gamma, &sums);
        expectation_step(phmm, T, O, alpha, beta, gamma, scale, &logprobf, &sums, logprobprev);
        delta = logprobf - logprobprev;
        logprobprev = logprobf;
        l = l + 1;
    } while (delta > kThreshold);

    *pniter = l;
    *plogprobfinal = logprobf;
    free(storage);
    free_dvector(scale, 1, T);
}

}  // extern "C"
