// The command line and the stages that trainpost and evalpost share.  A run
// goes straight through: ParseCommandLine, ReadObservations, SetUpModel,
// CheckObservations, AllocWorkArrays, the program's own step,
// PrintPosteriorTable, ReleaseRun.  Every failure ends the process at once
// with status 1.
#ifndef HMM_POSTRUN_H
#define HMM_POSTRUN_H

#include "hmm.h"

struct PostRun {
    // command line
    int iflg = 0, sflg = 0, nflg = 0, mflg = 0, vflg = 0;
    int errflg = 0;
    const char *hmminitfile = nullptr;
    const char *seqfile = nullptr;
    int N = 0, M = 0, seed = 0;
    // sequence
    int T = 0;
    int *O = nullptr;
    // model and working arrays [1..T][1..hmm.N]
    HMM hmm{};
    double **alpha = nullptr, **beta = nullptr, **gamma = nullptr;
};

// Reports a fault of the input or of the output as one "Error: ..." line on
// standard error and exits with status 1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char *format, ...);

void Usage(const char *name);
void ParseCommandLine(int argc, char **argv, PostRun *run);
void ReadObservations(PostRun *run);
void SetUpModel(PostRun *run);
void CheckObservations(const PostRun *run);
void AllocWorkArrays(PostRun *run);
void PrintPosteriorTable(const PostRun *run);
void ReleaseRun(PostRun *run);

#endif
