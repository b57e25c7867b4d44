// Labelled sequences as unlabelled ones under an extended model; see
// labels.h.
#include "labels.h"

#include <stdlib.h>
#include <string.h>

#include "arrays.h"
#include "checkpoint.h"
#include "nrutil.h"

namespace labels {

long long first_bad_label(const HMMSequence *s, int N) {
    if (s->labels == nullptr) return 0;
    for (long long t = 1; t <= s->T; t++)
        if (s->labels[t] < 0 || s->labels[t] > N) return t;
    return 0;
}

namespace {

int symbol_at(const HMMSequence *s, long long t) { return s->O8 ? s->O8[t] : s->O[t]; }

}  // namespace

int Extended::build(const HMM *phmm, const HMMSequence *s) {
    model_ = phmm;
    seq_ = s;
    if (s->labels == nullptr) return HMM_OK;
    if (first_bad_label(s, phmm->N) != 0) return HMM_ERR_ARG;
    long long N = phmm->N, M = phmm->M, T = s->T;
    // column[(j-1)*M + (k-1)]: the extra column of the pair (j, k), numbered
    // in ascending pairs so that the fold adds states in ascending order.
    size_t pairs;
    if (__builtin_mul_overflow((size_t)N, (size_t)M, &pairs)) return HMM_ERR_NOMEM;
    int *column = static_cast<int *>(calloc(pairs, sizeof(int)));
    if (column == nullptr) return HMM_ERR_NOMEM;
    for (long long t = 1; t <= T; t++)
        if (s->labels[t] != 0) column[(size_t)(s->labels[t] - 1) * M + (symbol_at(s, t) - 1)] = 1;
    long long extra = 0;
    for (size_t p = 0; p < pairs; p++)
        if (column[p]) column[p] = (int)++extra;  // at most T columns
    if (extra == 0 || M + extra > 0x7fffffff) {
        free(column);
        return extra == 0 ? HMM_OK : HMM_ERR_NOMEM;
    }
    extra_ = (int)extra;
    M_ = (int)M;
    O_ = static_cast<int *>(malloc(((size_t)T + 1) * sizeof(int)));
    state_of_ = static_cast<int *>(malloc((size_t)extra * sizeof(int)));
    symbol_of_ = static_cast<int *>(malloc((size_t)extra * sizeof(int)));
    double **B = dmatrix_or_null(1, (int)N, 1, (int)(M + extra));
    if (!O_ || !state_of_ || !symbol_of_ || !B) {
        free(column);
        if (B) free_dmatrix(B, 1, (int)N, 1, (int)(M + extra));
        return HMM_ERR_NOMEM;
    }
    for (size_t p = 0; p < pairs; p++)
        if (column[p]) {
            state_of_[column[p] - 1] = (int)(p / M) + 1;
            symbol_of_[column[p] - 1] = (int)(p % M) + 1;
        }
    for (long long j = 1; j <= N; j++) {
        memcpy(B[j] + 1, phmm->B[j] + 1, sizeof(double) * M);
        for (long long c = 0; c < extra; c++)
            B[j][M + 1 + c] = state_of_[c] == j ? phmm->B[j][symbol_of_[c]] : 0.0;
    }
    for (long long t = 1; t <= T; t++) {
        int k = symbol_at(s, t), j = s->labels[t];
        O_[t] = j == 0 ? k : (int)M + column[(size_t)(j - 1) * M + (k - 1)];
    }
    free(column);
    own_ = HMM{phmm->N, (int)(M + extra), phmm->A, B, phmm->pi};
    own_seq_ = HMMSequence{s->T, O_, nullptr, nullptr};
    model_ = &own_;
    seq_ = &own_seq_;
    return HMM_OK;
}

Extended::~Extended() {
    if (own_.B) free_dmatrix(own_.B, 1, own_.N, 1, own_.M);
    free(O_);
    free(state_of_);
    free(symbol_of_);
}

void Extended::fold(const HMMCounts *extended, HMMCounts *c) const {
    long long N = c->N, M = M_, wide = extended->M;
    memcpy(c->numeratorA, extended->numeratorA, sizeof(double) * N * N);
    memcpy(c->denominatorA, extended->denominatorA, sizeof(double) * N);
    memcpy(c->denominatorB, extended->denominatorB, sizeof(double) * N);
    memcpy(c->gamma1, extended->gamma1, sizeof(double) * N);
    for (long long i = 0; i < N; i++) {
        const double *row = extended->numeratorB + i * wide;
        double *out = c->numeratorB + i * M;
        memcpy(out, row, sizeof(double) * M);
        // Columns ascend with the pairs' states, so each symbol takes its
        // labelled sums state by state.
        for (long long col = 0; col < extra_; col++) {
            double *sum = &out[symbol_of_[col] - 1];
            *sum = *sum + row[M + col];
        }
    }
    c->logprob = extended->logprob;
    c->nseq = extended->nseq;
}

int counts(const HMM *phmm, const HMMSequence *s, int L, HMMCounts *c) {
    Extended e;
    int status = e.build(phmm, s);
    if (status != HMM_OK) return status;
    auto counts_of = [&](const HMM *model, HMMCounts *record) {
        return checkpoint::visit_symbols(*e.seq(), [&](auto obs) {
            return checkpoint::counts(const_cast<HMM *>(model), obs, L, record);
        });
    };
    if (!e.extends()) return counts_of(phmm, c);
    HMMCounts wide{};
    status = HMMCountsAlloc(&wide, e.model()->N, e.model()->M);
    if (status == HMM_OK) status = counts_of(e.model(), &wide);
    if (status == HMM_OK) e.fold(&wide, c);
    HMMCountsFree(&wide);
    return status;
}

}  // namespace labels
