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

// The bits of a fit's `fix` argument.
enum { kFixPi = 1, kFixA = 2, kFixB = 4 };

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
    if (!(fix & kFixPi)) k += row_parameters(phmm->pi, phmm->N);
    for (int i = 1; i <= phmm->N; i++) {
        if (!(fix & kFixA)) k += row_parameters(phmm->A[i], phmm->N);
        if (!(fix & kFixB)) k += row_parameters(phmm->B[i], phmm->M);
    }
    return k;
}

double HMMAIC(double L, long long k) { return -2.0 * L + 2.0 * (double)k; }

double HMMBIC(double L, long long k, long long P) { return -2.0 * L + (double)k * log((double)P); }
