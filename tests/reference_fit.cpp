/*
 * Condenses one sequence's posteriors into a count record and turns a record into new parameters
 * by either of two rules. ExpectedCounts runs the plain passes, gamma and xi in that order and
 * adds them up; the re-estimation functions see only the record and the models. Records are flat,
 * 0-based and row-major while models are 1-based, so entry (i, j) of A sits at (i - 1) * N + (j -
 * 1). The caller allocates the record for the same N and M.
 */
#include "reference_fit.h"

#include <math.h>

#include <vector>

#include "nrutil.h"
#include "reference_hmm.h"

namespace reference {

void ExpectedCounts(HMM *phmm, int T, int *O, HMMCounts *c) {
    int N = phmm->N, M = phmm->M;
    double **alpha = dmatrix(1, T, 1, N), **beta = dmatrix(1, T, 1, N);
    double **gamma = dmatrix(1, T, 1, N), *scale = dvector(1, T);
    double ***xi = AllocXi(T, N);
    reference::ForwardWithScale(phmm, T, O, alpha, scale, &c->logprob);
    reference::BackwardWithScale(phmm, T, O, beta, scale);
    reference::ComputeGamma(phmm, T, alpha, beta, gamma);
    reference::ComputeXi(phmm, T, O, alpha, beta, xi);
    for (int i = 1; i <= N; i++) {
        double den = 0.0;
        for (int t = 1; t <= T - 1; t++) den = den + gamma[t][i];
        c->denominatorA[i - 1] = den;
        // The sum for B also takes in position T, which emits a symbol but has no transition out.
        // With T = 1 the A sum is empty and stays 0.
        c->denominatorB[i - 1] = den + gamma[T][i];
        c->gamma1[i - 1] = gamma[1][i];
        for (int j = 1; j <= N; j++) {
            double num = 0.0;
            for (int t = 1; t <= T - 1; t++) num = num + xi[t][i][j];
            c->numeratorA[(i - 1) * N + (j - 1)] = num;
        }
        for (int k = 1; k <= M; k++) {
            double num = 0.0;
            for (int t = 1; t <= T; t++)
                if (O[t] == k) num = num + gamma[t][i];
            c->numeratorB[(i - 1) * M + (k - 1)] = num;
        }
    }
    c->nseq = 1;
    FreeXi(xi, T, N);
    free_dvector(scale, 1, T);
    free_dmatrix(gamma, 1, T, 1, N);
    free_dmatrix(beta, 1, T, 1, N);
    free_dmatrix(alpha, 1, T, 1, N);
}

void ReestimateClassic(HMM *out, const HMMCounts *total) {
    int N = out->N, M = out->M;
    for (int i = 1; i <= N; i++) {
        out->pi[i] = (0.999 * total->gamma1[i - 1]) / total->nseq + 0.001;
        for (int j = 1; j <= N; j++)
            out->A[i][j] =
                (0.999 * total->numeratorA[(i - 1) * N + j - 1]) / total->denominatorA[i - 1] +
                0.001;
        for (int k = 1; k <= M; k++)
            out->B[i][k] =
                (0.999 * total->numeratorB[(i - 1) * M + k - 1]) / total->denominatorB[i - 1] +
                0.001;
    }
}

namespace {

void normalise(double *row, const double *start, const double *count, int n, double c) {
    // The sums are collected here before row is written, so a row that is to be kept is never half
    // changed.
    std::vector<double> v(n + 1);
    double s = 0.0;
    for (int j = 1; j <= n; j++) {
        // Counts {3, 0} with start {0.5, 0.0} and c = 1 give {4, 0}, hence the row {1, 0}: a
        // starting zero gains no pseudo-count.
        v[j] = count[j - 1] + (start[j] != 0.0 ? c : 0.0);
        s = s + v[j];
    }
    // A NaN sum fails s > 0.0 as well, so it also leaves the row as it was.
    if (s > 0.0 && isfinite(s))
        for (int j = 1; j <= n; j++) row[j] = v[j] / s;
}

}  // namespace

void ReestimateNormalised(HMM *out, const HMM *start, const HMMCounts *total, double cA,
                          double cB, double cpi) {
    int N = out->N, M = out->M;
    normalise(out->pi, start->pi, total->gamma1, N, cpi);
    for (int i = 1; i <= N; i++) {
        normalise(out->A[i], start->A[i], total->numeratorA + (i - 1) * N, N, cA);
        normalise(out->B[i], start->B[i], total->numeratorB + (i - 1) * M, M, cB);
    }
}

}  // namespace reference
