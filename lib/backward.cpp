#include "hmm.h"

extern "C" {

void BackwardWithScale(HMM *phmm, int T, int *O, double **beta, double *scale) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B;

    for (int i = 1; i <= N; i++) beta[T][i] = 1.0 / scale[T];
    for (int t = T - 1; t >= 1; t--) {
        for (int i = 1; i <= N; i++) {
            double sum = 0.0;
            for (int j = 1; j <= N; j++) sum = sum + (A[i][j] * B[j][O[t + 1]]) * beta[t + 1][j];
            beta[t][i] = sum / scale[t];
        }
    }
}

void Backward(HMM *phmm, int T, int *O, double **beta, double *pprob) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B;

    for (int i = 1; i <= N; i++) beta[T][i] = 1.0;
    for (int t = T - 1; t >= 1; t--) {
        for (int i = 1; i <= N; i++) {
            double sum = 0.0;
            for (int j = 1; j <= N; j++) sum = sum + (A[i][j] * B[j][O[t + 1]]) * beta[t + 1][j];
            beta[t][i] = sum;
        }
    }
    *pprob = 0.0;
    for (int i = 1; i <= N; i++) *pprob = *pprob + beta[1][i];
}

}  // extern "C"
