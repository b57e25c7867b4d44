// The straightforward forms of the fit's pieces, written out as their
// contracts state them: the counts of one sequence from the plain passes and
// posteriors (the full xi array, one scan of the sequence per entry of B),
// and the re-estimation rules entry by entry.  The oracle of the fit's tests.
#ifndef HMM_REFERENCE_FIT_H
#define HMM_REFERENCE_FIT_H

#include "hmm.h"
#include "hmmpost.h"

namespace reference {

// The record of one sequence, nseq = 1, every sum from 0.0 in ascending t.
void ExpectedCounts(HMM *phmm, int T, int *O, HMMCounts *c);

// The classic rule: (0.999 * numerator) / denominator + 0.001 for A and B,
// (0.999 * gamma1) / K + 0.001 for pi.
void ReestimateClassic(HMM *out, const HMMCounts *total);

// The normalised rule with pseudo-counts cA, cB, cpi on the entries that
// are not zero in start; a row whose sum is not > 0 or not finite is kept.
void ReestimateNormalised(HMM *out, const HMM *start, const HMMCounts *total, double cA,
                          double cB, double cpi);

}  // namespace reference

#endif
