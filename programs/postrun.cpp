#include "postrun.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hmmpost.h"
#include "nrutil.h"
#include "posttable.h"

void Usage(const char *name) {
    printf("Usage error. \n");
    printf("Usage1: %s [-v] -N <num_states> -M <num_symbols> <file.seq>\n", name);
    printf("Usage2: %s [-v] -S <seed> -N <num_states> -M <num_symbols> <file.seq>\n", name);
    printf("Usage3: %s [-v] -I <mod.hmm> <file.seq>\n", name);
    printf("  N - number of states\n");
    printf("  M - number of symbols\n");
    printf("  S - seed for random number genrator\n");
    printf("  I - mod.hmm is a file with the initial model parameters\n");
    printf("  file.seq - file containing the obs. seqence\n");
    printf("  v - prints out number of iterations and log prob\n");
}

namespace {

const char *g_program = "";

void classic_usage() { Usage(g_program); }

}  // namespace

// The report of a file that cannot be opened keeps its blank before the
// newline: "Error: File <path> not found \n" is the programs' documented
// message, byte for byte, whatever the reason.  Usage errors print the
// usage text alone, with status 1.
const Voice kClassicVoice = {"Error: ", 1, false, "File %s not found ", nullptr, classic_usage};

namespace {

// "%d" as sscanf reads it: white space, a sign, digits, and the rest of the
// word ignored.  A word with no number, or one too large for an int, fails.
bool read_int_argument(const char *word, int *value) {
    char *end;
    errno = 0;
    long v = strtol(word, &end, 10);
    if (end == word || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *value = (int)v;
    return true;
}

// The first -S, -N or -M sets its flag and value; a repeat is an error and
// is not read.  A value that cannot be read, or a size below 1, is an error.
void take_int_option(PostRun *run, int *flag, int *value, int minimum) {
    if (*flag) {
        run->errflg++;
        return;
    }
    *flag = 1;
    if (!read_int_argument(optarg, value) || *value < minimum) run->errflg++;
}

}  // namespace

void ParseCommandLine(int argc, char **argv, PostRun *run) {
    g_program = argv[0];
    SetVoice(&kClassicVoice);
    CheckInstructionSet();
    int c;
    while ((c = getopt(argc, argv, "vhI:S:N:M:")) != -1) {
        switch (c) {
        case 'v':
            run->vflg++;
            break;
        case 'h':
            UsageError(nullptr);
        case 'I':
            if (run->iflg) {
                run->errflg++;
            } else {
                run->iflg = 1;
                run->hmminitfile = optarg;
            }
            break;
        case 'S':
            take_int_option(run, &run->sflg, &run->seed, INT_MIN);
            break;
        case 'N':
            take_int_option(run, &run->nflg, &run->N, 1);
            break;
        case 'M':
            take_int_option(run, &run->mflg, &run->M, 1);
            break;
        case '?':
            run->errflg++;
            break;
        default:
            break;
        }
    }
    if (run->iflg) {
        if (run->sflg || run->nflg || run->mflg) run->errflg++;
    } else if (!(run->nflg && run->mflg)) {
        run->errflg++;
    }
    if (argc - optind != 1) run->errflg++;
    if (run->errflg) UsageError(nullptr);
    run->seqfile = argv[optind];
}

void ReadObservations(PostRun *run) {
    FILE *fp = OpenInput(run->seqfile);
    // 0 stands for both an unreadable header and an empty sequence: either
    // way there is nothing to evaluate.  A negative length ends in the
    // vector allocation's failure report.
    run->T = 0;
    ReadSequence(fp, &run->T, &run->O);
    fclose(fp);
    if (run->T == 0)
        Refuse("%s: no observations: the file must begin with \"T= <length>\", a length of at least 1",
             run->seqfile);
}

void SetUpModel(PostRun *run) {
    if (run->iflg) {
        ReadModelFile(run->hmminitfile, &run->hmm);
    } else {
        if (!run->sflg) run->seed = hmmgetseed();
        InitHMM(&run->hmm, run->N, run->M, run->seed);
    }
}

// The passes use every symbol as a column index of B, so each must be a
// symbol of the model in use.
void CheckObservations(const PostRun *run) { CheckSymbols(run->seqfile, run->T, run->O, run->hmm.M); }

namespace {

constexpr size_t kWorkAlignment = 64;

}  // namespace

// A working array [1..T][1..N] in one zero-filled block of T*N doubles,
// aligned to 64 bytes, with a block of row pointers over it, so that the
// passes see the shape dmatrix gives while the array costs no allocator
// overhead per row.  Rows are contiguous, so each row is aligned too when
// N*8 is a multiple of 64.  Row pointer 0 is not a row: it keeps the
// storage's address as allocated, for release.
//
// Out of memory it reports what dmatrix would, naming dmatrix() on purpose:
// the working arrays are the programs' T by N matrices, and their failure
// report ("allocation failure 1 in dmatrix()", then 2 for the rows) is part
// of the programs' documented output whatever the storage behind them.

double **alloc_work_blocks(int T, int N, double **data) {
    size_t rows = (size_t)T, cols = N > 0 ? (size_t)N : 0;
    double **m = static_cast<double **>(calloc(rows + 1, sizeof(double *)));
    if (!m) nrerror("allocation failure 1 in dmatrix()");
    HMMAdviseHugePages(m, (rows + 1) * sizeof(double *));
    bool representable = cols == 0 || rows <= (PTRDIFF_MAX - kWorkAlignment) / sizeof(double) / cols;
    size_t bytes = representable ? rows * cols * sizeof(double) + kWorkAlignment : 0;
    char *storage = representable ? static_cast<char *>(calloc(bytes, 1)) : nullptr;
    if (!storage) nrerror("allocation failure 2 in dmatrix()");
    HMMAdviseHugePages(storage, bytes);
    uintptr_t misalign = reinterpret_cast<uintptr_t>(storage) % kWorkAlignment;
    *data = reinterpret_cast<double *>(storage + (misalign ? kWorkAlignment - misalign : 0));
    m[0] = reinterpret_cast<double *>(storage);
    return m;
}

void place_work_rows(double **m, double *data, int T, int N) {
    size_t cols = N > 0 ? (size_t)N : 0;
    // Each row pointer stands one element before its row, to be indexed from 1;
    // formed in integer arithmetic like every offset pointer.
    for (size_t t = 1; t <= (size_t)T; t++)
        m[t] = reinterpret_cast<double *>(reinterpret_cast<uintptr_t>(data + (t - 1) * cols) -
                                          sizeof(double));
}

double **alloc_work_matrix(int T, int N) {
    double *data;
    double **m = alloc_work_blocks(T, N, &data);
    place_work_rows(m, data, T, N);
    return m;
}

void free_work_matrix(double **m) {
    if (m == nullptr) return;
    free(m[0]);
    free(m);
}

void AllocWorkArrays(PostRun *run) {
    int T = run->T, N = run->hmm.N;
    run->alpha = alloc_work_matrix(T, N);
    run->beta = alloc_work_matrix(T, N);
    run->gamma = alloc_work_matrix(T, N);
}

void PrintPosteriorTable(const PostRun *run) {
    int status = HMMWriteTableRows(stdout, 1, run->T, run->hmm.N, run->gamma);
    if (status == HMM_ERR_NOMEM) nrerror("allocation failure of the posterior table buffer");
    if (status != HMM_OK || fflush(stdout) != 0 || ferror(stdout))
        Refuse("cannot write the posterior table: %s", strerror(errno));
}

void ReleaseRun(PostRun *run) {
    free_ivector(run->O, 1, run->T);
    // A program that forms gamma over alpha holds one array under both names.
    if (run->gamma == run->alpha) run->gamma = nullptr;
    free_work_matrix(run->alpha);
    free_work_matrix(run->beta);
    free_work_matrix(run->gamma);
    FreeHMM(&run->hmm);
}
