// The constants of Baum-Welch's re-estimation and stop rule, written once
// for every fit.  Internal to the library.
#ifndef HMM_RULES_H
#define HMM_RULES_H

namespace rules {

// The classic rule smooths every re-estimated value as
// (kWeight * numerator) / denominator + kFloor.
constexpr double kWeight = 0.999;
constexpr double kFloor = 0.001;
// The loop goes on while an iteration gains more than this (natural log).
constexpr double kTolerance = 0.0001;

}  // namespace rules

#endif
