// Writes a benchmark input: a random model of N states and M symbols drawn
// from a seed, and a sequence of T symbols sampled from that model.
//   gen_inputs <N> <M> <T> <seed> <model file> <sequence file>
#include <stdio.h>
#include <stdlib.h>

#include "hmm.h"
#include "nrutil.h"

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s N M T seed model.hmm file.seq\n", argv[0]);
        return 2;
    }
    int N = atoi(argv[1]), M = atoi(argv[2]), T = atoi(argv[3]), seed = atoi(argv[4]);
    HMM hmm;
    InitHMM(&hmm, N, M, seed);
    int *O = ivector(1, T), *q = ivector(1, T);
    GenSequenceArray(&hmm, seed, T, O, q);
    FILE *model = fopen(argv[5], "w"), *sequence = fopen(argv[6], "w");
    if (!model || !sequence) {
        perror("gen_inputs");
        return 1;
    }
    PrintHMM(model, &hmm);
    PrintSequence(sequence, T, O);
    if (fclose(model) != 0 || fclose(sequence) != 0) {
        perror("gen_inputs");
        return 1;
    }
    free_ivector(O, 1, T);
    free_ivector(q, 1, T);
    FreeHMM(&hmm);
    return 0;
}
