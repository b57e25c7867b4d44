/* A C program using the library through its headers alone: the worked
 * two-state example, scored by both forward passes. */
#include <math.h>
#include <stdio.h>

/* The model's tag lets a header declare routines on it ahead. */
struct HMM;
int score_ahead(const struct HMM *phmm);

#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"

int main(void) {
    HMM hmm;
    int T = 2, t, i, j;
    int *O = ivector(1, T);
    double **alpha = dmatrix(1, T, 1, 2), **beta = dmatrix(1, T, 1, 2);
    double *scale = dvector(1, T);
    double logprob, prob;

    hmm.N = 2;
    hmm.M = 2;
    hmm.A = dmatrix(1, 2, 1, 2);
    hmm.B = dmatrix(1, 2, 1, 2);
    hmm.pi = dvector(1, 2);
    for (i = 1; i <= 2; i++) {
        hmm.pi[i] = 0.5;
        for (j = 1; j <= 2; j++) hmm.A[i][j] = 0.5;
    }
    /* With these rows and the symbols 1, 2, the first step gives 0.5 * 0.75 + 0.5 * 0.25 = 0.5 and
       the second again 0.5, hence a probability of 0.25. These values are exact in binary, so the
       results below can be compared with ==. */
    hmm.B[1][1] = 0.75;
    hmm.B[1][2] = 0.25;
    hmm.B[2][1] = 0.25;
    hmm.B[2][2] = 0.75;
    O[1] = 1;
    O[2] = 2;

    /* Fills scale, which the backward pass reads, so it has to run first. Forward then overwrites
       alpha with its unscaled values. */
    ForwardWithScale(&hmm, T, O, alpha, scale, &logprob);
    BackwardWithScale(&hmm, T, O, beta, scale);
    Forward(&hmm, T, O, alpha, &prob);
    if (logprob != log(0.5) + log(0.5) || prob != 0.25) {
        fprintf(stderr, "unexpected result: %g %g\n", logprob, prob);
        return 1;
    }
    /* Backward values are divided by the scale: 1 / 0.5 = 2 at t = 2, and (0.5 * 0.25 * 2 + 0.5 *
       0.75 * 2) / 0.5 = 2 at t = 1. */
    for (t = 1; t <= T; t++)
        for (i = 1; i <= 2; i++)
            if (beta[t][i] != 2.0) return 1;

    /* The workflow routines from C: the path and the counts of the same
     * sequence. */
    {
        /* Positions run from 1 to T = 2, so three entries leave index 0 unused. */
        int q[3], drawn[3], states[3];
        double pathprob;
        HMMCounts counts;
        HMMSequence s = {0};
        HMMRandom r;
        HMM random_model;
        s.T = T;
        s.O = O;
        /* The best path is state 1 then 2, at 0.5 * 0.75 * 0.5 * 0.75 = 0.140625. */
        if (HMMViterbi(&hmm, &s, 0, q, &pathprob) != HMM_OK || q[1] != 1 || q[2] != 2) return 1;
        if (HMMLogLikelihood(&hmm, &s, &prob) != HMM_OK || prob != logprob) return 1;
        HMMRandomSeed(&r, 7);
        if (HMMRandomModel(&r, 2, 2, &random_model) != HMM_OK) return 1;
        if (HMMSampleSequence(&random_model, &r, 2, drawn, states) != HMM_OK) return 1;
        FreeHMM(&random_model);
        if (HMMPOST_VERSION_MAJOR < 1 || HMMVersion()[0] == '\0') return 1;
        if (HMMCountsAlloc(&counts, 2, 2) != HMM_OK) return 1;
        if (HMMExpectedCounts(&hmm, &s, NULL, &counts) != HMM_OK || counts.nseq != 1 ||
            counts.logprob != logprob)
            return 1;
        HMMCountsFree(&counts);
    }

    FreeHMM(&hmm);
    free_dvector(scale, 1, T);
    free_dmatrix(alpha, 1, T, 1, 2);
    free_dmatrix(beta, 1, T, 1, 2);
    free_ivector(O, 1, T);
    printf("ok\n");
    return 0;
}
