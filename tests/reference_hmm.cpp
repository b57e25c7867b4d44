/*
 * Computes the scaled and unscaled passes, the posteriors gamma and xi, and the Baum-Welch loop
 * with plain nested loops over 1-based arrays. The forward pass yields alpha and scale, the
 * backward pass reuses that scale, and gamma and xi combine alpha with beta. BaumWelch repeats
 * this chain after each re-estimation, which overwrites the model in place. Floating-point
 * addition and multiplication round at every step, so the grouping of products and the ascending
 * order of the sums are part of the result. The callers supply the arrays and a T of at least 1.
 */
#include "reference_hmm.h"

#include <math.h>

#include "nrutil.h"

namespace reference {

void ForwardWithScale(HMM *phmm, int T, int *O, double **alpha, double *scale,
                      double *pprob) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B, *pi = phmm->pi;

    scale[1] = 0.0;
    for (int i = 1; i <= N; i++) {
        alpha[1][i] = pi[i] * B[i][O[1]];
        scale[1] = scale[1] + alpha[1][i];
    }
    // Each alpha row is divided by its own sum, so it adds up to 1 and long sequences do not
    // underflow. If no state can emit the symbol the sum is 0 and the row becomes 0/0.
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
    // The scales multiply to the likelihood of the sequence, so their logs add up to its
    // logarithm: scales 0.5 and 0.5 give log(0.5) + log(0.5).
    for (int t = 1; t <= T; t++) *pprob = *pprob + log(scale[t]);
}

void BackwardWithScale(HMM *phmm, int T, int *O, double **beta, double *scale) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B;

    // Beta is divided by the scales of the forward pass, so that pass must run first with the same
    // model and sequence. With this scaling, the products alpha * beta of row t add up to 1 /
    // scale[t], which ComputeGamma then normalises away.
    for (int i = 1; i <= N; i++) beta[T][i] = 1.0 / scale[T];
    for (int t = T - 1; t >= 1; t--) {
        for (int i = 1; i <= N; i++) {
            double sum = 0.0;
            // A * B is formed before beta is multiplied in; another grouping could change the last
            // bit.
            for (int j = 1; j <= N; j++) sum = sum + (A[i][j] * B[j][O[t + 1]]) * beta[t + 1][j];
            beta[t][i] = sum / scale[t];
        }
    }
}

void Forward(HMM *phmm, int T, int *O, double **alpha, double *pprob) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B, *pi = phmm->pi;
    for (int i = 1; i <= N; i++) alpha[1][i] = pi[i] * B[i][O[1]];
    for (int t = 1; t <= T - 1; t++)
        for (int j = 1; j <= N; j++) {
            double sum = 0.0;
            for (int i = 1; i <= N; i++) sum = sum + alpha[t][i] * A[i][j];
            alpha[t + 1][j] = sum * B[j][O[t + 1]];
        }
    *pprob = 0.0;
    for (int i = 1; i <= N; i++) *pprob = *pprob + alpha[T][i];
}

void Backward(HMM *phmm, int T, int *O, double **beta, double *pprob) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B;
    // Without scaling the values shrink with every step, so a long sequence can underflow to 0
    // here and in Forward.
    for (int i = 1; i <= N; i++) beta[T][i] = 1.0;
    for (int t = T - 1; t >= 1; t--)
        for (int i = 1; i <= N; i++) {
            double sum = 0.0;
            for (int j = 1; j <= N; j++) sum = sum + (A[i][j] * B[j][O[t + 1]]) * beta[t + 1][j];
            beta[t][i] = sum;
        }
    *pprob = 0.0;
    for (int i = 1; i <= N; i++) *pprob = *pprob + beta[1][i];
}

void ComputeGamma(HMM *phmm, int T, double **alpha, double **beta, double **gamma) {
    int N = phmm->N;
    for (int t = 1; t <= T; t++) {
        double denominator = 0.0;
        for (int j = 1; j <= N; j++) {
            gamma[t][j] = alpha[t][j] * beta[t][j];
            denominator = denominator + gamma[t][j];
        }
        // A row whose products are all 0 becomes NaN, and the other rows are unaffected.
        for (int i = 1; i <= N; i++) gamma[t][i] = gamma[t][i] / denominator;
    }
}

void ComputeXi(HMM *phmm, int T, int *O, double **alpha, double **beta, double ***xi) {
    int N = phmm->N;
    double **A = phmm->A, **B = phmm->B;
    // There is no transition out of position T, so slice T is left untouched, and with T = 1
    // neither xi nor O is accessed.
    for (int t = 1; t <= T - 1; t++) {
        double sum = 0.0;
        for (int i = 1; i <= N; i++)
            for (int j = 1; j <= N; j++) {
                xi[t][i][j] = ((alpha[t][i] * beta[t + 1][j]) * A[i][j]) * B[j][O[t + 1]];
                sum = sum + xi[t][i][j];
            }
        // One sum divides the whole slice, so all N * N entries together add up to 1 and row i
        // adds up to about gamma[t][i].
        for (int i = 1; i <= N; i++)
            for (int j = 1; j <= N; j++) xi[t][i][j] = xi[t][i][j] / sum;
    }
}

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
            // With T = 1 both sums are empty and the entry becomes 0/0, NaN. A zero numerator over
            // a positive denominator gives exactly kFloor.
            phmm->A[i][j] = (kWeight * numeratorA) / denominatorA + kFloor;
        }
        // Extends the A sum by the last position instead of summing again, which gives the same
        // bits as one ascending sum over 1..T.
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

void BaumWelch(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
               int *pniter, double *plogprobinit, double *plogprobfinal) {
    int l = 0;
    double logprobf, logprobprev, delta;
    double ***xi = ::AllocXi(T, phmm->N);
    double *scale = ::dvector(1, T);

    reference::ForwardWithScale(phmm, T, O, alpha, scale, &logprobf);
    *plogprobinit = logprobf;
    reference::BackwardWithScale(phmm, T, O, beta, scale);
    reference::ComputeGamma(phmm, T, alpha, beta, gamma);
    reference::ComputeXi(phmm, T, O, alpha, beta, xi);
    logprobprev = logprobf;

    // The body runs at least once, and the new model stays even if the likelihood fell. A NaN
    // delta compares false and ends the loop. The passes come after the re-estimation, so the
    // arrays left behind belong to the final model.
    do {
        reestimate(phmm, T, O, gamma, xi);
        reference::ForwardWithScale(phmm, T, O, alpha, scale, &logprobf);
        reference::BackwardWithScale(phmm, T, O, beta, scale);
        reference::ComputeGamma(phmm, T, alpha, beta, gamma);
        reference::ComputeXi(phmm, T, O, alpha, beta, xi);
        delta = logprobf - logprobprev;
        logprobprev = logprobf;
        l = l + 1;
    } while (delta > kThreshold);

    *pniter = l;
    *plogprobfinal = logprobf;
    ::FreeXi(xi, T, phmm->N);
    free_dvector(scale, 1, T);
}

}  // namespace reference
