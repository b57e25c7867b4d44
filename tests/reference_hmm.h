// The straightforward forms of the kernels, operation for operation as the
// library's contracts state them, kept as the oracle for the fast kernels:
// a fast kernel must give exactly these bits.
#ifndef HMM_REFERENCE_HMM_H
#define HMM_REFERENCE_HMM_H

#include "hmm.h"

namespace reference {

void ForwardWithScale(HMM *phmm, int T, int *O, double **alpha, double *scale, double *pprob);
void BackwardWithScale(HMM *phmm, int T, int *O, double **beta, double *scale);
void Forward(HMM *phmm, int T, int *O, double **alpha, double *pprob);
void Backward(HMM *phmm, int T, int *O, double **beta, double *pprob);
void ComputeGamma(HMM *phmm, int T, double **alpha, double **beta, double **gamma);
void ComputeXi(HMM *phmm, int T, int *O, double **alpha, double **beta, double ***xi);
// With the full T x N x N xi array and one scan of the sequence per entry of B.
void BaumWelch(HMM *phmm, int T, int *O, double **alpha, double **beta, double **gamma,
               int *pniter, double *plogprobinit, double *plogprobfinal);

}  // namespace reference

#endif
