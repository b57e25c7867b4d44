#include <stdio.h>

#include "hmm.h"
#include "nrutil.h"
#include "textscan.h"

extern "C" {

void ReadSequence(FILE *fp, int *pT, int **pO) {
    textscan::scan_header(fp, "T=", pT);
    int T = *pT;
    int *O = ivector(1, T);
    // Once a read is stuck every later one fails too, so the remaining
    // entries keep their zero fill without being read for.  Runs of plain
    // numerals go in bulk; each read that cannot is done on its own.
    textscan::StreamReader in(fp);
    for (long long i = 1; i <= T; i++) {
        i += textscan::scan_ints_bulk(in, &O[i], T - i + 1);
        if (i > T) break;
        if (textscan::scan_int_status(in, &O[i]) == textscan::IntScan::stuck) break;
    }
    *pO = O;
}

void PrintSequence(FILE *fp, int T, int *O) {
    fprintf(fp, "T= %d\n", T);
    for (long long i = 1; i <= T; i++) fprintf(fp, "%d ", O[i]);
    fprintf(fp, "\n");
}

}  // extern "C"

namespace {

// Walks p[1..K] and returns the first index at which the running sum passes
// one uniform draw, or K when none does (whatever p[K] holds).
int cumulative_select(const double *p, int K) {
    double val = hmmgetrand();
    double accum = 0.0;
    for (int idx = 1; idx <= K; idx++) {
        if (accum + p[idx] > val) return idx;
        accum = accum + p[idx];
    }
    return K;
}

}  // namespace

extern "C" {

int GenInitalState(HMM *phmm) { return cumulative_select(phmm->pi, phmm->N); }

int GenNextState(HMM *phmm, int q_t) { return cumulative_select(phmm->A[q_t], phmm->N); }

int GenSymbol(HMM *phmm, int q_t) { return cumulative_select(phmm->B[q_t], phmm->M); }

void GenSequenceArray(HMM *phmm, int seed, int T, int *O, int *q) {
    hmmsetseed(seed);
    q[1] = GenInitalState(phmm);
    O[1] = GenSymbol(phmm, q[1]);
    for (int t = 2; t <= T; t++) {
        q[t] = GenNextState(phmm, q[t - 1]);
        O[t] = GenSymbol(phmm, q[t]);
    }
}

}  // extern "C"
