// The expectation step's sweep over one sequence, shared by BaumWelch and
// the multi-sequence fit: gamma and every sum that a re-estimation needs,
// in ascending positions.  Internal to the library.
#ifndef HMM_ESTEP_H
#define HMM_ESTEP_H

#include <stddef.h>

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
    double *a_lanes;       // [N][kMaxLanes]: alpha[t+k][i] for the positions of a block
    double *b_lanes;       // [N][kMaxLanes]: beta[t+k+1][j]
    double *bo_lanes;      // [N][kMaxLanes]: B[j][O[t+k+1]]
    double *bo_rows;       // [2][kMaxLanes][N]: the same values, one row per position,
                           // for two blocks of positions
};

size_t posterior_sums_doubles(int N, int M);
void place_posterior_sums(PosteriorSums *s, int N, int M, double *storage);

// From alpha and beta of the passes (scaled or not): gamma[1..T], and the
// sums of s overwritten.  A symbol outside 1..M counts in no numeratorB.
void posterior_sums(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
                    PosteriorSums *s);

}  // namespace estep

#endif
