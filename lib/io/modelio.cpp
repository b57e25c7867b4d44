// The exact model writer: PrintHMM's layout with every value in 17
// significant digits, which is enough for the C library's reader to give
// back the same double, subnormals included.
#include <stdio.h>

#include "hmmpost.h"

namespace {

// Writes n values of v[1..n], each followed by a blank; false on a failed
// write.
bool write_values(FILE *fp, const double *v, long long n) {
    for (long long k = 1; k <= n; k++)
        if (fprintf(fp, "%.17g ", v[k]) < 0) return false;
    return true;
}

bool write_rows(FILE *fp, double **m, long long rows, long long cols) {
    for (long long i = 1; i <= rows; i++)
        if (!write_values(fp, m[i], cols) || fputc('\n', fp) == EOF) return false;
    return true;
}

}  // namespace

extern "C" int HMMWriteExact(FILE *fp, const HMM *phmm) {
    if (fp == nullptr || phmm == nullptr || phmm->N < 1 || phmm->M < 1) return HMM_ERR_ARG;
    int N = phmm->N, M = phmm->M;
    bool ok = fprintf(fp, "M= %d\nN= %d\nA:\n", M, N) >= 0 && write_rows(fp, phmm->A, N, N) &&
              fputs("B:\n", fp) != EOF && write_rows(fp, phmm->B, N, M) &&
              fputs("pi:\n", fp) != EOF && write_values(fp, phmm->pi, N) &&
              fputs("\n\n", fp) != EOF;
    // A buffered write can fail only when the buffer goes out.
    if (fflush(fp) != 0 || ferror(fp)) ok = false;
    return ok ? HMM_OK : HMM_ERR_IO;
}
