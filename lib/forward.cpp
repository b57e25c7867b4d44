// Forward passes, scaled and unscaled.
//
// One step computes row t+1 of alpha from row t:
//     alpha[t+1][j] = (sum over i ascending of alpha[t][i] * A[i][j]) * B[j][O[t+1]]
// The sums for different j are independent, so a vector holds W adjacent
// columns j, each lane adding its own terms in ascending i from 0.0.  A
// block of K such vectors is kept in registers at once so that the adds of
// one column, which must stay in sequence, do not leave the adder idle.
// The scale factor is a single chain over j ascending; it is fed a block at
// a time while the next block is being summed.  A large model's A is read
// from a copy in panels, one per block of columns, kept in the rows of alpha
// that the pass writes last.
#include <math.h>
#include <stddef.h>

#include "estep.h"
#include "hmm.h"
#include "simd.h"

namespace {

template <int W>
using Vd = typename simd::Vec<W>::type;

// The emission factors B[j][O[t+1]] of W adjacent states: one column of B,
// whose rows are separate blocks.
template <int W>
HMM_INLINE Vd<W> emission_column(double *const *B, int j, int o) {
    Vd<W> b;
    for (int l = 0; l < W; l++) b[l] = B[j + l][o];
    return b;
}

// A as row pointers; columns(j).row(i) is A[i] + j.
struct RowsOfA {
    double *const *A;
    struct Columns {
        double *const *A;
        int j;
        HMM_INLINE const double *row(int i) const { return A[i] + j; }
    };
    HMM_INLINE Columns columns(int j) const { return {A, j}; }
};

// A in panels of `panel` columns (the last one narrower), each panel its
// rows 1..N one after the other: the columns that a block of a step reads
// lie in one contiguous run, which the processor streams in faster than
// the same columns scattered over N rows of A.
struct PanelsOfA {
    const double *data;
    int N, panel;
    struct Columns {
        const double *first;
        int width;
        HMM_INLINE const double *row(int i) const { return first + (ptrdiff_t)(i - 1) * width; }
    };
    HMM_INLINE Columns columns(int j) const {
        int start = (j - 1) / panel * panel, width = N - start < panel ? N - start : panel;
        return {data + (ptrdiff_t)start * N + (j - 1 - start), width};
    }
};

// Panels as wide as the widest block of a step.
// The panels of PanelsOfA over rows of N doubles that are blocks of their
// own, each row holding as many whole segments as fit: the full panels take
// `panel_rows` rows each from rows[1] on, and every row is read from end
// to end.
struct RowPanelsOfA {
    double *const *rows;
    int N, panel, panel_rows;
    struct Columns {
        double *const *rows;
        int first_row, per_row, width, offset;
        HMM_INLINE const double *row(int i) const {
            return rows[first_row + (i - 1) / per_row] + 1 +
                   (ptrdiff_t)((i - 1) % per_row) * width + offset;
        }
    };
    HMM_INLINE Columns columns(int j) const {
        int p = (j - 1) / panel, start = p * panel;
        int width = N - start < panel ? N - start : panel;
        return {rows, 1 + p * panel_rows, N / width, width, j - 1 - start};
    }
};

template <int W>
constexpr int kPanel = 8 * W;

// The smallest model whose panels go into rows that are blocks of their
// own: at 64 states the index arithmetic of such panels costs more than
// their layout gains.
constexpr int kMinRowPanelStates = 128;

// The smallest model whose A is read in panels: a smaller A (under 32 KiB)
// stays in the first-level cache from one position to the next, and the
// copy gains nothing.
constexpr int kMinPanelStates = 64;

// Columns j .. j+K*W-1 of row t+1 from row `prev`, stored unnormalised into
// `next`; with kScaled their values are added to *scale in ascending j.
template <int W, int K, bool kScaled, typename ViewOfA>
HMM_INLINE void forward_block(int N, const double *prev, ViewOfA A, double *const *B,
                              int o, int j, double *next, double *scale) {
    Vd<W> acc[K];
    for (int k = 0; k < K; k++) acc[k] = simd::broadcast<W>(0.0);
    auto columns = A.columns(j);
    for (int i = 1; i <= N; i++) {
        Vd<W> a = simd::broadcast_load<W>(&prev[i]);
        const double *row = columns.row(i);
        for (int k = 0; k < K; k++) acc[k] = acc[k] + a * simd::load<W>(row + k * W);
    }
    for (int k = 0; k < K; k++) {
        Vd<W> v = acc[k] * emission_column<W>(B, j + k * W, o);
        simd::store<W>(next + j + k * W, v);
        if constexpr (kScaled)
            for (int l = 0; l < W; l++) *scale = *scale + v[l];
    }
}

// The last fewer-than-2W columns from j on, in vectors of W, W/2, ..., 1.
template <int W, bool kScaled, typename ViewOfA>
HMM_INLINE void forward_tail(int N, const double *prev, ViewOfA A, double *const *B,
                             int o, int j, double *next, double *scale) {
    if (j + W - 1 <= N) {
        forward_block<W, 1, kScaled>(N, prev, A, B, o, j, next, scale);
        j += W;
    }
    if constexpr (W > 1) forward_tail<W / 2, kScaled>(N, prev, A, B, o, j, next, scale);
}

// Row t+1 (columns 1..N) from row t; returns the sum of the stored values
// when kScaled.
template <int W, bool kScaled, typename ViewOfA>
HMM_INLINE double forward_step(int N, const double *prev, ViewOfA A, double *const *B,
                               int o, double *next) {
    double scale = 0.0;
    int j = 1;
    for (; j + 8 * W - 1 <= N; j += 8 * W)
        forward_block<W, 8, kScaled>(N, prev, A, B, o, j, next, &scale);
    if (j + 4 * W - 1 <= N) {
        forward_block<W, 4, kScaled>(N, prev, A, B, o, j, next, &scale);
        j += 4 * W;
    }
    if (j + 2 * W - 1 <= N) {
        forward_block<W, 2, kScaled>(N, prev, A, B, o, j, next, &scale);
        j += 2 * W;
    }
    forward_tail<W, kScaled>(N, prev, A, B, o, j, next, &scale);
    return scale;
}

// row[1..N] = row[1..N] / divisor, one division per entry.
template <int W>
HMM_INLINE void divide_row(int N, double *row, double divisor) {
    int j = 1;
    Vd<W> d = simd::broadcast<W>(divisor);
    for (; j + W - 1 <= N; j += W) simd::store<W>(row + j, simd::load<W>(row + j) / d);
    for (; j <= N; j++) row[j] = row[j] / divisor;
}

// Rows t+1..t1 from row t.
template <int W, bool kScaled, typename ViewOfA>
HMM_INLINE void forward_steps(ViewOfA A, int N, double *const *B, const int *O, double **alpha,
                              double *scale, int t, int t1, double *logs) {
    for (; t < t1; t++) {
        double s = forward_step<W, kScaled>(N, alpha[t], A, B, O[t + 1], alpha[t + 1]);
        if constexpr (kScaled) {
            scale[t + 1] = s;
            divide_row<W>(N, alpha[t + 1], s);
            *logs = *logs + log(s);
        }
    }
}

// Row 1 from pi; with kScaled divided by its sum, which goes to scale[1]
// and its logarithm to *logs.
template <int W, bool kScaled>
HMM_INLINE void first_row(int N, const double *pi, double *const *B, int o, double *row,
                          double *scale, double *logs) {
    double first = 0.0;
    for (int i = 1; i <= N; i++) {
        row[i] = pi[i] * B[i][o];
        if constexpr (kScaled) first = first + row[i];
    }
    if constexpr (kScaled) {
        scale[1] = first;
        divide_row<W>(N, row, first);
        *logs = *logs + log(first);
    }
}

// Rows t0+1..t1 from row t0 as the pass left it, or from pi when t0 = 0.
// With kScaled each row is divided by its sum, which goes to scale[t], and
// *log_sum takes ln(scale[t]) in ascending t.
template <bool kScaled>
struct ForwardRows {
    static constexpr simd::Narrowing kNarrowing = simd::kBelowTwoVectors;
    static constexpr simd::Family kFamily = simd::kForwardFamily;

    template <int W>
    static HMM_INLINE void run(const HMM *phmm, const int *O, double **alpha, double *scale,
                               int t0, int t1, double *log_sum) {
        int N = phmm->N;
        double *const *A = phmm->A, *const *B = phmm->B;
        const double *pi = phmm->pi;
        // The logarithms of the scale factors are taken as the factors
        // appear: off the chain from one row to the next, they overlap with
        // it instead of forming a second pass at the end.
        double logs = kScaled ? *log_sum : 0.0;
        int t = t0;
        if (t == 0) {
            first_row<W, kScaled>(N, pi, B, O[1], alpha[1], scale, &logs);
            t = 1;
        }
        // Rows t1-N+1..t1, written last, hold A in panels while the rows
        // before them are formed, when they are one block and at least as
        // many rows come before them.
        // In one block they take the panels one after the other; as blocks
        // of their own, spread over whole rows.
        constexpr int P = kPanel<W>;
        int rows = N >= kMinRowPanelStates ? estep::panel_rows(N, P) : 0;
        if (N >= kMinPanelStates && t1 - t >= 2 * N &&
            estep::consecutive_rows(alpha + t1 - N, N)) {
            double *copy = alpha[t1 - N + 1] + 1;
            estep::fill_panels(copy, N, P, [&](int i, int j) { return A[i][j]; });
            forward_steps<W, kScaled>(PanelsOfA{copy, N, P}, N, B, O, alpha, scale, t, t1 - N,
                                      &logs);
            t = t1 - N;
        } else if (rows && t1 - t >= 2 * rows) {
            RowPanelsOfA panels{alpha + t1 - rows, N, P, estep::segment_rows(N, P)};
            for (int start = 0; start < N; start += P) {
                auto columns = panels.columns(start + 1);
                for (int i = 1; i <= N; i++) {
                    double *segment = const_cast<double *>(columns.row(i));
                    for (int c = 0; c < columns.width; c++) segment[c] = A[i][start + 1 + c];
                }
            }
            forward_steps<W, kScaled>(panels, N, B, O, alpha, scale, t, t1 - rows, &logs);
            t = t1 - rows;
        }
        forward_steps<W, kScaled>(RowsOfA{A}, N, B, O, alpha, scale, t, t1, &logs);
        if constexpr (kScaled) *log_sum = logs;
    }
};

// ---------------------------------------------------------------------------
// Small models: the row in registers.
//
// Up to simd::kMaxRowInRegisters states, a row of alpha is a few vectors that the
// next step takes its factors from by lane shuffles, instead of storing the
// row and loading it back (a store-to-load round trip on the chain from one
// position to the next).  The row is still stored, as the pass's output.
// A's rows are copied once into whole vectors, their last one padded with
// zeros; padding lanes are computed and never stored, summed or broadcast.
// The logarithm is a library call, which takes every vector register, so
// the positions go in batches with the row in registers, and after each
// batch come the logarithms of the batch before it: factors known long
// ago, whose calls overlap with the batch that follows.  The batches are
// short so that a batch and the calls after it fit in the processor's
// window of instructions in flight.

constexpr int kLogBatch = 4;

// Row vector r of x[1..N], lanes beyond N zero.
template <int L, int N>
HMM_INLINE Vd<L> row_vector(const double *x, int r) {
    return simd::load_first<L>(x + 1 + r * L, N - r * L < L ? N - r * L : L);
}

// The row vectors to x[1..N].
template <int L, int N>
HMM_INLINE void store_row(double *x, const Vd<L> (&row)[(N + L - 1) / L]) {
#pragma GCC unroll 8
    for (int r = 0; r * L < N; r++)
        simd::store_first<L>(x + 1 + r * L, row[r], N - r * L < L ? N - r * L : L);
}

// acc += x_i * A[i][.] for i ascending, x_i taken from lane i of the row.
template <int L, int N, int i = 0>
HMM_INLINE void add_row_terms(Vd<L> (&acc)[(N + L - 1) / L], const Vd<L> (&row)[(N + L - 1) / L],
                              const Vd<L> (&a)[N][(N + L - 1) / L]) {
    if constexpr (i < N) {
        constexpr int R = (N + L - 1) / L;
        Vd<L> x = simd::broadcast_lane<i % L, L>(row[i / L]);
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) acc[r] = acc[r] + x * a[i][r];
        add_row_terms<L, N, i + 1>(acc, row, a);
    }
}

template <int L, int N, bool kScaled>
HMM_INLINE void forward_in_registers(double *const *A, double *const *B, const int *O,
                                     double **alpha, double *scale, int t, int t1,
                                     double *logs) {
    constexpr int R = (N + L - 1) / L;
    Vd<L> a[N][R], row[R];
    for (int i = 0; i < N; i++)
        for (int r = 0; r < R; r++) a[i][r] = row_vector<L, N>(A[i + 1], r);
    for (int r = 0; r < R; r++) row[r] = row_vector<L, N>(alpha[t], r);
    // scale[pending + 1 .. t] still wait for their logarithms.
    int pending = t;
    while (t < t1) {
        int first = t, stop = t1 - t > kLogBatch ? t + kLogBatch : t1;
        for (; t < stop; t++) {
            int o = O[t + 1];
            Vd<L> acc[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; r++) acc[r] = simd::broadcast<L>(0.0);
            add_row_terms<L, N>(acc, row, a);
            double s = 0.0;
#pragma GCC unroll 8
            for (int r = 0; r < R; r++) {
                Vd<L> b = simd::broadcast<L>(0.0);
                for (int l = 0; l < L && r * L + l < N; l++) b[l] = B[1 + r * L + l][o];
                acc[r] = acc[r] * b;
                if constexpr (kScaled)
                    for (int l = 0; l < L && r * L + l < N; l++) s = s + acc[r][l];
            }
            if constexpr (kScaled) {
                Vd<L> d = simd::broadcast<L>(s);
#pragma GCC unroll 8
                for (int r = 0; r < R; r++) acc[r] = acc[r] / d;
                scale[t + 1] = s;
            }
#pragma GCC unroll 8
            for (int r = 0; r < R; r++) row[r] = acc[r];
            store_row<L, N>(alpha[t + 1], row);
        }
        if constexpr (kScaled)
            for (; pending < first; pending++) *logs = *logs + log(scale[pending + 1]);
    }
    if constexpr (kScaled)
        for (; pending < t1; pending++) *logs = *logs + log(scale[pending + 1]);
}

template <bool kScaled>
struct ForwardRegisterRows {
    static constexpr simd::Narrowing kNarrowing = simd::kRowInRegisters;
    static constexpr simd::Family kFamily = simd::kForwardFamily;

    template <int W>
    static HMM_INLINE void run(const HMM *phmm, const int *O, double **alpha, double *scale,
                               int t0, int t1, double *log_sum) {
        int N = phmm->N;
        double *const *A = phmm->A, *const *B = phmm->B;
        double logs = kScaled ? *log_sum : 0.0;
        int t = t0;
        if (t == 0) {
            first_row<W, kScaled>(N, phmm->pi, B, O[1], alpha[1], scale, &logs);
            t = 1;
        }
        if (t < t1)
            simd::with_states<simd::kMaxRowInRegisters>(N, [&](auto n) {
                constexpr int L = simd::row_lanes(W, n.value);
                forward_in_registers<L, n.value, kScaled>(A, B, O, alpha, scale, t, t1, &logs);
            });
        if constexpr (kScaled) *log_sum = logs;
    }
};

template <bool kScaled>
void forward_pass(const HMM *phmm, const int *O, double **alpha, double *scale, int t0, int t1,
                  double *log_sum) {
    if (phmm->N >= 1 && phmm->N <= simd::kMaxRowInRegisters)
        simd::dispatch<ForwardRegisterRows<kScaled>>(phmm->N, phmm, O, alpha, scale, t0, t1,
                                                     log_sum);
    else
        simd::dispatch<ForwardRows<kScaled>>(phmm->N, phmm, O, alpha, scale, t0, t1, log_sum);
}

}  // namespace

namespace estep {

void forward_rows(const HMM *phmm, const int *O, double **alpha, double *scale, int t0, int t1,
                  double *log_sum) {
    forward_pass<true>(phmm, O, alpha, scale, t0, t1, log_sum);
}

}  // namespace estep

extern "C" {

void ForwardWithScale(HMM *phmm, int T, int *O, double **alpha, double *scale,
                      double *pprob) {
    double log_sum = 0.0;
    estep::forward_rows(phmm, O, alpha, scale, 0, T, &log_sum);
    *pprob = log_sum;
}

void Forward(HMM *phmm, int T, int *O, double **alpha, double *pprob) {
    forward_pass<false>(phmm, O, alpha, nullptr, 0, T, nullptr);
    *pprob = 0.0;
    for (int i = 1; i <= phmm->N; i++) *pprob = *pprob + alpha[T][i];
}

}  // extern "C"
