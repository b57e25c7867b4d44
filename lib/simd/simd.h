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

template <int W>
struct Vec {
    typedef double type __attribute__((vector_size(8 * W)));
};

template <int W>
HMM_INLINE typename Vec<W>::type load(const double *p) {
    typename Vec<W>::type v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <int W>
HMM_INLINE void store(double *p, typename Vec<W>::type v) {
    memcpy(p, &v, sizeof v);
}

// Lanes 0..n-1 of p (n <= W), the others zero: the last vector of a row
// that does not fill it, read without touching memory beyond the row.
template <int W>
HMM_INLINE typename Vec<W>::type load_first(const double *p, int n) {
    typename Vec<W>::type v;
    for (int k = 0; k < W; k++) v[k] = k < n ? p[k] : 0.0;
    return v;
}

// Lanes 0..n-1 of v to p (n <= W), nothing beyond.
template <int W>
HMM_INLINE void store_first(double *p, typename Vec<W>::type v, int n) {
    if (n == W)
        store<W>(p, v);
    else
        for (int k = 0; k < n; k++) p[k] = v[k];
}

template <int W>
HMM_INLINE typename Vec<W>::type broadcast(double x) {
    typename Vec<W>::type v;
    for (int k = 0; k < W; k++) v[k] = x;
    return v;
}

// Broadcast of *p, read by a load of its own 8 bytes.  Left to itself the
// compiler merges the reads of neighbouring elements into one wider load
// and shuffles; when those elements were stored moments before by two
// different vector stores (the previous row of a recursion), that load
// straddles both stores, cannot be forwarded from them and waits until
// they reach the cache.  The empty asm pins the value in a register.
template <int W>
HMM_INLINE typename Vec<W>::type broadcast_load(const double *p) {
    double x = *p;
#if defined(__x86_64__)
    __asm__("" : "+x"(x));
#elif defined(__aarch64__)
    __asm__("" : "+w"(x));
#endif
    return broadcast<W>(x);
}

// Lane l of v in every lane: a shuffle, so that a row kept in registers
// feeds the next step without a trip through memory.
template <int l, int W, int... P>
HMM_INLINE typename Vec<W>::type broadcast_lane_of(typename Vec<W>::type v,
                                                   std::integer_sequence<int, P...>) {
    return __builtin_shufflevector(v, v, (P * 0 + l)...);
}

template <int l, int W>
HMM_INLINE typename Vec<W>::type broadcast_lane(typename Vec<W>::type v) {
    return broadcast_lane_of<l, W>(v, std::make_integer_sequence<int, W>());
}

// body(std::integral_constant<int, n>()) for n = states, 1 <= states <= kMax:
// a kernel for small models gets the number of states as a constant, so
// that its rows become a fixed set of registers.
template <int kMax, class Body>
HMM_INLINE auto with_states(int states, Body body) {
    if constexpr (kMax > 1)
        if (states < kMax) return with_states<kMax - 1>(states, body);
    return body(std::integral_constant<int, kMax>());
}

// Transposition of a W x W block held in W vectors, for kernels that need
// columns of a row-pointer matrix: after transpose(v), v[c][r] is what
// v[r][c] was.  Done in log2(W) stages; stage h interleaves blocks of h
// lanes of vectors m and m + h (for every m with bit h clear), so the
// compiler sees fixed two-vector shuffles it can map to unpack/permute
// instructions.  No arithmetic, so no rounding.
namespace detail {

// Lane p of the interleave of blocks of h lanes of a (indices 0..W-1) and
// b (W..2W-1); the low half takes the even blocks, the high half the odd.
constexpr int interleave_lane(int W, int h, bool high, int p) {
    int base = (p / (2 * h)) * 2 * h + (high ? h : 0);
    int within = p % (2 * h);
    return within < h ? base + within : W + base + within - h;
}

template <int W, int h, bool high, int... P>
HMM_INLINE typename Vec<W>::type interleave(typename Vec<W>::type a, typename Vec<W>::type b,
                                            std::integer_sequence<int, P...>) {
    return __builtin_shufflevector(a, b, interleave_lane(W, h, high, P)...);
}

template <int W, int h>
HMM_INLINE void transpose_stage(typename Vec<W>::type (&v)[W]) {
    if constexpr (h < W) {
        for (int m = 0; m < W; m++) {
            if (m & h) continue;
            typename Vec<W>::type lo =
                interleave<W, h, false>(v[m], v[m + h], std::make_integer_sequence<int, W>());
            typename Vec<W>::type hi =
                interleave<W, h, true>(v[m], v[m + h], std::make_integer_sequence<int, W>());
            v[m] = lo;
            v[m + h] = hi;
        }
        transpose_stage<W, 2 * h>(v);
    }
}

}  // namespace detail

template <int W>
HMM_INLINE void transpose(typename Vec<W>::type (&v)[W]) {
    detail::transpose_stage<W, 1>(v);
}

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

constexpr int kMaxRowInRegisters = 8;

// Lanes per row vector under kRowInRegisters: the widest vector of at most
// W lanes that leaves two vectors per row of N states, or two lanes.
constexpr int row_lanes(int W, int N) { return W > 2 && N < 2 * W ? row_lanes(W / 2, N) : W; }

// ---------------------------------------------------------------------------
// Kernel families, for the measured choice between AVX-512 and AVX2.

enum Family {
    kForwardFamily,    // forward passes
    kBackwardFamily,   // backward passes
    kPosteriorFamily,  // gamma, xi and the posterior sums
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
// the baseline; only what is marked noinline stays a call.

namespace detail {

template <class Kernel, class... Args>
__attribute__((noinline, flatten)) auto run_generic(Args... args) {
    return Kernel::template run<2>(args...);
}

#ifndef HMM_SIMD_GENERIC_ONLY
template <class Kernel, class... Args>
__attribute__((noinline, flatten)) HMM_TARGET_AVX2 auto run_avx2(Args... args) {
    return Kernel::template run<4>(args...);
}

template <class Kernel, class... Args>
__attribute__((noinline, flatten)) HMM_TARGET_AVX512 auto run_avx512(Args... args) {
    return Kernel::template run<8>(args...);
}
#endif

}  // namespace detail

// Kernel::run<W>(args...) of the set kernel_isa chooses or, for a model of
// `states` states that is too narrow for it, of the widest lower set whose
// instantiation takes that model.  The narrowed call goes straight to that
// set's function, so frames of wider instantiations never pile up on the
// stack.
template <class Kernel, class... Args>
HMM_INLINE auto dispatch(int states, Args... args) {
#ifndef HMM_SIMD_GENERIC_ONLY
    switch (kernel_isa<Kernel>(states)) {
    case kAvx512:
        if (states >= narrowest_model(Kernel::kNarrowing, 8))
            return detail::run_avx512<Kernel>(args...);
        [[fallthrough]];
    case kAvx2:
        if (states >= narrowest_model(Kernel::kNarrowing, 4))
            return detail::run_avx2<Kernel>(args...);
        [[fallthrough]];
    case kGeneric: break;
    }
#else
    (void)states;
#endif
    return detail::run_generic<Kernel>(args...);
}

}  // namespace simd

#endif
