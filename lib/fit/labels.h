// Labelled positions through an extended alphabet.
//
// At a position labelled l (1..N; 0 is unknown) every state but l has
// emission probability 0.0.  Symbol k at a position labelled l becomes
// symbol l*M + k of a model whose B'[j][l*M + k] is B[j][k] when l is 0 or
// j, and 0.0 otherwise, with the model's own A and pi: the passes and the
// posterior sweep then run unchanged, with the kernels' own operations, so
// every form, instruction set and thread count gives the same bits.  The
// counts of the extended symbols fold back: numeratorB[i][k] is the sum,
// from 0.0 over l = 0..N ascending, of the extended numerators of l*M + k;
// every other entry of the record is the extended one.  Internal to the
// library.
#ifndef HMM_LABELS_H
#define HMM_LABELS_H

#include "hmmpost.h"

namespace labels {

// Zero-filled is empty.
struct Extended {
    HMM model;          // N states, M * (N + 1) symbols; A and pi the original's
    double *values;     // B' row by row
    double **rows;      // B'[1..N]
    HMMCounts record;   // counts under the extended model
    int *symbols;       // symbols[1..capacity]
    int capacity;

    // B' for m (HMM_ERR_ARG when M * (N + 1) does not fit an int).
    int build(const HMM *m);
    // The extended symbols of s, labels[t] * M + O[t], or NULL when memory
    // fails.
    const int *extend(const HMMSequence &s, int M);
    // out (of the original sizes) from record.
    void fold(HMMCounts *out) const;
    void release();
};

// HMM_ERR_ARG when a label of s lies outside 0..N.
int check(const HMMSequence &s, int N);

}  // namespace labels

#endif
