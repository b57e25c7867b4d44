// The expectation step in pieces, shared by BaumWelch and the multi-
// sequence fit: the scaled passes over a range of positions, and the sweep
// that forms gamma and every sum that a re-estimation needs.  Each piece
// can run over part of a sequence and be continued by the next call: the
// pieces of a sequence, taken in order, give the bits of the whole pass.
// Internal to the library.
#ifndef HMM_ESTEP_H
#define HMM_ESTEP_H

#include <stddef.h>
#include <stdint.h>

#include "hmm.h"

namespace estep {

constexpr int kMaxLanes = 8;  // the widest vector, in doubles

// Sums and scratch of one sweep, 0-based and row-major, laid out over one
// block of posterior_sums_doubles(N, M) doubles that the caller owns.
struct PosteriorSums {
    int N, M;
    double *numeratorA;    // [N][N]: sum over t = 1..T-1 of xi[t][i][j]
    double *denominatorA;  // [N]: sum of gamma[t][i] over t = 1..T-1
    double *numeratorB;    // [M][N]: sum of gamma[t][i] over the t with O[t] = k
    double *b_columns;     // [M][N]: B[j][k], a symbol's column of B as one row
    double *a_lanes;       // [N][kMaxLanes]: alpha[t+k][i] for the positions of a block,
                           // from a boundary of kMaxLanes doubles
    double *b_lanes;       // [N][kMaxLanes]: beta[t+k+1][j]
    double *bo_lanes;      // [N][kMaxLanes]: B[j][O[t+k+1]]
    double *bo_rows;       // [2][kMaxLanes][N]: the same values, one row per position,
                           // for a symbol outside 1..M, for two blocks of positions
    double *gamma_lanes;   // [N][kMaxLanes]: gamma of a block's positions, one per lane
    double *slices;        // [kMaxLanes][slice_stride(N)] for N <= kMaxStoredStates:
                           // the unnormalised slices of a block, one row per position
};

// Models of up to this many states keep a block's slices between their sums
// and their normalisation (at most 1 MiB); larger ones form them twice.
constexpr int kMaxStoredStates = 128;

// Doubles from one position's slice to the next: N * N, rounded up to whole
// vectors.
inline size_t slice_stride(int N) {
    size_t n2 = (size_t)N * (size_t)N;
    return (n2 + kMaxLanes - 1) / kMaxLanes * kMaxLanes;
}

// p rounded up to the start of a line of kMaxLanes doubles, so that no
// vector load from there on straddles two cache lines.
inline double *line_start(double *p) {
    uintptr_t line = sizeof(double) * kMaxLanes;
    return reinterpret_cast<double *>((reinterpret_cast<uintptr_t>(p) + line - 1) / line * line);
}

// Room that a caller may lend a pass for its copy of A (spare below):
// spare_doubles(N) doubles, anywhere; the pass takes N * N of them from a
// line_start.
inline size_t spare_doubles(int N) { return (size_t)N * (size_t)N + kMaxLanes - 1; }

// Rows t0+1..t1 of alpha and scale[t0+1..t1] of ForwardWithScale, from row
// t0 as an earlier call left it (t0 = 0: row 1 from pi).  *log_sum takes
// ln(scale[t]) for each, in ascending t; ForwardWithScale starts it at 0.0.
// Rows t0+1..t1 of alpha are overwritten, and may serve as working storage
// before they are; so may spare[0 .. spare_doubles(N)-1] when not null,
// which lets every row of the range read A from one copy.
void forward_rows(const HMM *phmm, const int *O, double **alpha, double *scale, int t0, int t1,
                  double *log_sum, double *spare = nullptr);

// Rows t1-1 down to t0 of beta of BackwardWithScale, from row t1 as an
// earlier call left it (t1 = T + 1: from row T, which is written first).
// scale[t0..t1-1] (scale[T] when t1 = T + 1) as forward_rows left it.
// Rows t0..t1-1 of beta are overwritten, and may serve as working storage
// before they are; so may spare, as for forward_rows.
void backward_rows(const HMM *phmm, int T, const int *O, double **beta, const double *scale,
                   int t0, int t1, double *spare = nullptr);

// Whether rows[1..count] of n doubles each (count = n when not given) lie
// one after the other in one block, as the working arrays of the programs
// do: then the passes keep their copies of A there in one run.
inline bool consecutive_rows(double *const *rows, int n, int count) {
    for (int j = 2; j <= count; j++)
        if (rows[j] != rows[1] + (ptrdiff_t)(j - 1) * n) return false;
    return true;
}
inline bool consecutive_rows(double *const *rows, int n) { return consecutive_rows(rows, n, n); }

// The passes of large models read A from a copy in panels, as wide as the
// widest block of a step (a narrower block reads part of one): panel p
// holds, for s = 1..N in turn, the entries value(s, k) for the `width` indices k from p * panel + 1 (width = panel,
// or what is left of 1..N for the last panel), one after the other.
template <class Value>
void fill_panels(double *data, int N, int panel, Value value) {
    for (int start = 0; start < N; start += panel) {
        int width = N - start < panel ? N - start : panel;
        for (int s = 1; s <= N; s++) {
            double *segment = data + (ptrdiff_t)start * N + (ptrdiff_t)(s - 1) * width;
            for (int c = 0; c < width; c++) segment[c] = value(s, start + 1 + c);
        }
    }
}

// Rows of N doubles that one panel of segments of `width` doubles takes
// when each row holds only whole segments, and that all the panels of
// `panel` take.
inline int segment_rows(int N, int width) {
    int per_row = N / width;
    return (N + per_row - 1) / per_row;
}
inline int panel_rows(int N, int panel) {
    int rows = 0;
    for (int start = 0; start < N; start += panel)
        rows += segment_rows(N, N - start < panel ? N - start : panel);
    return rows;
}

// Up to two runs of memory [start, start + bytes) that a caller reads
// next, for a kernel to ask of memory while it works on rows at hand.
struct Ahead {
    const void *start[2] = {nullptr, nullptr};
    size_t bytes[2] = {0, 0};
};

// ComputeGamma's rows 1..T, asking meanwhile for the runs of ahead
// (ComputeGamma itself asks for none).  gamma may be alpha itself: every
// entry of a row is read before its place is written.
void gamma_rows(int N, int T, double **alpha, double **beta, double **gamma,
                const Ahead &ahead);

size_t posterior_sums_doubles(int N, int M);
void place_posterior_sums(PosteriorSums *s, int N, int M, double *storage);

// From alpha and beta of the passes (scaled or not): gamma[1..T], and the
// sums of s overwritten.  A symbol outside 1..M counts in no numeratorB.
void posterior_sums(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
                    PosteriorSums *s);

// posterior_sums in pieces: clear the sums, then add positions t0..t1 of a
// sequence of length T (gamma rows t0..t1, and the transitions out of those
// below T) for consecutive ranges from 1 to T.  A range needs alpha and
// beta rows t0..t1, and beta row t1 + 1 when t1 < T.
void clear_posterior_sums(PosteriorSums *s);
void add_posterior_sums(HMM *phmm, int T, int *O, double **alpha, double **beta,
                        double **gamma, PosteriorSums *s, int t0, int t1);

}  // namespace estep

#endif
