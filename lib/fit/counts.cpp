// Expected counts of sequences: the records that the multi-sequence fit adds
// up, the working arrays that fill them, and the re-estimation from them.
//
// A record holds exactly the sums that BaumWelch forms for its
// re-estimation, in the same order of additions, so that one sequence's
// record re-estimates the model to the same bits as BaumWelch does.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "counts.h"
#include "estep.h"
#include "flat.h"
#include "hmm.h"
#include "hmmpost.h"
#include "labels.h"
#include "offset.h"
#include "schedule.h"
#include "sequences.h"

namespace {

bool sizes_valid(int N, int M) { return N >= 1 && M >= 1; }

bool record_matches(const HMMCounts *c, int N, int M) {
    return c != nullptr && c->block != nullptr && c->N == N && c->M == M;
}

}  // namespace

namespace counts {

void store_counts(const estep::PosteriorSums *s, const double *gamma_first,
                  const double *gamma_last, double logprob, HMMCounts *c) {
    long long N = s->N, M = s->M;
    memcpy(c->numeratorA, s->numeratorA, sizeof(double) * N * N);
    memcpy(c->denominatorA, s->denominatorA, sizeof(double) * N);
    // The sweep keeps numeratorB by symbol, [M][N]; the record by state.
    for (long long i = 0; i < N; i++)
        for (long long k = 0; k < M; k++) c->numeratorB[i * M + k] = s->numeratorB[k * N + i];
    for (long long i = 0; i < N; i++) {
        c->denominatorB[i] = s->denominatorA[i] + gamma_last[i + 1];
        c->gamma1[i] = gamma_first[i + 1];
    }
    c->logprob = logprob;
    c->nseq = 1;
}

}  // namespace counts

extern "C" {

size_t HMMCountsSize(int N, int M) {
    if (!sizes_valid(N, M)) return 0;
    size_t n = (size_t)N, m = (size_t)M;
    return n * n + n * m + 3 * n;
}

int HMMCountsAlloc(HMMCounts *c, int N, int M) {
    if (c == nullptr) return HMM_ERR_ARG;
    memset(c, 0, sizeof *c);
    if (!sizes_valid(N, M)) return HMM_ERR_ARG;
    size_t n = (size_t)N, m = (size_t)M;
    double *block = (double *)calloc(HMMCountsSize(N, M), sizeof(double));
    if (block == nullptr) return HMM_ERR_NOMEM;
    c->N = N;
    c->M = M;
    c->block = block;
    c->numeratorA = block;
    c->denominatorA = c->numeratorA + n * n;
    c->numeratorB = c->denominatorA + n;
    c->denominatorB = c->numeratorB + n * m;
    c->gamma1 = c->denominatorB + n;
    return HMM_OK;
}

void HMMCountsFree(HMMCounts *c) {
    if (c == nullptr) return;
    free(c->block);
    memset(c, 0, sizeof *c);
}

void HMMCountsClear(HMMCounts *c) {
    if (c == nullptr || c->block == nullptr) return;
    memset(c->block, 0, sizeof(double) * HMMCountsSize(c->N, c->M));
    c->nseq = 0;
    c->logprob = 0.0;
}

int HMMCountsAdd(HMMCounts *total, const HMMCounts *c) {
    if (total == nullptr || !record_matches(c, total->N, total->M) ||
        !record_matches(total, c->N, c->M))
        return HMM_ERR_ARG;
    if (c->nseq == 0) return HMM_OK;
    size_t n = HMMCountsSize(c->N, c->M);
    // Copying the first record, rather than adding it to zeros, keeps a -0.0
    // and makes the total of one record that record bit for bit.
    if (total->nseq == 0) {
        memcpy(total->block, c->block, sizeof(double) * n);
        total->logprob = c->logprob;
    } else {
        double *t = total->block;
        const double *v = c->block;
        for (size_t k = 0; k < n; k++) t[k] = t[k] + v[k];
        total->logprob = total->logprob + c->logprob;
    }
    total->nseq += c->nseq;
    return HMM_OK;
}

}  // extern "C"

// Working arrays of the passes.  alpha and beta are [capacity][N] each,
// row t at (t-1) * N, one after the other in one block, reached through
// the windows of row pointers of the flat passes; gamma is only a block of
// gamma_rows rows: the posterior sweep forms it a block of positions at a
// time, and only its first and last rows outlive the sweep (in ends), so a
// long sequence touches two arrays of its length, not three, and holds no
// row pointer per position.
struct HMMWork {
    int capacity, N, M;
    int pass_rows, gamma_rows;
    bool views_placed;     // the views hold the rows of the whole capacity, placed once
    double *alpha, *beta;  // from values
    double **gamma;        // [1..gamma_rows], over values after beta
    double *scale;         // scale[1..capacity]; scale[0] unused
    double *ends;          // gamma rows 1 and T, N + 1 doubles each
    estep::PosteriorSums sums;
    double **rows;   // the views (2 * pass_rows + 4), then gamma_rows + 1 row pointers
    double *values;  // (2 * capacity + gamma_rows) * N doubles, 64-byte aligned
    double *sums_storage;
};

namespace {

using schedule::product;

// Positions of gamma formed at a time: enough that a block's set-up is lost
// in its work, few enough that the block stays in cache.
constexpr int kGammaBlock = 256;

// Positions per call of the passes: enough that a call's set-up, for a
// large model a copy of A's N * N values, is lost in its work.
int pass_rows(int capacity, int N) {
    long long rows = 32LL * N > 2048 ? 32LL * N : 2048;
    return capacity < rows ? capacity : (int)rows;
}

// The blocks of a work record, in bytes, saturated as schedule's sizes are
// (SIZE_MAX fails its allocation); values is a multiple of 64, as
// aligned_alloc wants it.
struct WorkLayout {
    int pass_rows, gamma_rows;
    size_t rows, values, scale, ends, sums;
};

WorkLayout work_layout(int capacity, int N, int M) {
    WorkLayout b;
    b.pass_rows = pass_rows(capacity, N);
    b.gamma_rows = capacity < kGammaBlock ? capacity : kGammaBlock;
    size_t gamma_rows = (size_t)b.gamma_rows;
    b.rows = product(2 * (size_t)b.pass_rows + 4 + gamma_rows + 1, sizeof(double *));
    b.values = schedule::aligned_bytes(
        product(product(2 * (size_t)capacity + gamma_rows, (size_t)N), sizeof(double)));
    b.scale = product((size_t)capacity + 1, sizeof(double));
    b.ends = product(2 * ((size_t)N + 1), sizeof(double));
    b.sums = product(estep::posterior_sums_doubles(N, M), sizeof(double));
    return b;
}

// The passes over O[1..T] in w's arrays.
flat::Arrays flat_arrays(HMM *phmm, int T, const int *O, const HMMWork *w) {
    return flat::Arrays{phmm,     T,       O,       w->gamma_rows, w->alpha,     w->beta,
                        w->scale, w->rows, nullptr, w->gamma,      w->pass_rows, w->views_placed};
}

}  // namespace

namespace counts {

size_t work_bytes(int capacity, int N, int M) {
    WorkLayout b = work_layout(capacity, N, M);
    const size_t parts[] = {b.rows, b.values, b.scale, b.ends, b.sums};
    size_t total = sizeof(HMMWork);
    for (size_t part : parts) total = schedule::sum(total, part);
    return total;
}

}  // namespace counts

extern "C" {

HMMWork *HMMWorkAlloc(int capacity, int N, int M) {
    if (capacity < 1 || !sizes_valid(N, M)) return nullptr;
    HMMWork *w = (HMMWork *)calloc(1, sizeof *w);
    if (w == nullptr) return nullptr;
    w->capacity = capacity;
    w->N = N;
    w->M = M;
    WorkLayout b = work_layout(capacity, N, M);
    w->pass_rows = b.pass_rows;
    w->gamma_rows = b.gamma_rows;
    w->rows = (double **)calloc(1, b.rows);
    // A saturated size is no multiple of 64: not a request aligned_alloc takes.
    if (b.values != SIZE_MAX) w->values = (double *)aligned_alloc(64, b.values);
    w->scale = (double *)malloc(b.scale);
    w->ends = (double *)malloc(b.ends);
    w->sums_storage = (double *)calloc(1, b.sums);
    if (!w->rows || !w->values || !w->scale || !w->ends || !w->sums_storage) {
        HMMWorkFree(w);
        return nullptr;
    }
    size_t block = (size_t)capacity * N;
    w->alpha = w->values;
    w->beta = w->values + block;
    // A capacity that one window covers has its views placed here once
    // instead of formed in every pass.
    w->views_placed = capacity <= w->pass_rows;
    if (w->views_placed) flat::place_views(w->rows, w->pass_rows, w->alpha, w->beta, N);
    w->gamma = w->rows + (2 * (size_t)w->pass_rows + 4);
    w->gamma[0] = nullptr;
    offset::place_rows(w->gamma + 1, w->values + 2 * block, w->gamma_rows, N);
    estep::place_posterior_sums(&w->sums, N, M, w->sums_storage);
    return w;
}

void HMMWorkFree(HMMWork *w) {
    if (w == nullptr) return;
    free(w->rows);
    free(w->values);
    free(w->scale);
    free(w->ends);
    free(w->sums_storage);
    free(w);
}

int HMMExpectedCounts(const HMM *model, const HMMSequence *s, HMMWork *w, HMMCounts *c) {
    int status = sequences::check_sequence(model, s);
    if (status != HMM_OK) return status;
    int T = s->T, N = model->N, M = model->M;
    if (!record_matches(c, N, M)) return HMM_ERR_ARG;
    if (w != nullptr && (w->capacity < T || w->N != N || w->M != M)) return HMM_ERR_ARG;
    if (labels::check(*s, N) != HMM_OK) return HMM_ERR_ARG;
    if (s->labels) {
        labels::Extended e{};
        status = e.build(model);
        const int *O = status == HMM_OK ? e.extend(*s, M) : nullptr;
        if (status == HMM_OK && O == nullptr) status = HMM_ERR_NOMEM;
        HMMSequence wide{T, O, nullptr, nullptr};
        if (status == HMM_OK) status = HMMExpectedCounts(&e.model, &wide, nullptr, &e.record);
        if (status == HMM_OK) e.fold(c);
        e.release();
        return status;
    }
    // The kernels take the model and the observations as non-const but
    // write neither.
    HMM *phmm = const_cast<HMM *>(model);
    HMMWork *own = nullptr;
    if (w == nullptr) {
        own = w = HMMWorkAlloc(T, N, M);
        if (w == nullptr) return HMM_ERR_NOMEM;
    }
    // A byte sequence is widened for the call, a small block beside the
    // working arrays.
    int *widened = s->O8 ? (int *)malloc(((size_t)T + 1) * sizeof(int)) : nullptr;
    if (s->O8 && widened == nullptr) {
        HMMWorkFree(own);
        return HMM_ERR_NOMEM;
    }
    for (long long t = 1; s->O8 && t <= T; t++) widened[t] = s->O8[t];
    int *obs = s->O8 ? widened : const_cast<int *>(s->O);
    flat::Arrays a = flat_arrays(phmm, T, obs, w);
    double logprob = flat::forward(a);
    flat::backward(a);
    flat::sums(a, &w->sums, w->ends, w->ends + (N + 1));
    counts::store_counts(&w->sums, w->ends, w->ends + (N + 1), logprob, c);
    free(widened);
    HMMWorkFree(own);
    return HMM_OK;
}

}  // extern "C"
