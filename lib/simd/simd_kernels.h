// The kernels of the file named by HMM_KERNELS_FILE, once for each
// instruction set, in namespace HMM_KERNELS_NAMESPACE: in isa_generic for
// the baseline, and in isa_avx2 and isa_avx512 inside regions compiled for
// those sets, each with its own copy of the vector operations (namespace
// simd within it, which also sees everything of ::simd).  So every helper a
// kernel inlines is compiled for the kernel's set, not for the baseline.
// HMM_DISPATCH (in simd.h) picks the copy to run.
//
// HMM_KERNELS_CALLED(X) lists the kernels that are dispatched, as
// X(Kernel).  A set's instantiations of them are compiled in a unit of
// their own, which defines HMM_KERNELS_COPY as the set's number (simd::Isa)
// and sees that set's copy alone; the library's build makes one such unit
// per kernel file and set (lib/sources.cmake), so that the copies compile
// side by side.  The dispatching file sees every copy and only declares
// their instantiations.  A kernel dispatched but not listed is instantiated
// where it is dispatched.
//
// No include guard: a kernel file's header defines the three macros and
// includes this file once, after its other includes.
#if !defined(HMM_KERNELS_FILE) || !defined(HMM_KERNELS_NAMESPACE) || !defined(HMM_KERNELS_CALLED)
#error "HMM_KERNELS_FILE, HMM_KERNELS_NAMESPACE and HMM_KERNELS_CALLED name the kernels"
#endif

// The sets this unit holds, one bit per simd::Isa, and whether it compiles
// their instantiations or declares them.
#ifdef HMM_KERNELS_COPY
#define HMM_KERNELS_SETS_ (1 << HMM_KERNELS_COPY)
#define HMM_KERNELS_HOW_
#else
#define HMM_KERNELS_SETS_ 7
#define HMM_KERNELS_HOW_ extern
#endif
#define HMM_KERNELS_INSTANCE_(...)                                                             \
    HMM_KERNELS_HOW_ template struct ::simd::detail::Instance<                                 \
        HMM_KERNELS_NAMESPACE::HMM_KERNELS_SET_::__VA_ARGS__, ::simd::HMM_KERNELS_ISA_>;

#if HMM_KERNELS_SETS_ & 1
namespace HMM_KERNELS_NAMESPACE::isa_generic {
namespace simd {
using namespace ::simd;
#include "vector_ops.inc"
}  // namespace simd
#include HMM_KERNELS_FILE
}  // namespace HMM_KERNELS_NAMESPACE::isa_generic

#define HMM_KERNELS_SET_ isa_generic
#define HMM_KERNELS_ISA_ kGeneric
HMM_KERNELS_CALLED(HMM_KERNELS_INSTANCE_)
#undef HMM_KERNELS_SET_
#undef HMM_KERNELS_ISA_
#endif

#if !defined(HMM_SIMD_GENERIC_ONLY) && HMM_KERNELS_SETS_ & 2
#pragma GCC push_options
#pragma GCC target("avx2")
namespace HMM_KERNELS_NAMESPACE::isa_avx2 {
namespace simd {
using namespace ::simd;
#include "vector_ops.inc"
}  // namespace simd
#include HMM_KERNELS_FILE
}  // namespace HMM_KERNELS_NAMESPACE::isa_avx2
#pragma GCC pop_options

#define HMM_KERNELS_SET_ isa_avx2
#define HMM_KERNELS_ISA_ kAvx2
HMM_KERNELS_CALLED(HMM_KERNELS_INSTANCE_)
#undef HMM_KERNELS_SET_
#undef HMM_KERNELS_ISA_
#endif

#if !defined(HMM_SIMD_GENERIC_ONLY) && HMM_KERNELS_SETS_ & 4
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace HMM_KERNELS_NAMESPACE::isa_avx512 {
namespace simd {
using namespace ::simd;
#include "vector_ops.inc"
}  // namespace simd
#include HMM_KERNELS_FILE
}  // namespace HMM_KERNELS_NAMESPACE::isa_avx512
#pragma GCC pop_options

#define HMM_KERNELS_SET_ isa_avx512
#define HMM_KERNELS_ISA_ kAvx512
HMM_KERNELS_CALLED(HMM_KERNELS_INSTANCE_)
#undef HMM_KERNELS_SET_
#undef HMM_KERNELS_ISA_
#endif

// The names HMM_DISPATCH uses.
#ifndef HMM_KERNELS_COPY
namespace isa_generic = HMM_KERNELS_NAMESPACE::isa_generic;
#ifndef HMM_SIMD_GENERIC_ONLY
namespace isa_avx2 = HMM_KERNELS_NAMESPACE::isa_avx2;
namespace isa_avx512 = HMM_KERNELS_NAMESPACE::isa_avx512;
#endif
#endif

#undef HMM_KERNELS_SETS_
#undef HMM_KERNELS_HOW_
#undef HMM_KERNELS_INSTANCE_
#undef HMM_KERNELS_FILE
#undef HMM_KERNELS_NAMESPACE
#undef HMM_KERNELS_CALLED
