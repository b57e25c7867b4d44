// Peak rate of this machine for independent streams of double multiplies,
// adds, multiplies and adds together (never fused), and divisions, at each
// vector width the processor runs: SSE2 (2 lanes), AVX2 (4) and AVX-512 (8).
// Each stream keeps many accumulators so that the latency of one operation
// is hidden behind the others, and runs long enough to time reliably.
#include <stdio.h>
#include <time.h>

#include <initializer_list>

namespace {

// Independent accumulators per kind of operation: enough to keep every
// pipe busy through the latency, few enough to stay in 16 vector registers.
// Multiplies and adds together take half as many of each.
constexpr int kStreams = 12;

double seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

enum Kind { Multiply, Add, MultiplyAndAdd, Divide };
const char *const kKindName[] = {"multiply", "add", "multiply+add", "divide"};

// `rounds` rounds over all accumulators; returns a value that depends on
// every one of them so that nothing is optimised away.  The factors stay
// close to 1 so that no value overflows or becomes subnormal.
template <typename V, Kind kind>
__attribute__((always_inline)) inline double run_streams(long rounds) {
    constexpr int lanes = sizeof(V) / sizeof(double);
    constexpr int streams = kind == MultiplyAndAdd ? kStreams / 2 : kStreams;
    V acc[streams], sum[streams];
    V grow, step;
    for (int l = 0; l < lanes; l++) {
        grow[l] = 1.0 + 1e-12 * (l + 1);
        step[l] = 1e-9 * (l + 1);
    }
    for (int k = 0; k < streams; k++) {
        acc[k] = grow + 0.5 * k;
        sum[k] = step * k;
    }
    for (long r = 0; r < rounds; r++) {
#pragma GCC unroll 16
        for (int k = 0; k < streams; k++) {
            if constexpr (kind == Multiply || kind == MultiplyAndAdd) acc[k] = acc[k] * grow;
            if constexpr (kind == Add || kind == MultiplyAndAdd) sum[k] = sum[k] + step;
            if constexpr (kind == Divide) acc[k] = acc[k] / grow;
        }
    }
    double total = 0;
    for (int k = 0; k < streams; k++)
        for (int l = 0; l < lanes; l++) total += acc[k][l] + sum[k][l];
    return total;
}

template <typename V>
__attribute__((always_inline)) inline double run_kind(Kind kind, long rounds) {
    switch (kind) {
    case Multiply: return run_streams<V, Multiply>(rounds);
    case Add: return run_streams<V, Add>(rounds);
    case MultiplyAndAdd: return run_streams<V, MultiplyAndAdd>(rounds);
    case Divide: return run_streams<V, Divide>(rounds);
    }
    return 0;
}

typedef double v2 __attribute__((vector_size(16)));
typedef double v4 __attribute__((vector_size(32)));
typedef double v8 __attribute__((vector_size(64)));

__attribute__((noinline)) double run_sse2(Kind kind, long rounds) { return run_kind<v2>(kind, rounds); }
__attribute__((noinline, target("avx2"))) double run_avx2(Kind kind, long rounds) {
    return run_kind<v4>(kind, rounds);
}
__attribute__((noinline, target("avx512f"))) double run_avx512(Kind kind, long rounds) {
    return run_kind<v8>(kind, rounds);
}

struct Width {
    const char *name;
    int lanes;
    double (*run)(Kind, long);
    bool present;
};

// GFLOP/s of one kind at one width: rounds grow until a run takes 0.2 s,
// and the best of three such runs counts.
double rate(const Width &w, Kind kind) {
    long rounds = 1 << 16;
    double elapsed;
    for (;;) {
        double start = seconds();
        volatile double sink = w.run(kind, rounds);
        (void)sink;
        elapsed = seconds() - start;
        if (elapsed > 0.2) break;
        rounds *= 2;
    }
    double best = elapsed;
    for (int repeat = 0; repeat < 2; repeat++) {
        double start = seconds();
        volatile double sink = w.run(kind, rounds);
        (void)sink;
        double t = seconds() - start;
        if (t < best) best = t;
    }
    return (double)rounds * kStreams * w.lanes / best * 1e-9;
}

}  // namespace

int main() {
    __builtin_cpu_init();
    const Width widths[] = {
        {"sse2", 2, run_sse2, true},
        {"avx2", 4, run_avx2, (bool)__builtin_cpu_supports("avx2")},
        {"avx512", 8, run_avx512, (bool)__builtin_cpu_supports("avx512f")},
    };
    // One line per width and kind: "<width> <kind> <GFLOP/s>".
    for (const Width &w : widths) {
        if (!w.present) {
            printf("%s not present\n", w.name);
            continue;
        }
        for (Kind kind : {Multiply, Add, MultiplyAndAdd, Divide})
            printf("%s %s %.2f\n", w.name, kKindName[kind], rate(w, kind));
        fflush(stdout);
    }
    return 0;
}
