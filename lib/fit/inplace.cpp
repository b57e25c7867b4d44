// The passes of one sequence over one array of T rows of N doubles, the
// footprint of the classic programs: alpha is formed in the array, beta a
// block at a time from the last block, and each block's gamma replaces its
// rows of alpha, which the backward sweep no longer needs.  The block of
// row pointers that the table gets at the end serves, until then, as the
// scale vector: both are T + 1 words, so nothing else of size T is held.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "checkpoint.h"
#include "counts.h"
#include "estep.h"
#include "flat.h"
#include "hmmpost.h"
#include "inplace.h"
#include "loop.h"
#include "offset.h"
#include "schedule.h"

namespace {

// Positions per block of beta and gamma: large enough that a block's set-up
// is lost in its work, small enough that the block stays in cache.
constexpr int kBlock = 256;

static_assert(sizeof(double) == sizeof(double *), "the row pointers hold the scale vector");

// The scale vector scale[1..T] in the words of rows[1..T]; rows[0] is the
// caller's.
double *scale_in(double **rows) { return reinterpret_cast<double *>(rows); }

// rows[t] + 1 is row t of values.
void place_rows(double **rows, double *values, int T, int N) {
    offset::place_rows(rows + 1, values, T, N);
}

// The matrix blocks of the passes: beta_block[1..L+1] and gamma_block[1..L]
// of N columns, and the 2L + 4 views of the flat arrays.
struct BlockStorage {
    double *values = nullptr;
    double **rows = nullptr;
    int *symbols = nullptr;  // a byte sequence widened, symbols[1..T]

    static size_t value_count(int L, int N) { return (2 * (size_t)L + 1) * (size_t)N; }
    static size_t row_count(int L) { return 4 * (size_t)L + 7; }
    static size_t symbol_bytes(int T) { return ((size_t)T + 1) * sizeof(int); }
    // Bytes that allocate takes.
    static size_t bytes(int T, int N, int L, bool widen) {
        size_t b = value_count(L, N) * sizeof(double) + row_count(L) * sizeof(double *);
        return widen ? schedule::sum(b, checkpoint::large_block_bytes(symbol_bytes(T))) : b;
    }

    bool allocate(int T, int N, int L, bool widen) {
        values = static_cast<double *>(calloc(value_count(L, N), sizeof(double)));
        rows = static_cast<double **>(calloc(row_count(L), sizeof(double *)));
        if (widen) symbols = static_cast<int *>(checkpoint::large_block(symbol_bytes(T)));
        return values && rows && (!widen || symbols);
    }
    // Matrices indexed from 1 over the values.
    double **beta_block(int L, int N) {
        place_rows(rows, values, L + 1, N);
        return rows;
    }
    double **gamma_block(int L, int N) {
        double **m = rows + (L + 2);
        place_rows(m, values + (size_t)(L + 1) * N, L, N);
        return m;
    }
    double **views(int L) { return rows + (2 * L + 3); }
    ~BlockStorage() {
        free(values);
        free(rows);
        free(symbols);
    }
};

// The sequence's symbols as int, widened into storage when held in bytes.
const int *int_symbols(const HMMSequence *s, BlockStorage *b) {
    if (!s->O8) return s->O;
    for (long long t = 1; t <= s->T; t++) b->symbols[t] = s->O8[t];
    return b->symbols;
}

int check_arrays(const HMM *phmm, const HMMSequence *s, const void *a, const void *b,
                 double **rows) {
    int status = sequences::check_sequence(phmm, s);
    if (status != HMM_OK) return status;
    return a == nullptr || b == nullptr || rows == nullptr ? HMM_ERR_ARG : HMM_OK;
}

// The expectation step of BaumWelch's loop over the flat arrays.  The step
// whose gain ends the loop forms gamma over alpha instead of the sums that
// no re-estimation will use.
struct FlatStep {
    const flat::Arrays *a;
    estep::PosteriorSums *sums;
    double *gamma_first, *gamma_last;
    double logprob;

    static int passes(void *arg, const HMM *, double *plogprob) {
        FlatStep *s = static_cast<FlatStep *>(arg);
        *plogprob = s->logprob = flat::forward(*s->a);
        flat::backward(*s->a);
        return HMM_OK;
    }
    static int complete(void *arg, const HMM *, int sums, HMMCounts *counts) {
        FlatStep *s = static_cast<FlatStep *>(arg);
        if (!sums) {
            flat::gamma_over_alpha(*s->a);
            return HMM_OK;
        }
        flat::sums(*s->a, s->sums, s->gamma_first, s->gamma_last);
        counts::store_counts(s->sums, s->gamma_first, s->gamma_last, s->logprob, counts);
        return HMM_OK;
    }
};

int block_rows(int T) { return T < kBlock ? T : kBlock; }

}  // namespace

namespace inplace {

using checkpoint::large_block;
using checkpoint::large_block_bytes;

size_t one_array_bytes(int T, int N, bool widened) {
    size_t values = large_block_bytes(schedule::product((size_t)T, (size_t)N * sizeof(double)));
    size_t table = large_block_bytes(schedule::product((size_t)T + 1, sizeof(double *)));
    return schedule::sum(schedule::sum(values, table),
                         BlockStorage::bytes(T, N, block_rows(T), widened));
}

int posteriors_in_one_array(const HMM *phmm, const HMMSequence *s, checkpoint::GammaRows rows,
                            void *arg, double *plogprob) {
    size_t T = (size_t)s->T, N = (size_t)phmm->N;
    double *values = static_cast<double *>(large_block(schedule::product(T, N * sizeof(double))));
    double **table = static_cast<double **>(large_block(schedule::product(T + 1, sizeof(double *))));
    int status = values && table ? HMMPosteriorsInPlace(phmm, s, values, table, plogprob)
                                 : HMM_ERR_NOMEM;
    if (status == HMM_OK) status = rows(arg, 1, s->T, table);
    free(values);
    free(table);
    return status;
}

}  // namespace inplace

extern "C" {

int HMMPosteriorsInPlace(const HMM *phmm, const HMMSequence *s, double *values, double **rows,
                         double *plogprob) {
    int status = check_arrays(phmm, s, values, plogprob, rows);
    if (status != HMM_OK) return status;
    sequences::PassInput in;
    if ((status = in.open(phmm, s)) != HMM_OK) return status;
    phmm = in.model();
    s = in.seq();
    int T = s->T, N = phmm->N, L = block_rows(T);
    BlockStorage b;
    if (!b.allocate(T, N, L, s->O8 != nullptr)) return HMM_ERR_NOMEM;
    flat::Arrays a{const_cast<HMM *>(phmm), T, int_symbols(s, &b), L, values, nullptr,
                   scale_in(rows), b.views(L), b.beta_block(L, N), b.gamma_block(L, N), L};
    *plogprob = flat::forward(a);
    flat::gamma_over_alpha(a);
    place_rows(rows, values, T, N);
    return HMM_OK;
}

int HMMBaumWelchInPlace(HMM *phmm, const HMMSequence *s, double *alpha, double *beta,
                        double **rows, HMMFitResult *result) {
    int status = check_arrays(phmm, s, alpha, beta, rows);
    if (status != HMM_OK) return status;
    if (s->labels) return HMM_ERR_ARG;  // the classic fit knows no labels
    int T = s->T, N = phmm->N, M = phmm->M, L = block_rows(T);
    BlockStorage b;
    double *sums_storage =
        static_cast<double *>(calloc(estep::posterior_sums_doubles(N, M), sizeof(double)));
    double *gamma_ends = static_cast<double *>(malloc(sizeof(double) * (2 * (size_t)N + 1)));
    HMMCounts counts{};
    if (b.allocate(T, N, L, s->O8 != nullptr) && sums_storage && gamma_ends &&
        HMMCountsAlloc(&counts, N, M) == HMM_OK) {
        estep::PosteriorSums sums;
        estep::place_posterior_sums(&sums, N, M, sums_storage);
        flat::Arrays a{phmm, T, int_symbols(s, &b), L, alpha, beta, scale_in(rows),
                       b.views(L), nullptr, b.gamma_block(L, N), L};
        // gamma_ends[1..N] and [N+1..2N]: rows 1 and T of gamma.
        FlatStep flat{&a, &sums, gamma_ends, gamma_ends + N, 0.0};
        HMMExpectationStep step{FlatStep::passes, FlatStep::complete, &flat};
        HMMFitResult outcome;
        status = loop::run_classic(phmm, &step, &counts, &outcome);
        if (result) *result = outcome;
        place_rows(rows, alpha, T, N);
    } else {
        status = HMM_ERR_NOMEM;
    }
    HMMCountsFree(&counts);
    free(sums_storage);
    free(gamma_ends);
    return status;
}

}  // extern "C"
