// The sequence reader as the programs use it: ReadSequence on the bytes, then
// the test that every symbol is one of the model's 1..M.  The symbols and
// the stream's position must be those of the reads done one by one, which
// the bulk reading of plain numerals stands in for.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hmm.h"
#include "nrutil.h"
#include "textscan.h"

namespace {

constexpr int kSymbols = 3;
// A longer sequence than the input can supply is by design a large block
// of zeros; beyond this it only measures the allocator.
constexpr int kMaxLength = 1 << 20;

// The header as ReadSequence reads it, or 0 when it cannot be read.
int header_length(const uint8_t *data, size_t size) {
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) return 0;
    int T = 0;
    textscan::scan_header(fp, "T=", &T);
    fclose(fp);
    return T;
}

// The reads of ReadSequence one by one, each as scan_int_status does it.
void expect_reads_one_by_one(const uint8_t *data, size_t size, int T, const int *O, long end) {
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) abort();
    int header = 0;
    textscan::scan_header(fp, "T=", &header);
    int *want = ivector(1, T);
    {
        textscan::StreamReader in(fp);
        for (long long i = 1; i <= T; i++)
            if (textscan::scan_int_status(in, &want[i]) == textscan::IntScan::stuck) break;
    }
    if (ftell(fp) != end) abort();
    for (long long i = 1; i <= T; i++)
        if (want[i] != O[i]) abort();
    free_ivector(want, 1, T);
    fclose(fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    int announced = header_length(data, size);
    // A negative length ends the process in nrerror, by design.
    if (announced < 0 || announced > kMaxLength) return 0;

    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) return 0;
    int T = 0;
    int *O = nullptr;
    ReadSequence(fp, &T, &O);
    long end = ftell(fp);
    fclose(fp);
    if (T != announced) abort();
    expect_reads_one_by_one(data, size, T, O, end);

    int outside = 0;
    for (int t = 1; t <= T; t++) outside += O[t] < 1 || O[t] > kSymbols;
    if (T >= 1 && outside == 0) {
        // A sequence the programs accept goes on into the passes.
        HMM hmm;
        InitHMM(&hmm, 2, kSymbols, 1);
        double **alpha = dmatrix(1, T, 1, 2), **beta = dmatrix(1, T, 1, 2),
               **gamma = dmatrix(1, T, 1, 2);
        double *scale = dvector(1, T), logprob;
        ForwardWithScale(&hmm, T, O, alpha, scale, &logprob);
        BackwardWithScale(&hmm, T, O, beta, scale);
        ComputeGamma(&hmm, T, alpha, beta, gamma);
        free_dvector(scale, 1, T);
        free_dmatrix(gamma, 1, T, 1, 2);
        free_dmatrix(beta, 1, T, 1, 2);
        free_dmatrix(alpha, 1, T, 1, 2);
        FreeHMM(&hmm);
    }
    free_ivector(O, 1, T);
    return 0;
}
