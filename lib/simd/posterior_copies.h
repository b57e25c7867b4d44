// The posteriors' kernels (posterior_kernels.inc) and the ones baum.cpp
// dispatches, for baum.cpp and for the units that compile one instruction
// set's copy each (see simd_kernels.h).
#include <stdint.h>
#include <string.h>

#include "estep.h"
#include "hmm.h"
#include "simd.h"

namespace posterior_kernels {

using Sums = estep::PosteriorSums;
constexpr int kMaxLanes = estep::kMaxLanes;

}  // namespace posterior_kernels

#define HMM_KERNELS_FILE "posterior_kernels.inc"
#define HMM_KERNELS_NAMESPACE posterior_kernels
#define HMM_KERNELS_CALLED(X) X(PosteriorRange) X(GammaRows) X(XiSlices)
#include "simd_kernels.h"
