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

// The instruction set the kernels use: the best the processor has, found
// once, unless a test or benchmark has asked for a lower one.
inline int requested_isa = -1;

inline Isa active_isa() {
    static const Isa best = best_supported_isa();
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

#endif
