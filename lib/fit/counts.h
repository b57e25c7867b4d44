// The count record of one sequence, as the sweeps of the passes leave their
// sums.  Internal to the library.
#ifndef HMM_COUNTS_H
#define HMM_COUNTS_H

#include "estep.h"
#include "hmmpost.h"

namespace counts {

// Fills a count record from the sums of a sweep over a whole sequence,
// its first and last gamma rows ([1..N]) and its log-likelihood; by
// every form of the passes.
void store_counts(const estep::PosteriorSums *s, const double *gamma_first,
                  const double *gamma_last, double logprob, HMMCounts *c);

// Bytes that HMMWorkAlloc holds for a capacity of T positions, saturated
// at SIZE_MAX.
size_t work_bytes(int capacity, int N, int M);

}  // namespace counts

#endif
