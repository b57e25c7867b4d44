// The backward passes' kernels (backward_kernels.inc) and the ones
// backward.cpp dispatches, for backward.cpp and for the units that compile
// one instruction set's copy each (see simd_kernels.h).
#include <stddef.h>

#include <type_traits>

#include "estep.h"
#include "hmm.h"
#include "simd.h"

#define HMM_KERNELS_FILE "backward_kernels.inc"
#define HMM_KERNELS_NAMESPACE backward_kernels
#define HMM_KERNELS_CALLED(X)                                                   \
    X(BackwardRegisterRows<true>) X(BackwardRegisterRows<false>) X(BackwardRows<true>) \
    X(BackwardRows<false>)
#include "simd_kernels.h"
