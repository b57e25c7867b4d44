// BaumWelch's own loop, for the one-sequence fits that give its bits.
// Internal to the library.
#ifndef HMM_LOOP_H
#define HMM_LOOP_H

#include "hmmpost.h"

namespace loop {

// HMMRunLoop under BaumWelch's terms: the classic rule from the model
// itself, no cap on the iterations, NaN and infinities flowing on
// (unchecked).  result receives the outcome.
int run_classic(HMM *model, const HMMExpectationStep *step, HMMCounts *total,
                HMMFitResult *result);

}  // namespace loop

#endif
