// Vector types and run-time choice of instruction set for the kernels.
//
// A kernel is written once as an always-inline template over the vector
// width W (doubles per vector) and instantiated in functions compiled for
// each instruction set: W = 2 for the x86-64 baseline (SSE2), W = 4 under
// AVX2 and W = 8 under AVX-512.  Every lane performs exactly the scalar
// operations of one output element, in the same order, so all paths give
// the same bits; FMA is never enabled, and -ffp-contract=off keeps the
// compiler from fusing.
#ifndef HMM_SIMD_H
#define HMM_SIMD_H

#include <string.h>

#define HMM_TARGET_AVX2 __attribute__((target("avx2")))
#define HMM_TARGET_AVX512 __attribute__((target("avx512f")))
#define HMM_INLINE inline __attribute__((always_inline))

namespace simd {

template <int W>
struct Vec {
    typedef double type __attribute__((vector_size(8 * W)));
    typedef long long mask __attribute__((vector_size(8 * W)));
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

template <int W>
HMM_INLINE typename Vec<W>::type broadcast(double x) {
    typename Vec<W>::type v;
    for (int k = 0; k < W; k++) v[k] = x;
    return v;
}

enum Isa { kGeneric = 0, kAvx2 = 1, kAvx512 = 2 };

inline Isa best_supported_isa() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return kAvx512;
    if (__builtin_cpu_supports("avx2")) return kAvx2;
    return kGeneric;
}

// The instruction set the kernels use: the best the processor has, unless a
// test or benchmark has asked for a lower one.  Asked afresh on every call
// (a few loads once the C library has identified the processor), so that no
// guarded static pulls the C++ run time into programs and C callers.
inline int requested_isa = -1;

inline Isa active_isa() {
    Isa best = best_supported_isa();
    if (requested_isa >= 0 && requested_isa < best) return (Isa)requested_isa;
    return best;
}

// For tests and benchmarks: run the kernels with at most `isa`; returns the
// instruction set that will actually be used.
inline Isa use_isa(Isa isa) {
    requested_isa = isa;
    return active_isa();
}

// Calls the instantiation of a kernel for the active instruction set.
#define HMM_DISPATCH(generic_fn, avx2_fn, avx512_fn, ...)   \
    do {                                                    \
        switch (simd::active_isa()) {                       \
        case simd::kAvx512: avx512_fn(__VA_ARGS__); break;  \
        case simd::kAvx2: avx2_fn(__VA_ARGS__); break;      \
        default: generic_fn(__VA_ARGS__); break;            \
        }                                                   \
    } while (0)

}  // namespace simd

// Transposition of a W x W block held in W vectors, for kernels that need
// columns of a row-pointer matrix: after transpose(v), v[c][r] is what
// v[r][c] was.  Done in log2(W) stages; stage h interleaves blocks of h
// lanes of vectors m and m + h (for every m with bit h clear), so the
// compiler sees fixed two-vector shuffles it can map to unpack/permute
// instructions.  No arithmetic, so no rounding.
#include <utility>

namespace simd {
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

}  // namespace simd

// Broadcast of *p, read by a load of its own 8 bytes.  Left to itself the
// compiler merges the reads of neighbouring elements into one wider load
// and shuffles; when those elements were stored moments before by two
// different vector stores (the previous row of a recursion), that load
// straddles both stores, cannot be forwarded from them and waits until
// they reach the cache.  The empty asm pins the value in a register.
namespace simd {

template <int W>
HMM_INLINE typename Vec<W>::type broadcast_load(const double *p) {
    double x = *p;
    __asm__("" : "+x"(x));
    return broadcast<W>(x);
}

}  // namespace simd

#endif
