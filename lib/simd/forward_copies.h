// The forward passes' kernels (forward_kernels.inc) and the ones forward.cpp
// dispatches, for forward.cpp and for the units that compile one
// instruction set's copy each (see simd_kernels.h).
#include <math.h>
#include <stddef.h>

#include "estep.h"
#include "hmm.h"
#include "simd.h"

#define HMM_KERNELS_FILE "forward_kernels.inc"
#define HMM_KERNELS_NAMESPACE forward_kernels
#define HMM_KERNELS_CALLED(X)                                               \
    X(ForwardRegisterRows<true>) X(ForwardRegisterRows<false>) X(ForwardRows<true>) \
    X(ForwardRows<false>)
#include "simd_kernels.h"
