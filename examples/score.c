/* Draws an observation sequence from a model and scores it under the same
 * model: the log-likelihood from the scaled forward pass.
 *
 *     score <mod.hmm> [length [seed]]
 *
 * Built from the source tree against an installed hmmpost, into the build
 * folder so that the tree holds no binary:
 *     cc examples/score.c $(pkg-config --cflags --libs hmmpost) -o build/score
 */
#include <stdio.h>
#include <stdlib.h>

#include <hmm.h>
#include <hmmpost.h>
#include <nrutil.h>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s <mod.hmm> [length [seed]]\n", argv[0]);
        return 1;
    }
    int T = argc > 2 ? atoi(argv[2]) : 100;
    int seed = argc > 3 ? atoi(argv[3]) : 1;
    if (T < 1) {
        fprintf(stderr, "%s: the length must be at least 1\n", argv[0]);
        return 1;
    }

    FILE *fp = fopen(argv[1], "r");
    if (fp == NULL) {
        fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
        return 1;
    }
    HMM hmm;
    char fault[160];
    if (HMMReadModel(fp, &hmm, fault, sizeof fault) != HMM_OK) {
        fprintf(stderr, "%s: %s: cannot read %s\n", argv[0], argv[1], fault);
        return 1;
    }
    fclose(fp);

    /* Every array is indexed from 1; the caller owns and releases them. */
    int *O = ivector(1, T);        /* symbols O[1..T] */
    int *q = ivector(1, T);        /* the hidden states that emitted them */
    double **alpha = dmatrix(1, T, 1, hmm.N);
    double *scale = dvector(1, T);
    double logprob;

    GenSequenceArray(&hmm, seed, T, O, q);
    ForwardWithScale(&hmm, T, O, alpha, scale, &logprob);
    printf("T= %d seed= %d log P(O | model) = %E\n", T, seed, logprob);

    free_dvector(scale, 1, T);
    free_dmatrix(alpha, 1, T, 1, hmm.N);
    free_ivector(q, 1, T);
    free_ivector(O, 1, T);
    FreeHMM(&hmm);
    return 0;
}
