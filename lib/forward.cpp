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

#include "forward_copies.h"

namespace {

template <bool kScaled>
void forward_pass(const HMM *phmm, const int *O, double **alpha, double *scale, int t0, int t1,
                  double *log_sum, double *spare) {
    if (phmm->N >= 1 && phmm->N <= simd::kMaxRowInRegisters)
        HMM_DISPATCH(ForwardRegisterRows<kScaled>, phmm->N, phmm, O, alpha, scale, t0, t1,
                     log_sum);
    else
        HMM_DISPATCH(ForwardRows<kScaled>, phmm->N, phmm, O, alpha, scale, t0, t1, log_sum,
                     spare);
}

}  // namespace

namespace estep {

void forward_rows(const HMM *phmm, const int *O, double **alpha, double *scale, int t0, int t1,
                  double *log_sum, double *spare) {
    forward_pass<true>(phmm, O, alpha, scale, t0, t1, log_sum, spare);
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
    forward_pass<false>(phmm, O, alpha, nullptr, 0, T, nullptr, nullptr);
    *pprob = 0.0;
    for (int i = 1; i <= phmm->N; i++) *pprob = *pprob + alpha[T][i];
}

}  // extern "C"
