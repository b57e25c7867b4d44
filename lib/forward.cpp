#include <math.h>

#include "hmm.h"

extern "C" {

void ForwardWithScale(HMM *phmm, int T, int *O, double **alpha, double *scale,
                      double *pprob) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B, *pi = phmm->pi;

    scale[1] = 0.0;
    for (int i = 1; i <= N; i++) {
        alpha[1][i] = pi[i] * B[i][O[1]];
        scale[1] = scale[1] + alpha[1][i];
    }
    for (int i = 1; i <= N; i++) alpha[1][i] = alpha[1][i] / scale[1];

    for (int t = 1; t <= T - 1; t++) {
        scale[t + 1] = 0.0;
        for (int j = 1; j <= N; j++) {
            double sum = 0.0;
            for (int i = 1; i <= N; i++) sum = sum + alpha[t][i] * A[i][j];
            alpha[t + 1][j] = sum * B[j][O[t + 1]];
            scale[t + 1] = scale[t + 1] + alpha[t + 1][j];
        }
        for (int j = 1; j <= N; j++) alpha[t + 1][j] = alpha[t + 1][j] / scale[t + 1];
    }

    *pprob = 0.0;
    for (int t = 1; t <= T; t++) *pprob = *pprob + log(scale[t]);
}

void Forward(HMM *phmm, int T, int *O, double **alpha, double *pprob) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B, *pi = phmm->pi;

    for (int i = 1; i <= N; i++) alpha[1][i] = pi[i] * B[i][O[1]];
    for (int t = 1; t <= T - 1; t++) {
        for (int j = 1; j <= N; j++) {
            double sum = 0.0;
            for (int i = 1; i <= N; i++) sum = sum + alpha[t][i] * A[i][j];
            alpha[t + 1][j] = sum * B[j][O[t + 1]];
        }
    }
    *pprob = 0.0;
    for (int i = 1; i <= N; i++) *pprob = *pprob + alpha[T][i];
}

}  // extern "C"
