#include <stdint.h>
#include <stdlib.h>

#include "hmm.h"
#include "nrutil.h"

extern "C" {

void ComputeGamma(HMM *phmm, int T, double **alpha, double **beta, double **gamma) {
    int N = phmm->N;
    for (int t = 1; t <= T; t++) {
        double denominator = 0.0;
        for (int j = 1; j <= N; j++) {
            gamma[t][j] = alpha[t][j] * beta[t][j];
            denominator = denominator + gamma[t][j];
        }
        for (int i = 1; i <= N; i++) gamma[t][i] = gamma[t][i] / denominator;
    }
}

void ComputeXi(HMM *phmm, int T, int *O, double **alpha, double **beta, double ***xi) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B;
    for (int t = 1; t <= T - 1; t++) {
        double sum = 0.0;
        for (int i = 1; i <= N; i++)
            for (int j = 1; j <= N; j++) {
                xi[t][i][j] = ((alpha[t][i] * beta[t + 1][j]) * A[i][j]) * B[j][O[t + 1]];
                sum = sum + xi[t][i][j];
            }
        for (int i = 1; i <= N; i++)
            for (int j = 1; j <= N; j++) xi[t][i][j] = xi[t][i][j] / sum;
    }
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

const double kWeight = 0.999;
const double kFloor = 0.001;
const double kThreshold = 0.0001;

// One re-estimation step from the posteriors of the current model.  It
// reads only gamma, xi and O, so each new value can go straight into the
// model.
void reestimate(HMM *phmm, int T, int *O, double **gamma, double ***xi) {
    int N = phmm->N, M = phmm->M;
    for (int i = 1; i <= N; i++) phmm->pi[i] = kWeight * gamma[1][i] + kFloor;

    for (int i = 1; i <= N; i++) {
        double denominatorA = 0.0;
        for (int t = 1; t <= T - 1; t++) denominatorA = denominatorA + gamma[t][i];
        for (int j = 1; j <= N; j++) {
            double numeratorA = 0.0;
            for (int t = 1; t <= T - 1; t++) numeratorA = numeratorA + xi[t][i][j];
            phmm->A[i][j] = (kWeight * numeratorA) / denominatorA + kFloor;
        }
        double denominatorB = denominatorA + gamma[T][i];
        for (int k = 1; k <= M; k++) {
            double numeratorB = 0.0;
            for (int t = 1; t <= T; t++)
                if (O[t] == k) numeratorB = numeratorB + gamma[t][i];
            phmm->B[i][k] = (kWeight * numeratorB) / denominatorB + kFloor;
        }
    }
}

}  // namespace

extern "C" void BaumWelch(HMM *phmm, int T, int *O, double **alpha, double **beta,
                          double **gamma, int *pniter, double *plogprobinit,
                          double *plogprobfinal) {
    int l = 0;
    double logprobf, logprobprev, delta;
    double ***xi = AllocXi(T, phmm->N);
    double *scale = dvector(1, T);

    ForwardWithScale(phmm, T, O, alpha, scale, &logprobf);
    *plogprobinit = logprobf;
    BackwardWithScale(phmm, T, O, beta, scale);
    ComputeGamma(phmm, T, alpha, beta, gamma);
    ComputeXi(phmm, T, O, alpha, beta, xi);
    logprobprev = logprobf;

    do {
        reestimate(phmm, T, O, gamma, xi);
        ForwardWithScale(phmm, T, O, alpha, scale, &logprobf);
        BackwardWithScale(phmm, T, O, beta, scale);
        ComputeGamma(phmm, T, alpha, beta, gamma);
        ComputeXi(phmm, T, O, alpha, beta, xi);
        delta = logprobf - logprobprev;
        logprobprev = logprobf;
        l = l + 1;
    } while (delta > kThreshold);

    *pniter = l;
    *plogprobfinal = logprobf;
    FreeXi(xi, T, phmm->N);
    free_dvector(scale, 1, T);
}
