// Backward passes, scaled and unscaled.
//
// One step computes row t of beta from row t+1:
//     beta[t][i] = (sum over j ascending of (A[i][j] * B[j][O[t+1]]) * beta[t+1][j]) / scale[t]
// The sums for different i are independent, so a vector holds W adjacent
// rows i, each lane adding its own terms in ascending j from 0.0.  Lane i
// needs A[i][j], a column of A, while A is stored by rows.  The columns are
// the same at every position, so the pass copies A transposed once and then
// loads columns directly: onto its own stack for models small enough that
// the copy stays well inside the library's stack budget, otherwise into
// the rows of beta that it writes last (in panels, one per block of rows,
// when those rows lie in one block).  Where no copy fits (the last rows,
// or a sequence too short to hold one), it loads W x W tiles of A row by
// row and transposes them in registers at every position.  K row vectors
// are summed together so that their independent add chains keep the adder
// busy.
#include <stddef.h>

#include <type_traits>

#include "estep.h"
#include "hmm.h"
#include "simd.h"

namespace {

template <int W>
using Vd = typename simd::Vec<W>::type;

// The largest model whose transposed A is copied onto the stack: 38 x 38
// doubles are 11.3 KiB, which leaves room for the widest instantiation's
// own frame (its spills take 2.4 KiB) and its callers within the 16 KiB
// that a library routine may use.
constexpr int kMaxStackCopyStates = 38;

// A as row pointers: columns come from W x W tiles transposed in registers.
struct RowsOfA {
    double *const *A;
    static constexpr int kMaxBlock = 4;  // vectors summed together: each needs W tile registers
};

// A transposed into one dense block: column j of A (rows 1..N) starts at
// data + (j - 1) * N.
struct DenseColumnsOfA {
    const double *data;
    int N;
    static constexpr int kMaxBlock = 8;
    // at(j, i0)[k] = A[i0 + k][j], here and in the views below.
    HMM_INLINE const double *at(int j, int i0) const {
        return data + (ptrdiff_t)(j - 1) * N + (i0 - 1);
    }
};

// A transposed in panels of `panel` rows of A (the last one narrower), each
// panel its columns 1..N one after the other: the entries that a block of a
// step reads lie in one contiguous run, which the processor streams in
// faster than the same entries taken from N columns N doubles apart.
struct PanelsOfA {
    const double *data;
    int N, panel;
    static constexpr int kMaxBlock = 8;
    // For the rows of i0's panel.
    HMM_INLINE const double *at(int j, int i0) const {
        int start = (i0 - 1) / panel * panel, width = N - start < panel ? N - start : panel;
        return data + (ptrdiff_t)start * N + (ptrdiff_t)(j - 1) * width + (i0 - 1 - start);
    }
};

// Panels as wide as the widest block of a step.
template <int W>
constexpr int kPanel = 8 * W;

// The panels of PanelsOfA over rows of N doubles that are blocks of their
// own, each row holding as many whole segments as fit: the full panels take
// `panel_rows` rows each from rows[1] on, and every row is read from end
// to end.
struct RowPanelsOfA {
    double *const *rows;
    int N, panel, panel_rows;
    static constexpr int kMaxBlock = 8;
    HMM_INLINE const double *at(int j, int i0) const {
        int p = (i0 - 1) / panel, start = p * panel;
        int width = N - start < panel ? N - start : panel, per_row = N / width;
        int row = 1 + p * panel_rows + (j - 1) / per_row;
        return rows[row] + 1 + (ptrdiff_t)((j - 1) % per_row) * width + (i0 - 1 - start);
    }
};

// A transposed into rows of a row-pointer matrix: column j of A in rows[j].
struct ColumnRowsOfA {
    double *const *rows;
    static constexpr int kMaxBlock = 8;
    HMM_INLINE const double *at(int j, int i0) const { return rows[j] + i0; }
};

// acc[k] += (A[i][j] * B[j][o]) * next[j] over j ascending, for the rows
// i0 + k*W .. i0 + k*W + W-1 of each vector k.
template <int W, int K, typename ColumnsOfA>
HMM_INLINE void accumulate_columns(Vd<W> (&acc)[K], ColumnsOfA a, int N, double *const *B, int o,
                                const double *next, int i0) {
    for (int j = 1; j <= N; j++) {
        const double *column = a.at(j, i0);
        Vd<W> b = simd::broadcast<W>(B[j][o]), beta = simd::broadcast_load<W>(&next[j]);
#pragma GCC unroll 8
        for (int k = 0; k < K; k++)
            acc[k] = acc[k] + (simd::load<W>(column + k * W) * b) * beta;
    }
}

template <int W, int K>
HMM_INLINE void accumulate_tiles(Vd<W> (&acc)[K], RowsOfA a, int N, double *const *B, int o,
                                const double *next, int i0) {
    double *const *A = a.A;
    int j = 1;
    for (; j + W - 1 <= N; j += W) {
#pragma GCC unroll 8
        for (int k = 0; k < K; k++) {
            Vd<W> column[W];
#pragma GCC unroll 8
            for (int r = 0; r < W; r++) column[r] = simd::load<W>(A[i0 + k * W + r] + j);
            simd::transpose<W>(column);
#pragma GCC unroll 8
            for (int c = 0; c < W; c++)
                acc[k] = acc[k] + (column[c] * simd::broadcast<W>(B[j + c][o])) *
                                      simd::broadcast_load<W>(&next[j + c]);
        }
    }
    // The last fewer-than-W columns, gathered one at a time.
    for (; j <= N; j++) {
        Vd<W> b = simd::broadcast<W>(B[j][o]), beta = simd::broadcast_load<W>(&next[j]);
        for (int k = 0; k < K; k++) {
            Vd<W> column;
            for (int r = 0; r < W; r++) column[r] = A[i0 + k * W + r][j];
            acc[k] = acc[k] + (column * b) * beta;
        }
    }
}

// Rows i0 .. i0+K*W-1 of row t of beta from row `next` (row t+1); each sum
// is divided by `divisor` when kScaled.
template <int W, int K, bool kScaled, typename ViewOfA>
HMM_INLINE void backward_block(int N, ViewOfA a, double *const *B, int o, const double *next,
                               int i0, double divisor, double *out) {
    Vd<W> acc[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) acc[k] = simd::broadcast<W>(0.0);
    if constexpr (std::is_same_v<ViewOfA, RowsOfA>)
        accumulate_tiles<W, K>(acc, a, N, B, o, next, i0);
    else
        accumulate_columns<W, K>(acc, a, N, B, o, next, i0);
    for (int k = 0; k < K; k++) {
        Vd<W> v = acc[k];
        if constexpr (kScaled) v = v / simd::broadcast<W>(divisor);
        simd::store<W>(out + i0 + k * W, v);
    }
}

// The last fewer-than-2W rows from i on, in vectors of W, W/2, ..., 1.
template <int W, bool kScaled, typename ViewOfA>
HMM_INLINE void backward_tail(int N, ViewOfA A, double *const *B, int o, const double *next,
                              int i, double divisor, double *out) {
    if (i + W - 1 <= N) {
        backward_block<W, 1, kScaled>(N, A, B, o, next, i, divisor, out);
        i += W;
    }
    if constexpr (W > 1) backward_tail<W / 2, kScaled>(N, A, B, o, next, i, divisor, out);
}

template <int W, bool kScaled, typename ViewOfA>
HMM_INLINE void backward_step(int N, ViewOfA A, double *const *B, int o, const double *next,
                              double divisor, double *out) {
    int i = 1;
    if constexpr (ViewOfA::kMaxBlock >= 8)
        for (; i + 8 * W - 1 <= N; i += 8 * W)
            backward_block<W, 8, kScaled>(N, A, B, o, next, i, divisor, out);
    for (; i + 4 * W - 1 <= N; i += 4 * W)
        backward_block<W, 4, kScaled>(N, A, B, o, next, i, divisor, out);
    if (i + 2 * W - 1 <= N) {
        backward_block<W, 2, kScaled>(N, A, B, o, next, i, divisor, out);
        i += 2 * W;
    }
    backward_tail<W, kScaled>(N, A, B, o, next, i, divisor, out);
}

// Rows t1-1 down to t0 from row t1.
template <int W, bool kScaled, typename ViewOfA>
HMM_INLINE void backward_steps(ViewOfA A, int N, double *const *B, const int *O, double **beta,
                               const double *scale, int t0, int t1) {
    for (int t = t1 - 1; t >= t0; t--)
        backward_step<W, kScaled>(N, A, B, O[t + 1], beta[t + 1], kScaled ? scale[t] : 1.0,
                                  beta[t]);
}

// Rows t1-1 down to t0 from row t1, or from row T when t1 = T + 1.
template <bool kScaled>
struct BackwardRows {
    static constexpr simd::Narrowing kNarrowing = simd::kBelowTwoVectors;
    static constexpr simd::Family kFamily = simd::kBackwardFamily;

    template <int W>
    static HMM_INLINE void run(const HMM *phmm, int T, const int *O, double **beta,
                               const double *scale, int t0, int t1) {
        int N = phmm->N;
        double *const *A = phmm->A, *const *B = phmm->B;
        if (t1 == T + 1) {
            for (int i = 1; i <= N; i++) beta[T][i] = kScaled ? 1.0 / scale[T] : 1.0;
            t1 = T;
        }
        if (t1 <= t0) return;

        if (N <= kMaxStackCopyStates) {
            alignas(64) double columns[kMaxStackCopyStates * kMaxStackCopyStates];
            for (int i = 1; i <= N; i++)
                for (int j = 1; j <= N; j++) columns[(j - 1) * N + (i - 1)] = A[i][j];
            return backward_steps<W, kScaled>(DenseColumnsOfA{columns, N}, N, B, O, beta, scale,
                                              t0, t1);
        }
        // Rows t0..t0+N-1, written last, hold the copy while the rows above
        // them are formed, when there are at least as many of those.
        // In one block they take A in panels; as blocks of their own, the
        // panels spread over whole rows when the rows hold a segment, or
        // else a column each.
        constexpr int P = kPanel<W>;
        double *const *copy = beta + t0 - 1;
        int rows = N >= P ? estep::panel_rows(N, P) : N;
        if (t1 - t0 >= 2 * N && estep::consecutive_rows(copy, N)) {
            double *data = copy[1] + 1;
            estep::fill_panels(data, N, P, [&](int j, int i) { return A[i][j]; });
            backward_steps<W, kScaled>(PanelsOfA{data, N, P}, N, B, O, beta, scale, t0 + N, t1);
            t1 = t0 + N;
        } else if (N >= P && t1 - t0 >= 2 * rows) {
            RowPanelsOfA panels{copy, N, P, estep::segment_rows(N, P)};
            for (int start = 0; start < N; start += P)
                for (int j = 1; j <= N; j++) {
                    double *segment = const_cast<double *>(panels.at(j, start + 1));
                    for (int c = 0; c < P && start + c < N; c++) segment[c] = A[start + 1 + c][j];
                }
            backward_steps<W, kScaled>(panels, N, B, O, beta, scale, t0 + rows, t1);
            t1 = t0 + rows;
        } else if (t1 - t0 >= 2 * N) {
            for (int i = 1; i <= N; i++)
                for (int j = 1; j <= N; j++) copy[j][i] = A[i][j];
            backward_steps<W, kScaled>(ColumnRowsOfA{copy}, N, B, O, beta, scale, t0 + N, t1);
            t1 = t0 + N;
        }
        backward_steps<W, kScaled>(RowsOfA{A}, N, B, O, beta, scale, t0, t1);
    }
};

// ---------------------------------------------------------------------------
// Small models: the row in registers.
//
// Up to simd::kMaxRowInRegisters states, a row of beta is a few vectors from which
// the next step takes beta[t+1][j] by lane shuffles, instead of storing the
// row and loading it back (a store-to-load round trip on the chain from one
// position to the next).  The row is still stored, as the pass's output.
// The columns of A are copied once into whole vectors, their last one padded
// with zeros; padding lanes are computed and never stored or broadcast.


// The row vectors to x[1..N].
template <int L, int N>
HMM_INLINE void store_row(double *x, const Vd<L> (&row)[(N + L - 1) / L]) {
#pragma GCC unroll 8
    for (int r = 0; r * L < N; r++)
        simd::store_first<L>(x + 1 + r * L, row[r], N - r * L < L ? N - r * L : L);
}

// acc += (A[.][j] * B[j][o]) * y_j for j ascending, y_j from lane j of the row.
template <int L, int N, int j = 0>
HMM_INLINE void add_column_terms(Vd<L> (&acc)[(N + L - 1) / L],
                                 const Vd<L> (&row)[(N + L - 1) / L],
                                 const Vd<L> (&columns)[N][(N + L - 1) / L],
                                 double *const *B, int o) {
    if constexpr (j < N) {
        constexpr int R = (N + L - 1) / L;
        Vd<L> b = simd::broadcast<L>(B[j + 1][o]);
        Vd<L> y = simd::broadcast_lane<j % L, L>(row[j / L]);
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) acc[r] = acc[r] + (columns[j][r] * b) * y;
        add_column_terms<L, N, j + 1>(acc, row, columns, B, o);
    }
}

template <int L, int N, bool kScaled>
HMM_INLINE void backward_in_registers(double *const *A, double *const *B, const int *O,
                                      double **beta, const double *scale, int t0, int t1) {
    constexpr int R = (N + L - 1) / L;
    Vd<L> columns[N][R], row[R];
    for (int j = 0; j < N; j++)
        for (int r = 0; r < R; r++) {
            Vd<L> c = simd::broadcast<L>(0.0);
            for (int l = 0; l < L && r * L + l < N; l++) c[l] = A[1 + r * L + l][j + 1];
            columns[j][r] = c;
        }
    for (int r = 0; r < R; r++)
        row[r] = simd::load_first<L>(beta[t1] + 1 + r * L, N - r * L < L ? N - r * L : L);
    for (int t = t1 - 1; t >= t0; t--) {
        Vd<L> acc[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) acc[r] = simd::broadcast<L>(0.0);
        add_column_terms<L, N>(acc, row, columns, B, O[t + 1]);
        if constexpr (kScaled) {
            Vd<L> d = simd::broadcast<L>(scale[t]);
#pragma GCC unroll 8
            for (int r = 0; r < R; r++) acc[r] = acc[r] / d;
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) row[r] = acc[r];
        store_row<L, N>(beta[t], row);
    }
}

template <bool kScaled>
struct BackwardRegisterRows {
    static constexpr simd::Narrowing kNarrowing = simd::kRowInRegisters;
    static constexpr simd::Family kFamily = simd::kBackwardFamily;

    template <int W>
    static HMM_INLINE void run(const HMM *phmm, int T, const int *O, double **beta,
                               const double *scale, int t0, int t1) {
        int N = phmm->N;
        if (t1 == T + 1) {
            for (int i = 1; i <= N; i++) beta[T][i] = kScaled ? 1.0 / scale[T] : 1.0;
            t1 = T;
        }
        if (t1 <= t0) return;
        simd::with_states<simd::kMaxRowInRegisters>(N, [&](auto n) {
            constexpr int L = simd::row_lanes(W, n.value);
            backward_in_registers<L, n.value, kScaled>(phmm->A, phmm->B, O, beta, scale, t0, t1);
        });
    }
};

template <bool kScaled>
void backward_pass(const HMM *phmm, int T, const int *O, double **beta, const double *scale,
                   int t0, int t1) {
    if (phmm->N >= 1 && phmm->N <= simd::kMaxRowInRegisters)
        simd::dispatch<BackwardRegisterRows<kScaled>>(phmm->N, phmm, T, O, beta, scale, t0, t1);
    else
        simd::dispatch<BackwardRows<kScaled>>(phmm->N, phmm, T, O, beta, scale, t0, t1);
}

}  // namespace

namespace estep {

void backward_rows(const HMM *phmm, int T, const int *O, double **beta, const double *scale,
                   int t0, int t1) {
    backward_pass<true>(phmm, T, O, beta, scale, t0, t1);
}

}  // namespace estep

extern "C" {

void BackwardWithScale(HMM *phmm, int T, int *O, double **beta, double *scale) {
    estep::backward_rows(phmm, T, O, beta, scale, 1, T + 1);
}

void Backward(HMM *phmm, int T, int *O, double **beta, double *pprob) {
    backward_pass<false>(phmm, T, O, beta, nullptr, 1, T + 1);
    *pprob = 0.0;
    for (int i = 1; i <= phmm->N; i++) *pprob = *pprob + beta[1][i];
}

}  // extern "C"
