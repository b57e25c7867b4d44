// The instruction set in use, asked of the processor on every call.
#include "simd.h"

namespace simd {

namespace {

// The highest instruction set a test or benchmark has allowed; constant-
// initialised, so that no code runs before main.
int requested_isa = -1;

}  // namespace

Isa best_supported_isa() {
#ifdef HMM_SIMD_GENERIC_ONLY
    return kGeneric;
#else
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return kAvx512;
    if (__builtin_cpu_supports("avx2")) return kAvx2;
    return kGeneric;
#endif
}

Isa active_isa() {
    Isa best = best_supported_isa();
    if (requested_isa >= 0 && requested_isa < best) return (Isa)requested_isa;
    return best;
}

Isa use_isa(Isa isa) {
    requested_isa = isa;
    return active_isa();
}

void reset_isa() { requested_isa = -1; }

const char *isa_name(Isa isa) {
    switch (isa) {
    case kGeneric: return "generic";
    case kAvx2: return "avx2";
    case kAvx512: return "avx512";
    }
    return "unknown";
}

}  // namespace simd
