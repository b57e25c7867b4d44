// The passes of one sequence over one T x N array, the footprint of the
// classic programs: alpha, then gamma over it.  Internal to the library.
#ifndef HMM_INPLACE_H
#define HMM_INPLACE_H

#include <stddef.h>

#include "checkpoint.h"
#include "hmm.h"
#include "hmmpost.h"

namespace inplace {

// The state posteriors of the full-array form in one T x N array
// (HMMPosteriorsInPlace), handed to `rows` as one block of all T rows.
int posteriors_in_one_array(const HMM *phmm, const HMMSequence *s, checkpoint::GammaRows rows,
                            void *arg, double *plogprob);
// Bytes that posteriors_in_one_array holds for a sequence of T positions
// under N states, with its symbols widened to int when `widened`.
size_t one_array_bytes(int T, int N, bool widened);

}  // namespace inplace

#endif
