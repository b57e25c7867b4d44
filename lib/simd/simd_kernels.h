// The kernels of the file named by HMM_KERNELS_FILE, once for each
// instruction set: in namespace isa_generic for the baseline, and in
// isa_avx2 and isa_avx512 inside regions compiled for those sets, each with
// its own copy of the vector operations (namespace simd within it, which
// also sees everything of ::simd).  So every helper a kernel inlines is
// compiled for the kernel's set, not for the baseline.  HMM_DISPATCH (in
// simd.h) picks the copy to run.
//
// No include guard: a kernel source defines HMM_KERNELS_FILE and includes
// this file once, after its other includes.
#ifndef HMM_KERNELS_FILE
#error "HMM_KERNELS_FILE names the kernels to instantiate"
#endif

namespace {

namespace isa_generic {
namespace simd {
using namespace ::simd;
#include "vector_ops.inc"
}  // namespace simd
#include HMM_KERNELS_FILE
}  // namespace isa_generic

#ifndef HMM_SIMD_GENERIC_ONLY
#pragma GCC push_options
#pragma GCC target("avx2")
namespace isa_avx2 {
namespace simd {
using namespace ::simd;
#include "vector_ops.inc"
}  // namespace simd
#include HMM_KERNELS_FILE
}  // namespace isa_avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace isa_avx512 {
namespace simd {
using namespace ::simd;
#include "vector_ops.inc"
}  // namespace simd
#include HMM_KERNELS_FILE
}  // namespace isa_avx512
#pragma GCC pop_options
#endif

}  // namespace

#undef HMM_KERNELS_FILE
