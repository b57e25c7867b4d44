// The instruction set in use: the processor's, the cap of HMMPOST_ISA, and
// the measured choice between AVX-512 and AVX2 per kernel family.
#include "simd.h"

#include <stdlib.h>
#include <string.h>

#ifndef HMM_SIMD_GENERIC_ONLY
#include <cpuid.h>
#endif

#include "hmmpost.h"

namespace simd {

namespace {

// The set a test or benchmark has forced; constant-initialised, so that no
// code runs before main.
int requested_isa = -1;

// The cap that HMMPOST_ISA names: the best set when it is unset or empty,
// kGeneric (and *valid false) when it names no set.  Read on every call, so
// that a caller that changes its environment is heard.
Isa environment_cap(bool *valid) {
    *valid = true;
    const char *value = getenv("HMMPOST_ISA");
    if (value == nullptr || value[0] == '\0') return kAvx512;
    for (int isa = kGeneric; isa <= kAvx512; isa++)
        if (strcmp(value, isa_name((Isa)isa)) == 0) return (Isa)isa;
    *valid = false;
    return kGeneric;
}

#ifndef HMM_SIMD_GENERIC_ONLY

// Processor families whose choice differs, from the vendor and the family
// number of cpuid leaf 1.
enum Processor {
    kUnknownProcessor,
    kSplitAvx512,  // AMD family 25: every 512-bit operation runs as two halves
    kFullAvx512,   // AMD family 26 and any other processor with AVX-512
};

Processor identify_processor() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return kFullAvx512;
    // "AuthenticAMD" in ebx, edx, ecx.
    bool amd = ebx == 0x68747541u && edx == 0x69746e65u && ecx == 0x444d4163u;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return kFullAvx512;
    unsigned family = (eax >> 8) & 0xf;
    if (family == 0xf) family += (eax >> 20) & 0xff;
    return amd && family == 25 ? kSplitAvx512 : kFullAvx512;
}

// Read once: cpuid may trap to a hypervisor, which costs microseconds a
// call.  The value is the same whichever thread stores it first.
int known_processor = kUnknownProcessor;

Processor processor() {
    int p = __atomic_load_n(&known_processor, __ATOMIC_RELAXED);
    if (p == kUnknownProcessor) {
        p = identify_processor();
        __atomic_store_n(&known_processor, p, __ATOMIC_RELAXED);
    }
    return (Processor)p;
}

#endif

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

Isa active_isa(bool *valid) {
    Isa best = best_supported_isa();
    bool ok = true;
    Isa cap = requested_isa >= 0 ? (Isa)requested_isa : environment_cap(&ok);
    if (valid) *valid = ok;
    return cap < best ? cap : best;
}

Isa use_isa(Isa isa) {
    requested_isa = isa;
    return active_isa();
}

void reset_isa() { requested_isa = -1; }

bool isa_forced() { return requested_isa >= 0; }

// Where AVX-512 runs on processors with full-width 512-bit units: from
// the fewest states, per kernel family, at which it was measured at least
// as fast as AVX2 on AMD family 26 in paired runs of probe_isa
// (bench/README.md).  Below them a row fills too few wide vectors to hide
// their longer shuffles and lane extractions.
struct Avx512From {
    Family family;
    int fewest_states;
};
const Avx512From kFullWidthAvx512[] = {
    {kForwardFamily, 32},
    {kBackwardFamily, 8},
    {kPosteriorFamily, 8},
    {kGammaFamily, 48},
    {kOtherFamily, 0},
};

bool avx512_pays(Family family, int states) {
#ifndef HMM_SIMD_GENERIC_ONLY
    if (processor() == kSplitAvx512) return false;
#endif
    for (const Avx512From &r : kFullWidthAvx512)
        if (r.family == family) return states >= r.fewest_states;
    return true;
}

const char *isa_name(Isa isa) {
    switch (isa) {
    case kGeneric: return "generic";
    case kAvx2: return "avx2";
    case kAvx512: return "avx512";
    }
    return "unknown";
}

}  // namespace simd

extern "C" int HMMInstructionSet(const char **name) {
    bool valid;
    simd::Isa isa = simd::active_isa(&valid);
    if (name) *name = simd::isa_name(isa);
    return valid ? HMM_OK : HMM_ERR_ARG;
}
