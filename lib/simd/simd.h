// Vector kernels and their run-time dispatch, in one place.
//
// A kernel is written once, as a struct with an always-inline member
//     template <int W> static R run(Args...);
// over the vector width W (doubles per vector), and called through
//     simd::dispatch<Kernel>(N, args...);
// which runs the instantiation for the instruction set in use: W = 2 for
// the x86-64 baseline (SSE2, and any other processor), W = 4 under AVX2 and
// W = 8 under AVX-512.  Every lane performs exactly the scalar operations
// of one output element, in the same order, so all instantiations give the
// same bits; FMA is never enabled, and -ffp-contract=off keeps the compiler
// from fusing.
//
// The library's kernels live in files of their own (*_kernels.inc), which
// simd_kernels.h compiles once per instruction set, helpers included, and
// are called through HMM_DISPATCH(Kernel, N, args...).  simd::dispatch is
// for a kernel whose helpers may stay compiled for the baseline: only its
// outermost function is compiled for the set, and the compiler then builds
// the shuffles and initialisers of vectors wider than the baseline's lane by
// lane.
//
// Nothing here runs before main: the instruction set is asked of the
// processor on dispatch (a few loads once the C library has identified it;
// the processor family is read once and kept), so that C callers need no
// C++ run time and no guarded static.
//
// Which set a kernel runs is chosen in three steps: the widest set this
// processor has, capped by the environment variable HMMPOST_ISA
// ("generic", "avx2" or "avx512"); then, between AVX-512 and AVX2, the one
// measured faster for that kernel and model size on this processor family
// (a kernel names its family as `static constexpr simd::Family kFamily`);
// then the kernel's narrowing rule, for models too narrow for the set.
// Tests and benchmarks force one set with use_isa, which bypasses the
// environment and the measured choice.
//
// With HMM_SIMD_GENERIC_ONLY defined (and always off x86-64) only the
// W = 2 instantiation exists, built from the compiler's generic vectors;
// target attributes, intrinsics and the processor query are compiled out.
#ifndef HMM_SIMD_H
#define HMM_SIMD_H

#include <string.h>

#include <type_traits>
#include <utility>

#if !defined(__x86_64__) && !defined(HMM_SIMD_GENERIC_ONLY)
#define HMM_SIMD_GENERIC_ONLY
#endif

#define HMM_INLINE inline __attribute__((always_inline))
#ifdef HMM_SIMD_GENERIC_ONLY
#define HMM_TARGET_AVX2
#define HMM_TARGET_AVX512
#else
#define HMM_TARGET_AVX2 __attribute__((target("avx2")))
#define HMM_TARGET_AVX512 __attribute__((target("avx512f")))
#endif

// simd::dispatch of a kernel instantiated once per instruction set by
// simd_kernels.h.
#ifdef HMM_SIMD_GENERIC_ONLY
#define HMM_DISPATCH(Kernel, states, ...)                                              \
    simd::dispatch_copies<isa_generic::Kernel, isa_generic::Kernel, isa_generic::Kernel>( \
        states, __VA_ARGS__)
#else
#define HMM_DISPATCH(Kernel, states, ...)                                           \
    simd::dispatch_copies<isa_generic::Kernel, isa_avx2::Kernel, isa_avx512::Kernel>( \
        states, __VA_ARGS__)
#endif

namespace simd {

// ---------------------------------------------------------------------------
// Instruction sets.

enum Isa { kGeneric = 0, kAvx2 = 1, kAvx512 = 2 };

// The best instruction set of this processor (kGeneric when the x86 paths
// are compiled out).
Isa best_supported_isa();

// The widest instruction set the kernels may use: the best supported,
// capped by HMMPOST_ISA (unset or empty: no cap), or the set a test or
// benchmark forced with use_isa.  *valid (when not null) is false when
// HMMPOST_ISA holds anything else; the kernels then run the generic path.
Isa active_isa(bool *valid = nullptr);

// For tests and benchmarks: run every kernel on `isa` (or the best
// supported set below it) until the next use_isa or reset_isa, whatever
// the environment and the measured choice say; returns the set that will
// be used.
Isa use_isa(Isa isa);

// Back to the choice of the environment and the measurements.
void reset_isa();

// "generic", "avx2" or "avx512".
const char *isa_name(Isa isa);

// Whether a test or benchmark has forced a set with use_isa.
bool isa_forced();

// For tests and benchmarks: body(isa) once for every instruction set this
// processor runs, lowest first, with that set in use; then reset_isa().
template <class Body>
void for_each_supported_isa(Body body) {
    for (int isa = kGeneric; isa <= best_supported_isa(); isa++) {
        use_isa((Isa)isa);
        body((Isa)isa);
    }
    reset_isa();
}

// ---------------------------------------------------------------------------
// Vectors of W doubles, and the operations the kernels build on.

#include "vector_ops.inc"

// ---------------------------------------------------------------------------
// Narrowing: which models an instantiation hands to the next narrower one.
//
// A kernel names its rule as `static constexpr simd::Narrowing kNarrowing`.
// An instantiation of width W runs models of at least narrowest_model(rule,
// W) states; a narrower model goes to the instantiation of the next lower
// instruction set, a function of its own, so that its loops get the
// registers to themselves.  The generic instantiation takes every model.
enum Narrowing {
    // Kernels that split a row of states into vectors (the passes): a row
    // narrower than two vectors gains nothing from the width and pays for
    // it in latency.
    kBelowTwoVectors,
    // Kernels that put one position in each lane (the posteriors): they
    // need a vector's worth of states for their transposes, and above that
    // the wider set does more positions at once.
    kBelowOneVector,
    // Kernels whose width is not that of the model (the table formatter).
    kNever,
    // Kernels that keep a whole row of a small model in registers (the
    // passes of up to kMaxRowInRegisters states): every instantiation takes
    // them and gives each row vector row_lanes(W, N) lanes, so that a wider
    // set brings its three-operand encoding without the latency of shuffles
    // across a wider vector.
    kRowInRegisters,
};

constexpr int narrowest_model(Narrowing rule, int W) {
    return rule == kBelowTwoVectors ? 2 * W : rule == kBelowOneVector ? W : 0;
}

constexpr int kMaxRowInRegisters = 15;

// Lanes per row vector under kRowInRegisters: the widest vector of at most
// W lanes that leaves two vectors per row of N states, or two lanes.
constexpr int row_lanes(int W, int N) { return W > 2 && N < 2 * W ? row_lanes(W / 2, N) : W; }

// ---------------------------------------------------------------------------
// Kernel families, for the measured choice between AVX-512 and AVX2.

enum Family {
    kForwardFamily,    // forward passes
    kBackwardFamily,   // backward passes
    kPosteriorFamily,  // xi and the posterior sums
    kGammaFamily,      // gamma alone
    kOtherFamily,      // anything else: AVX-512 whenever it is in use
};

// Whether AVX-512 is at least as fast as AVX2 for a kernel of `family` on a
// model of `states` states, on this processor.
bool avx512_pays(Family family, int states);

template <class Kernel>
constexpr Family family_of() {
    if constexpr (requires { Kernel::kFamily; })
        return Kernel::kFamily;
    else
        return kOtherFamily;
}

// The set Kernel runs on for a model of `states` states, before narrowing.
template <class Kernel>
HMM_INLINE Isa kernel_isa(int states) {
    Isa isa = active_isa();
    if (isa == kAvx512 && !isa_forced() && !avx512_pays(family_of<Kernel>(), states))
        return kAvx2;
    return isa;
}

// ---------------------------------------------------------------------------
// Instantiation and dispatch.
//
// Each instantiation is one function compiled for its instruction set, with
// everything it calls inlined (flatten) so that no helper runs compiled for
// the baseline; only what is marked noinline stays a call.  It takes the
// parameters of Kernel::run<W>, so that its name does not depend on how a
// caller spells its arguments: a kernel file's instantiations are compiled
// in units of their own, one per instruction set (simd_kernels.h), and the
// dispatching file calls them by that name.

namespace detail {

constexpr int isa_width(Isa isa) { return isa == kGeneric ? 2 : isa == kAvx2 ? 4 : 8; }

template <class Kernel, Isa kIsa, class Run = decltype(&Kernel::template run<isa_width(kIsa)>)>
struct Instance;

template <class Kernel, class R, class... P>
struct Instance<Kernel, kGeneric, R (*)(P...)> {
    __attribute__((noinline, flatten)) static R run(P... args);
};

template <class Kernel, class R, class... P>
R Instance<Kernel, kGeneric, R (*)(P...)>::run(P... args) {
    return Kernel::template run<2>(args...);
}

#ifndef HMM_SIMD_GENERIC_ONLY
template <class Kernel, class R, class... P>
struct Instance<Kernel, kAvx2, R (*)(P...)> {
    __attribute__((noinline, flatten)) HMM_TARGET_AVX2 static R run(P... args);
};

template <class Kernel, class R, class... P>
R Instance<Kernel, kAvx2, R (*)(P...)>::run(P... args) {
    return Kernel::template run<4>(args...);
}

template <class Kernel, class R, class... P>
struct Instance<Kernel, kAvx512, R (*)(P...)> {
    __attribute__((noinline, flatten)) HMM_TARGET_AVX512 static R run(P... args);
};

template <class Kernel, class R, class... P>
R Instance<Kernel, kAvx512, R (*)(P...)>::run(P... args) {
    return Kernel::template run<8>(args...);
}
#endif

}  // namespace detail

// Kernel::run<W>(args...) of the set kernel_isa chooses or, for a model of
// `states` states that is too narrow for it, of the widest lower set whose
// instantiation takes that model: Generic::run<2>, Avx2::run<4> or
// Avx512::run<8>, three copies of one kernel (or one kernel thrice).  The
// narrowed call goes straight to that set's function, so frames of wider
// instantiations never pile up on the stack.
template <class Generic, class Avx2, class Avx512, class... Args>
HMM_INLINE auto dispatch_copies(int states, Args... args) {
#ifndef HMM_SIMD_GENERIC_ONLY
    switch (kernel_isa<Generic>(states)) {
    case kAvx512:
        if (states >= narrowest_model(Generic::kNarrowing, 8))
            return detail::Instance<Avx512, kAvx512>::run(args...);
        [[fallthrough]];
    case kAvx2:
        if (states >= narrowest_model(Generic::kNarrowing, 4))
            return detail::Instance<Avx2, kAvx2>::run(args...);
        [[fallthrough]];
    case kGeneric: break;
    }
#else
    (void)states;
#endif
    return detail::Instance<Generic, kGeneric>::run(args...);
}

// A kernel written in this file, its helpers compiled for the baseline.
template <class Kernel, class... Args>
HMM_INLINE auto dispatch(int states, Args... args) {
    return dispatch_copies<Kernel, Kernel, Kernel>(states, args...);
}

}  // namespace simd

#endif
