/*
 * Recasts a labelled sequence as a plain one whose symbols carry their labels, and brings the
 * counts back to the original sizes. check belongs before extend, which turns labels into symbol
 * indices without testing them. build comes before extend as well, because a change of model size
 * releases the symbol array along with the matrix. fold then reduces the counts held in record
 * into the caller's.
 */
#include "labels.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace labels {

int Extended::build(const HMM *m) {
    long long N = m->N, M = m->M, wide = M * (N + 1);
    if (wide > INT_MAX) return HMM_ERR_ARG;
    // Storage is kept while the sizes match, so new parameters only refill B'. Each row takes wide
    // + 1 doubles because its element 0 is unused.
    if (values == nullptr || model.N != m->N || model.M != (int)wide) {
        release();
        values = (double *)malloc(sizeof(double) * (size_t)N * (size_t)(wide + 1));
        rows = (double **)malloc(sizeof(double *) * (size_t)(N + 1));
        if (values == nullptr || rows == nullptr || HMMCountsAlloc(&record, m->N, (int)wide) != HMM_OK) {
            release();
            return HMM_ERR_NOMEM;
        }
        for (long long j = 1; j <= N; j++) rows[j] = values + (j - 1) * (wide + 1);
    }
    model.N = m->N;
    model.M = (int)wide;
    model.A = m->A;
    model.pi = m->pi;
    model.B = rows;
    for (long long j = 1; j <= N; j++)
        for (long long l = 0; l <= N; l++)
            for (long long k = 1; k <= M; k++)
                rows[j][l * M + k] = l == 0 || l == j ? m->B[j][k] : 0.0;
    return HMM_OK;
}

const int *Extended::extend(const HMMSequence &s, int M) {
    if (s.T > capacity) {
        free(symbols);
        capacity = 0;
        symbols = (int *)malloc(sizeof(int) * ((size_t)s.T + 1));
        if (symbols == nullptr) return nullptr;
        capacity = s.T;
    }
    // With M = 4, symbol 3 at label 2 becomes 2 * 4 + 3 = 11; at label 0 it stays 3.
    for (long long t = 1; t <= s.T; t++)
        symbols[t] = s.labels[t] * M + (s.O8 ? s.O8[t] : s.O[t]);
    return symbols;
}

void Extended::fold(HMMCounts *out) const {
    long long N = out->N, M = out->M, wide = record.M;
    double *numB = out->numeratorB;
    memcpy(out->numeratorA, record.numeratorA, sizeof(double) * N * N);
    memcpy(out->denominatorA, record.denominatorA, sizeof(double) * N);
    memcpy(out->denominatorB, record.denominatorB, sizeof(double) * N);
    memcpy(out->gamma1, record.gamma1, sizeof(double) * N);
    for (long long i = 0; i < N; i++)
        for (long long k = 0; k < M; k++) {
            double sum = 0.0;
            // k counts from 0 here, so l * M + k is the slot of extended symbol l * M + k + 1.
            for (long long l = 0; l <= N; l++) sum = sum + record.numeratorB[i * wide + l * M + k];
            numB[i * M + k] = sum;
        }
    out->logprob = record.logprob;
    out->nseq = record.nseq;
}

void Extended::release() {
    free(values);
    free(rows);
    free(symbols);
    HMMCountsFree(&record);
    memset(this, 0, sizeof *this);
}

int check(const HMMSequence &s, int N) {
    for (long long t = 1; s.labels && t <= s.T; t++)
        if (s.labels[t] < 0 || s.labels[t] > N) return HMM_ERR_ARG;
    return HMM_OK;
}

}  // namespace labels
