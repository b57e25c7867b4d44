// The draws of a random model and of a sampled sequence, written once over
// the source of uniform draws: the process-wide generator (InitHMM,
// GenSequenceArray) or a generator of the caller's own (HMMRandomModel,
// HMMSampleSequence), which gives the same model or sequence for the same
// seed.  Internal to the library.
#ifndef HMM_DRAWS_H
#define HMM_DRAWS_H

#include "hmm.h"

namespace draws {

// Fills v[1..n] with draws and divides each entry by their sum, which adds
// the stored draws in ascending order.
template <typename Uniform>
void distribution(double *v, int n, Uniform &uniform) {
    double sum = 0.0;
    for (long long k = 1; k <= n; k++) {
        v[k] = uniform();
        sum = sum + v[k];
    }
    for (long long k = 1; k <= n; k++) v[k] = v[k] / sum;
}

// The rows of A, then of B, then pi, into arrays of phmm's N and M.
template <typename Uniform>
void model(HMM *phmm, Uniform &uniform) {
    for (long long i = 1; i <= phmm->N; i++) distribution(phmm->A[i], phmm->N, uniform);
    for (long long j = 1; j <= phmm->N; j++) distribution(phmm->B[j], phmm->M, uniform);
    distribution(phmm->pi, phmm->N, uniform);
}

// Walks p[1..K] and returns the first index at which the running sum passes
// one uniform draw, or K when none does (whatever p[K] holds).
template <typename Uniform>
int cumulative_select(const double *p, int K, Uniform &uniform) {
    double val = uniform();
    double accum = 0.0;
    for (int idx = 1; idx <= K; idx++) {
        if (accum + p[idx] > val) return idx;
        accum = accum + p[idx];
    }
    return K;
}

// States q[1..T] and symbols O[1..T]: each position's state, then its
// symbol; position 1 whatever T is.
template <typename Uniform>
void sequence(const HMM *phmm, int T, int *O, int *q, Uniform &uniform) {
    q[1] = cumulative_select(phmm->pi, phmm->N, uniform);
    O[1] = cumulative_select(phmm->B[q[1]], phmm->M, uniform);
    for (int t = 2; t <= T; t++) {
        q[t] = cumulative_select(phmm->A[q[t - 1]], phmm->N, uniform);
        O[t] = cumulative_select(phmm->B[q[t]], phmm->M, uniform);
    }
}

}  // namespace draws

#endif
