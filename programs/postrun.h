// The command line and the stages that trainpost and evalpost share.  A run
// goes straight through: ParseCommandLine, ReadObservations, SetUpModel,
// CheckObservations, AllocWorkArrays (or the arrays the program needs), the
// program's own step, PrintPosteriorTable, ReleaseRun.  Every failure ends
// the process at once with status 1, reported through the command-line
// layer (cli.h).
#ifndef HMM_POSTRUN_H
#define HMM_POSTRUN_H

#include "cli.h"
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

// The voice of the classic programs (cli.h): "Error: " lines, and the usage
// text with status 1 for every usage error.  ParseCommandLine sets it.
extern const Voice kClassicVoice;

void Usage(const char *name);
void ParseCommandLine(int argc, char **argv, PostRun *run);
void ReadObservations(PostRun *run);
void SetUpModel(PostRun *run);
void CheckObservations(const PostRun *run);
void AllocWorkArrays(PostRun *run);
// A working array [1..T][1..N] in one zero-filled, 64-byte aligned block
// with row pointers over it, the shape dmatrix gives; out of memory it ends
// the run through nrerror with dmatrix's report.  Released only by
// free_work_matrix (null is ignored).
double **alloc_work_matrix(int T, int N);
void free_work_matrix(double **m);
// alloc_work_matrix in two steps, for a program that uses the block of row
// pointers m[1..T] as other storage of T doubles until the rows are needed:
// the blocks, with *data the first row's start, then the pointers.
double **alloc_work_blocks(int T, int N, double **data);
void place_work_rows(double **m, double *data, int T, int N);
void PrintPosteriorTable(const PostRun *run);
void ReleaseRun(PostRun *run);

#endif
