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

#include "backward_copies.h"

namespace {

template <bool kScaled>
void backward_pass(const HMM *phmm, int T, const int *O, double **beta, const double *scale,
                   int t0, int t1, double *spare) {
    if (phmm->N >= 1 && phmm->N <= simd::kMaxRowInRegisters)
        HMM_DISPATCH(BackwardRegisterRows<kScaled>, phmm->N, phmm, T, O, beta, scale, t0, t1);
    else
        HMM_DISPATCH(BackwardRows<kScaled>, phmm->N, phmm, T, O, beta, scale, t0, t1, spare);
}

}  // namespace

namespace estep {

void backward_rows(const HMM *phmm, int T, const int *O, double **beta, const double *scale,
                   int t0, int t1, double *spare) {
    backward_pass<true>(phmm, T, O, beta, scale, t0, t1, spare);
}

}  // namespace estep

extern "C" {

void BackwardWithScale(HMM *phmm, int T, int *O, double **beta, double *scale) {
    estep::backward_rows(phmm, T, O, beta, scale, 1, T + 1);
}

void Backward(HMM *phmm, int T, int *O, double **beta, double *pprob) {
    backward_pass<false>(phmm, T, O, beta, nullptr, 1, T + 1, nullptr);
    *pprob = 0.0;
    for (int i = 1; i <= phmm->N; i++) *pprob = *pprob + beta[1][i];
}

}  // extern "C"
