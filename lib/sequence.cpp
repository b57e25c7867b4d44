#include <stdio.h>

#include "draws.h"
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

struct ProcessGenerator {
    double operator()() const { return hmmgetrand(); }
};

}  // namespace

extern "C" {

int GenInitalState(HMM *phmm) {
    ProcessGenerator g;
    return draws::cumulative_select(phmm->pi, phmm->N, g);
}

int GenNextState(HMM *phmm, int q_t) {
    ProcessGenerator g;
    return draws::cumulative_select(phmm->A[q_t], phmm->N, g);
}

int GenSymbol(HMM *phmm, int q_t) {
    ProcessGenerator g;
    return draws::cumulative_select(phmm->B[q_t], phmm->M, g);
}

void GenSequenceArray(HMM *phmm, int seed, int T, int *O, int *q) {
    hmmsetseed(seed);
    ProcessGenerator g;
    draws::sequence(phmm, T, O, q, g);
}

}  // extern "C"
