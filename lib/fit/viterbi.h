// Most probable paths with the back-pointers kept for blocks of L
// positions at a time (L >= T - 1 keeps them all): the same path and
// log-probability for every L >= 1.  HMMViterbi and HMMViterbiPathBytes
// take L from a memory budget; tests name it.  Internal to the library.
#ifndef HMM_VITERBI_H
#define HMM_VITERBI_H

#include "hmmpost.h"

namespace viterbi {

// The bytes of the back-pointers of all T positions, saturated at SIZE_MAX.
size_t back_pointer_bytes(int T, int N);

// The checks of HMMViterbi, and L below 1 gives HMM_ERR_ARG.
int path(const HMM *phmm, const HMMSequence *s, int L, int *q, double *plogprob);
// Paths one byte per position, for models of at most 255 states.
int path(const HMM *phmm, const HMMSequence *s, int L, unsigned char *q, double *plogprob);

}  // namespace viterbi

#endif
