// The constants of Baum-Welch's re-estimation and stop rule, written once
// for every fit.  Internal to the library.
#ifndef HMM_RULES_H
#define HMM_RULES_H

#include "hmmpost.h"

namespace rules {

// The classic rule smooths every re-estimated value as
// (kWeight * numerator) / denominator + kFloor.
constexpr double kWeight = 0.999;
constexpr double kFloor = 0.001;
// The loop goes on while an iteration gains more than this (natural log).
constexpr double kTolerance = 0.0001;

// HMM_ERR_ARG for options no fit can run with: an unknown rule or part, a
// pseudo-count that is negative or not finite or one with the classic
// rule, a NaN tolerance, an rtol that is NaN or negative.
int check_options(const HMMFitOptions *opt);

}  // namespace rules

#endif
