// The passes of one sequence in blocks, with rows kept only at the blocks'
// boundaries.  See checkpoint.h for the scheme.
//
// Three sweeps over the blocks:
//   1. forward, first to last: alpha row e(b) that ends block b is kept, and
//      the log-likelihood is summed in ascending t across the blocks;
//   2. backward, last to first: the block's alpha rows and scale factors are
//      recomputed from row e(b-1), beta rows e(b)..s(b) are formed from the
//      kept row s(b+1), and row s(b) is kept;
//   3. ascending again: alpha and beta of each block recomputed from the kept
//      rows, and its gamma rows (and sums) formed.
// The last block of sweep 1 is still in the buffers when sweep 2 starts, and
// the first block of sweep 2 when sweep 3 starts, so neither is recomputed.
#include "checkpoint.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "counts.h"
#include "offset.h"
#include "schedule.h"

namespace checkpoint {

namespace {

using schedule::product;
using schedule::sum;

size_t sums_bytes(int N, int M) {
    return product(estep::posterior_sums_doubles(N, M), sizeof(double));
}

// p such that p[t] is rows[t - k].
template <typename E>
E *shift(E *rows, long long k) {
    return offset::from(rows, k);
}

using offset::place_rows;

// The working storage of the blocked passes of one sequence.
struct Blocks {
    int T = 0, N = 0, L = 0, nb = 0;
    double *kept_alpha = nullptr;  // [nb][N]: alpha row e(b)
    double *kept_beta = nullptr;   // [nb][N]: beta row s(b)
    double *values = nullptr;      // alpha (L+1 rows), beta (L+1 rows), gamma (L rows)
    double *scale = nullptr;       // [L+1]: scale[s(b)-1 .. e(b)]
    double **rows = nullptr;       // 3 * (L+1) row pointers
    int *symbols = nullptr;        // [L+1]: O[s(b) .. e(b)+1], when widened
    double **alpha_rows = nullptr, **beta_rows = nullptr, **gamma_rows = nullptr;

    bool allocate(int T_, int N_, int L_) {
        T = T_;
        N = N_;
        L = L_ < T_ ? L_ : T_;
        nb = part().count();
        size_t n = (size_t)N, rows1 = (size_t)L + 1;
        kept_alpha = (double *)malloc(product(product(nb, n), sizeof(double)));
        kept_beta = (double *)malloc(product(product(nb, n), sizeof(double)));
        values = (double *)calloc(product(3, product(rows1, n)), sizeof(double));
        scale = (double *)calloc(rows1, sizeof(double));
        rows = (double **)malloc(product(3 * rows1, sizeof(double *)));
        symbols = (int *)malloc(product(rows1, sizeof(int)));
        if (!kept_alpha || !kept_beta || !values || !scale || !rows || !symbols) return false;
        alpha_rows = rows;
        beta_rows = rows + rows1;
        gamma_rows = rows + 2 * rows1;
        place_rows(alpha_rows, values, L + 1, N);
        place_rows(beta_rows, values + rows1 * n, L + 1, N);
        place_rows(gamma_rows, values + 2 * rows1 * n, L, N);
        return true;
    }
    ~Blocks() {
        free(kept_alpha);
        free(kept_beta);
        free(values);
        free(scale);
        free(rows);
        free(symbols);
    }

    schedule::Blocks part() const { return schedule::Blocks{1, T, L}; }
    int first(int b) const { return (int)part().first(b); }
    int last(int b) const { return (int)part().last(b); }
    // Views indexed by position: alpha and scale from s(b) - 1, beta and
    // gamma from s(b).
    double **alpha(int b) const { return shift(alpha_rows, first(b) - 1); }
    double *scales(int b) const { return shift(scale, first(b) - 1); }
    double **beta(int b) const { return shift(beta_rows, first(b)); }
    double **gamma(int b) const { return shift(gamma_rows, first(b)); }
    double *kept_alpha_row(int b) const { return kept_alpha + (size_t)b * N; }
    double *kept_beta_row(int b) const { return kept_beta + (size_t)b * N; }
};

// O[s(b) .. e(b) + 1] (up to T) as the kernels take it.
template <typename Symbol>
int *block_symbols(const Blocks &w, Observations<Symbol> obs, int b) {
    if constexpr (std::is_same_v<Symbol, int>) {
        return const_cast<int *>(obs.O);
    } else {
        int s = w.first(b), e = w.last(b);
        int end = e < obs.T ? e + 1 : e;
        for (long long t = s; t <= end; t++) w.symbols[t - s] = obs.O[t];
        return shift(w.symbols, s);
    }
}

// Alpha rows and scale factors of block b from the kept row before it;
// *log_sum takes their logarithms.
void forward_block(const Blocks &w, const HMM *phmm, const int *O, int b, double *log_sum) {
    int s = w.first(b);
    if (b > 0) memcpy(w.alpha_rows[0] + 1, w.kept_alpha_row(b - 1), sizeof(double) * w.N);
    estep::forward_rows(phmm, O, w.alpha(b), w.scales(b), b == 0 ? 0 : s - 1, w.last(b), log_sum);
}

// Beta rows of block b from the kept row after it (from scale[T] for the
// last block), with the block's scale factors in the buffer.
void backward_block(const Blocks &w, const HMM *phmm, const int *O, int b) {
    int s = w.first(b), e = w.last(b);
    if (b == w.nb - 1) {
        estep::backward_rows(phmm, w.T, O, w.beta(b), w.scales(b), s, w.T + 1);
    } else {
        memcpy(w.beta_rows[e - s + 1] + 1, w.kept_beta_row(b + 1), sizeof(double) * w.N);
        estep::backward_rows(phmm, w.T, O, w.beta(b), w.scales(b), s, e + 1);
    }
}

// Sweeps 1 and 2; leaves block 0's alpha, scale and beta in the buffers.
template <typename Symbol>
void checkpoint_passes(const Blocks &w, HMM *phmm, Observations<Symbol> obs, double *plogprob) {
    double log_sum = 0.0;
    for (int b = 0; b < w.nb; b++) {
        const int *O = block_symbols(w, obs, b);
        forward_block(w, phmm, O, b, &log_sum);
        if (b < w.nb - 1)
            memcpy(w.kept_alpha_row(b), w.alpha_rows[w.last(b) - w.first(b) + 1] + 1,
                   sizeof(double) * w.N);
    }
    *plogprob = log_sum;
    for (int b = w.nb - 1; b >= 0; b--) {
        const int *O = block_symbols(w, obs, b);
        double unused = 0.0;
        if (b < w.nb - 1) forward_block(w, phmm, O, b, &unused);
        backward_block(w, phmm, O, b);
        memcpy(w.kept_beta_row(b), w.beta_rows[0] + 1, sizeof(double) * w.N);
    }
}

// Sweep 3: body(b, O) for each block in ascending order, with the block's
// alpha and beta rows in the buffers.
template <typename Symbol, typename Body>
int ascending_blocks(const Blocks &w, HMM *phmm, Observations<Symbol> obs, Body body) {
    for (int b = 0; b < w.nb; b++) {
        int *O = block_symbols(w, obs, b);
        if (b > 0) {
            double unused = 0.0;
            forward_block(w, phmm, O, b, &unused);
            backward_block(w, phmm, O, b);
        }
        int status = body(b, O);
        if (status != HMM_OK) return status;
    }
    return HMM_OK;
}

}  // namespace

size_t blocked_form_bytes(int T, int N, int M, int L) {
    if (L > T) L = T;
    size_t nb = ((size_t)T + L - 1) / L, n = (size_t)N, rows = (size_t)L + 1;
    size_t bytes = product(product(2 * nb, n), sizeof(double));
    bytes = sum(bytes, product(product(3 * rows, n), sizeof(double)));
    bytes = sum(bytes, product(rows, sizeof(double) + 3 * sizeof(double *) + sizeof(int)));
    return sum(bytes, sums_bytes(N, M));
}

template <typename Symbol>
int posteriors(HMM *phmm, Observations<Symbol> obs, int L, GammaRows rows, void *arg,
               double *plogprob) {
    Blocks w;
    if (!w.allocate(obs.T, phmm->N, L)) return HMM_ERR_NOMEM;
    checkpoint_passes(w, phmm, obs, plogprob);
    return ascending_blocks(w, phmm, obs, [&](int b, int *) {
        int n = w.last(b) - w.first(b) + 1;
        // Rows 1..n of these views are the block's rows.
        ComputeGamma(phmm, n, w.alpha_rows, shift(w.beta_rows, 1), shift(w.gamma_rows, 1));
        return rows(arg, w.first(b), w.last(b), w.gamma(b));
    });
}

template <typename Symbol>
int counts(HMM *phmm, Observations<Symbol> obs, int L, HMMCounts *c) {
    int N = phmm->N, M = phmm->M;
    Blocks w;
    double *sums_storage = (double *)calloc(estep::posterior_sums_doubles(N, M), sizeof(double));
    double *gamma_first = (double *)malloc(sizeof(double) * (N + 1));
    if (!sums_storage || !gamma_first || !w.allocate(obs.T, N, L)) {
        free(sums_storage);
        free(gamma_first);
        return HMM_ERR_NOMEM;
    }
    estep::PosteriorSums sums;
    estep::place_posterior_sums(&sums, N, M, sums_storage);
    estep::clear_posterior_sums(&sums);
    double logprob;
    checkpoint_passes(w, phmm, obs, &logprob);
    ascending_blocks(w, phmm, obs, [&](int b, int *O) {
        estep::add_posterior_sums(phmm, obs.T, O, w.alpha(b), w.beta(b), w.gamma(b), &sums,
                                  w.first(b), w.last(b));
        if (b == 0) memcpy(gamma_first + 1, w.gamma_rows[0] + 1, sizeof(double) * N);
        return HMM_OK;
    });
    counts::store_counts(&sums, gamma_first, w.gamma(w.nb - 1)[obs.T], logprob, c);
    free(sums_storage);
    free(gamma_first);
    return HMM_OK;
}

template <typename Symbol>
int log_likelihood(const HMM *phmm, Observations<Symbol> obs, double *plogprob) {
    // Rows in runs of kRun, the last row of a run starting the next: the
    // kernel's loop runs long enough between calls for its set-up to vanish.
    constexpr int kRun = 256;
    int N = phmm->N;
    double *values = (double *)malloc(sizeof(double) * (size_t)(kRun + 1) * N);
    double **rows = (double **)malloc(sizeof(double *) * (kRun + 1));
    double *scale = (double *)malloc(sizeof(double) * (kRun + 1));
    int *symbols = (int *)malloc(sizeof(int) * (kRun + 1));
    int status = HMM_OK;
    if (!values || !rows || !scale || !symbols) {
        status = HMM_ERR_NOMEM;
    } else {
        place_rows(rows, values, kRun + 1, N);
        double log_sum = 0.0;
        schedule::Blocks runs{1, obs.T, kRun};
        for (int b = 0; b < runs.count(); b++) {
            int t0 = (int)runs.first(b) - 1, t1 = (int)runs.last(b);
            const int *O;
            if constexpr (std::is_same_v<Symbol, int>) {
                O = obs.O;
            } else {
                for (long long t = t0 + 1; t <= t1; t++) symbols[t - t0] = obs.O[t];
                O = shift(symbols, t0);
            }
            estep::forward_rows(phmm, O, shift(rows, t0), shift(scale, t0), t0, t1, &log_sum);
            memcpy(rows[0] + 1, rows[t1 - t0] + 1, sizeof(double) * N);
        }
        *plogprob = log_sum;
    }
    free(values);
    free(rows);
    free(scale);
    free(symbols);
    return status;
}

size_t large_block_bytes(size_t bytes) { return schedule::aligned_bytes(bytes); }

void *large_block(size_t bytes) {
    bytes = large_block_bytes(bytes);
    void *p = bytes != 0 && bytes != SIZE_MAX ? aligned_alloc(64, bytes) : nullptr;
    if (p != nullptr) HMMAdviseHugePages(p, bytes);
    return p;
}

template int posteriors<int>(HMM *, Observations<int>, int, GammaRows, void *, double *);
template int posteriors<unsigned char>(HMM *, Observations<unsigned char>, int, GammaRows,
                                       void *, double *);
template int counts<int>(HMM *, Observations<int>, int, HMMCounts *);
template int counts<unsigned char>(HMM *, Observations<unsigned char>, int, HMMCounts *);
template int log_likelihood<int>(const HMM *, Observations<int>, double *);
template int log_likelihood<unsigned char>(const HMM *, Observations<unsigned char>, double *);

}  // namespace checkpoint
