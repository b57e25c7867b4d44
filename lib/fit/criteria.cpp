// Free parameters and information criteria, for choosing the number of
// states of a model.
//
// A row of a stochastic matrix with n non-zero entries has n - 1 free
// parameters, its sum being fixed; entries that are zero stay zero under
// re-estimation (they are structural), so they are not counted.  The
// criteria are written once here so that the programs, the library's
// callers and the bindings give the same bits.
#include <math.h>

#include "hmmpost.h"

namespace {

long long row_parameters(const double *row, int n) {
    long long nonzero = 0;
    for (int j = 1; j <= n; j++)
        if (row[j] != 0.0) nonzero++;
    return nonzero > 0 ? nonzero - 1 : 0;
}

}  // namespace

long long HMMFreeParameters(const HMM *phmm, int fix) {
    if (phmm == nullptr || phmm->N < 1 || phmm->M < 1) return -1;
    long long k = 0;
    if (!(fix & HMM_FIX_PI)) k += row_parameters(phmm->pi, phmm->N);
    for (int i = 1; i <= phmm->N; i++) {
        if (!(fix & HMM_FIX_A)) k += row_parameters(phmm->A[i], phmm->N);
        if (!(fix & HMM_FIX_B)) k += row_parameters(phmm->B[i], phmm->M);
    }
    return k;
}

int HMMSumExact(long long n, const double *x, double *sum) {
    if (n < 0 || (n > 0 && x == nullptr) || sum == nullptr) return HMM_ERR_ARG;
    // A count record of one state and one symbol carries each value in its
    // log-likelihood, the totals add it exactly.
    HMMTotals *t = nullptr;
    HMMCounts one = {}, total = {};
    int status = HMMTotalsAlloc(&t, 1, 1);
    if (status == HMM_OK) status = HMMCountsAlloc(&one, 1, 1);
    if (status == HMM_OK) status = HMMCountsAlloc(&total, 1, 1);
    one.nseq = 1;
    for (long long i = 0; status == HMM_OK && i < n; i++) {
        one.logprob = x[i];
        status = HMMTotalsAdd(t, &one);
    }
    if (status == HMM_OK) status = HMMTotalsRound(t, &total);
    if (status == HMM_OK) *sum = n > 0 ? total.logprob : 0.0;
    HMMCountsFree(&total);
    HMMCountsFree(&one);
    HMMTotalsFree(t);
    return status;
}

double HMMAIC(double L, long long k) { return -2.0 * L + 2.0 * (double)k; }

double HMMBIC(double L, long long k, long long P) { return -2.0 * L + (double)k * log((double)P); }
