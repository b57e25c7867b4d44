// Latency of the operations on the dependent chain of one position of the
// passes at few states: each line times a long chain in which every
// operation waits for the one before, so the time per operation is its
// latency.  A chain of integer additions (one cycle each on every x86-64
// processor since long ago) gives the clock, and every figure is printed
// in nanoseconds and in cycles of that clock.  Thirteen chains, a few
// seconds in all.
//
//     build/bench/probe_latency
#include <math.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace {

double seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

constexpr long kSteps = 20000000;

typedef double v2 __attribute__((vector_size(16)));
typedef double v4 __attribute__((vector_size(32)));
typedef double v8 __attribute__((vector_size(64)));

// One chain: `steps` operations, each on the result of the one before; the
// empty asm keeps the compiler from folding or splitting the chain.
#define CHAIN(name, type, reg, init, op)                                 \
    __attribute__((noinline)) double name(long steps) {                  \
        type x = init;                                                   \
        for (long s = 0; s < steps; s++) {                               \
            op;                                                          \
            __asm__ volatile("" : "+" reg(x));                           \
        }                                                                \
        return *(double *)&x;                                            \
    }
#define CHAIN_AT(isa, name, type, reg, init, op) \
    __attribute__((target(isa))) CHAIN(name, type, reg, init, op)

// Integer additions: the clock.  Eight to a turn of the loop, so that the
// loop's own branch does not set the pace.
__attribute__((noinline)) double integer_adds(long steps) {
    long x = 1;
    for (long s = 0; s < steps; s += 8)
        __asm__ volatile(
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
            : "+r"(x));
    return (double)x;
}

const double kOne = 1.0, kTiny = 1e-300, kNear = 1.0 + 1e-15;

CHAIN(scalar_add, double, "x", 1.0, x = x + kTiny)
CHAIN(scalar_mul, double, "x", 1.0, x = x * kNear)
CHAIN(scalar_div, double, "x", 1.0, x = x / kNear)
CHAIN(xmm_add, v2, "x", (v2{1.0, 1.0}), x = x + kTiny)
CHAIN(xmm_mul, v2, "x", (v2{1.0, 1.0}), x = x * kNear)
CHAIN(xmm_div, v2, "x", (v2{1.0, 1.0}), x = x / kNear)
// Lane 1 to every lane, as a row in registers feeds the next step.
CHAIN(xmm_broadcast_lane, v2, "x", (v2{1.0, 2.0}), x = __builtin_shufflevector(x, x, 1, 1))
CHAIN_AT("avx2", ymm_add, v4, "x", (v4{1, 1, 1, 1}), x = x + kTiny)
CHAIN_AT("avx2", ymm_mul, v4, "x", (v4{1, 1, 1, 1}), x = x * kNear)
CHAIN_AT("avx2", ymm_div, v4, "x", (v4{1, 1, 1, 1}), x = x / kNear)
// Lane 3 to every lane: a permute across the two 128-bit halves.
CHAIN_AT("avx2", ymm_broadcast_lane, v4, "x", (v4{1, 2, 3, 4}),
         x = __builtin_shufflevector(x, x, 3, 3, 3, 3))
// Lane 0 to every lane: the broadcast of a scalar.
CHAIN_AT("avx2", ymm_broadcast_first, v4, "x", (v4{1, 2, 3, 4}),
         x = __builtin_shufflevector(x, x, 0, 0, 0, 0))
// Lane 2 to lane 0: the extraction of a lane of the upper half.
CHAIN_AT("avx2", ymm_extract_upper, v4, "x", (v4{1, 2, 3, 4}),
         x = __builtin_shufflevector(x, x, 2, 1, 2, 3))
CHAIN_AT("avx512f", zmm_div, v8, "v", (v8{1, 1, 1, 1, 1, 1, 1, 1}), x = x / kNear)
CHAIN_AT("avx512f", zmm_broadcast_first, v8, "v", (v8{1, 2, 3, 4, 5, 6, 7, 8}),
         x = __builtin_shufflevector(x, x, 0, 0, 0, 0, 0, 0, 0, 0))
// The natural logarithm, as the forward pass takes it of every scale
// factor; its argument stays near 1.
CHAIN(scalar_log, double, "x", 1.0, x = log(x + 0.5) + 1.0)

// Eight independent streams of an operation instead of one chain: the time
// per operation is then the reciprocal of its throughput.
#define STREAMS(name, op)                                                \
    __attribute__((noinline)) double name(long steps) {                  \
        double x[8];                                                     \
        for (int k = 0; k < 8; k++) x[k] = 1.0 + k;                      \
        for (long s = 0; s < steps; s += 8) {                            \
            for (int k = 0; k < 8; k++) {                                \
                double y = x[k];                                         \
                op;                                                      \
                __asm__ volatile("" : "+x"(y));                          \
                x[k] = y;                                                \
            }                                                            \
        }                                                                \
        return x[0] + x[7];                                              \
    }
STREAMS(scalar_div_streams, y = y / kNear)
STREAMS(scalar_log_streams, y = log(y + 0.5) + 1.0)

// A double stored and loaded back at once, as a row of a recursion that
// does not stay in registers.
__attribute__((noinline)) double store_load(long steps) {
    volatile double slot = 1.0;
    double x = 1.0;
    for (long s = 0; s < steps; s++) {
        slot = x;
        x = slot;
    }
    return x;
}

enum Needs { kBaseline, kNeedsAvx2, kNeedsAvx512 };

struct Probe {
    const char *name;
    double (*run)(long);
    Needs needs = kBaseline;
};

const Probe kProbes[] = {
    {"integer add", integer_adds},
    {"scalar add", scalar_add},
    {"scalar multiply", scalar_mul},
    {"scalar divide", scalar_div},
    {"sse2 add", xmm_add},
    {"sse2 multiply", xmm_mul},
    {"sse2 divide", xmm_div},
    {"sse2 lane 1 to all", xmm_broadcast_lane},
    {"avx2 add", ymm_add, kNeedsAvx2},
    {"avx2 multiply", ymm_mul, kNeedsAvx2},
    {"avx2 divide", ymm_div, kNeedsAvx2},
    {"avx2 lane 3 to all", ymm_broadcast_lane, kNeedsAvx2},
    {"avx2 lane 0 to all", ymm_broadcast_first, kNeedsAvx2},
    {"avx2 lane 2 to lane 0", ymm_extract_upper, kNeedsAvx2},
    {"avx512 divide", zmm_div, kNeedsAvx512},
    {"avx512 lane 0 to all", zmm_broadcast_first, kNeedsAvx512},
    {"log", scalar_log},
    {"scalar divide, streams", scalar_div_streams},
    {"log, streams", scalar_log_streams},
    {"store and load", store_load},
};

// The median of five runs, in nanoseconds per operation.
double ns_per_step(const Probe &p) {
    std::vector<double> ns;
    volatile double sink = 0;
    for (int r = 0; r < 5; r++) {
        double start = seconds();
        sink = sink + p.run(kSteps);
        ns.push_back(1e9 * (seconds() - start) / kSteps);
    }
    std::sort(ns.begin(), ns.end());
    return ns[2];
}

}  // namespace

int main() {
    bool avx2 = __builtin_cpu_supports("avx2"), avx512 = __builtin_cpu_supports("avx512f");
    double cycle = ns_per_step(kProbes[0]);
    printf("clock %.2f GHz (a dependent integer add a cycle)\n", 1.0 / cycle);
    printf("%-22s %8s %8s\n", "operation", "ns", "cycles");
    for (const Probe &p : kProbes) {
        if ((p.needs == kNeedsAvx2 && !avx2) || (p.needs == kNeedsAvx512 && !avx512)) continue;
        double ns = ns_per_step(p);
        printf("%-22s %8.3f %8.2f\n", p.name, ns, ns / cycle);
    }
    return 0;
}
