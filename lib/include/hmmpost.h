/* The workflow routines: most probable paths, expected counts of one
 * sequence, the fit of a model to many sequences, an exact model writer and
 * a reader of sequence sets.
 *
 * They use the kernels of hmm.h, so that the same question gets the same
 * bits, but unlike those routines they never end the process: every one
 * reports failure through its return value, a status below, and leaves the
 * caller's data as documented.  Models, sequences and paths are indexed from
 * 1 as in hmm.h; a count record holds flat 0-based blocks, which are what a
 * distributed fit moves between machines.
 */
#ifndef HMM_HMMPOST_H
#define HMM_HMMPOST_H

#include <stddef.h>
#include <stdio.h>

#include "hmm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a workflow routine. */
enum {
    HMM_OK = 0,
    HMM_ERR_NOMEM = 1,   /* an allocation failed */
    HMM_ERR_ARG = 2,     /* an argument out of range: N, M or T below 1, a null pointer */
    HMM_ERR_SYMBOL = 3,  /* an observation outside 1..M */
    HMM_ERR_IO = 4,      /* a read or write of a stream failed */
    HMM_ERR_FORMAT = 5   /* a file's content is not of its format */
};
/* A short English description of a status, e.g. "out of memory". */
const char *HMMStatusText(int status);

/* Most probable state path, in natural-log space: q[1..T] receives the path
 * and *plogprob its log-probability.  Ties go to the lowest state.  The
 * caller allocates q; working storage is allocated and released inside.
 * A symbol outside 1..M gives HMM_ERR_SYMBOL; on any failure q and
 * *plogprob are left as they were. */
int ViterbiLog(HMM *phmm, int T, const int *O, int *q, double *plogprob);
/* ViterbiLog with the back-pointers (one byte per position and state up
 * to 256 states) kept for blocks of L positions at a time: the pass keeps
 * a row of log-probabilities at the end of each block and the backtrack
 * recomputes each block's back-pointers from them, about twice the work
 * for O(N*(T/L + L)) memory.  The same path and log-probability for every
 * L >= 1; L >= T - 1 stores them all, as ViterbiLog does. */
int ViterbiLogBlocks(HMM *phmm, int T, const int *O, int L, int *q, double *plogprob);
/* T when the back-pointers of all T positions fit `memory` bytes (0: no
 * limit), otherwise a block length of about sqrt(T); 0 for sizes below 1. */
int ViterbiBlockLength(int T, int N, size_t memory);
/* ViterbiLogBlocks for a sequence held one byte per symbol. */
int ViterbiLogBlocksBytes(HMM *phmm, int T, const unsigned char *O, int L, int *q,
                          double *plogprob);
/* The same with the path held one byte per position too, q[1..T], for
 * models of at most 255 states (more give HMM_ERR_ARG). */
int ViterbiPathBytes(HMM *phmm, int T, const unsigned char *O, int L, unsigned char *q,
                     double *plogprob);

/* Expected counts of a sequence under a model, as the re-estimation uses
 * them.  Blocks are 0-based and row-major (i, j states, k symbols):
 *     numeratorA[i*N + j]  sum over t = 1..T-1 of xi[t][i][j]
 *     denominatorA[i]      sum over t = 1..T-1 of gamma[t][i]
 *     numeratorB[i*M + k]  sum over the t with O[t] = k of gamma[t][i]
 *     denominatorB[i]      denominatorA[i] + gamma[T][i]
 *     gamma1[i]            gamma[1][i]
 * every sum in ascending positions; logprob is the log-likelihood of
 * ForwardWithScale.  A record that adds several sequences holds their
 * values added in the order given, and nseq counts them. */
typedef struct {
    int N, M;
    int nseq;
    double logprob;
    double *numeratorA;
    double *denominatorA;
    double *numeratorB;
    double *denominatorB;
    double *gamma1;
    double *block; /* the one allocation that the five blocks lie in */
} HMMCounts;

/* Number of doubles of a record's blocks, N*N + N*M + 3*N (0 for sizes
 * below 1). */
size_t HMMCountsSize(int N, int M);
/* A record of zeros, nseq = 0.  After a failure the record holds nothing
 * (block is NULL) and HMMCountsFree may still be called. */
int HMMCountsAlloc(HMMCounts *c, int N, int M);
void HMMCountsFree(HMMCounts *c);
/* Zeros, logprob 0, nseq = 0. */
void HMMCountsClear(HMMCounts *c);
/* total := total + c, value by value (logprob included), nseq added; when
 * total holds no sequence yet its values become copies of c's, so that a
 * sum over sequences starts from the first sequence's value.  A record c
 * of no sequence adds nothing.  Records of different sizes give
 * HMM_ERR_ARG. */
int HMMCountsAdd(HMMCounts *total, const HMMCounts *c);

/* Working arrays of the passes for sequences up to `capacity` positions
 * under models of N states and M symbols: alpha, beta, gamma
 * [1..capacity][1..N], the scale vector and the sums' scratch, about
 * 24 * capacity * N bytes.  One per thread.  NULL when the memory cannot
 * be had or a size is below 1. */
typedef struct HMMWork HMMWork;
HMMWork *HMMWorkAlloc(int capacity, int N, int M);
void HMMWorkFree(HMMWork *w);

/* The expectation step of one sequence: the passes and the posterior sweep
 * of BaumWelch, then the record c (allocated for phmm's N and M) is
 * overwritten with that sequence's counts, nseq = 1.  w may be NULL, in
 * which case working arrays are allocated for this call; otherwise it must
 * have been made for phmm's N and M and a capacity of at least T.  A
 * symbol outside 1..M gives HMM_ERR_SYMBOL; on any failure c is left as it
 * was. */
int ExpectedCounts(HMM *phmm, int T, const int *O, HMMWork *w, HMMCounts *c);

/* One re-estimation step from the counts of K = total->nseq sequences,
 * written into the model in place:
 *     A[i][j] = (0.999 * numeratorA) / denominatorA + 0.001
 *     B[i][k] = (0.999 * numeratorB) / denominatorB + 0.001
 *     pi[i]   = (0.999 * gamma1) / K + 0.001
 * With K = 1 this is BaumWelch's re-estimation to the bit.  A record of no
 * sequence, or of other sizes than the model's, gives HMM_ERR_ARG. */
int ReestimateFromCounts(HMM *phmm, const HMMCounts *total);

/* Forms of the passes over one sequence.  The full-array form holds alpha,
 * beta and gamma whole (about 24*T*N bytes, PassFullFormBytes); the
 * checkpointed form keeps rows of alpha and beta only at the boundaries of
 * blocks of about sqrt(T) positions and recomputes each block from them,
 * O(N*sqrt(T)) bytes for about twice the arithmetic.  Both give the same
 * bits: gamma, the expected counts and the log-likelihood.  A budget of 0
 * means no limit. */
size_t PassFullFormBytes(int T, int N, int M);
/* T when the full-array form fits `memory` bytes, otherwise the block
 * length of the checkpointed form; 0 for sizes below 1. */
int PassBlockLength(int T, int N, int M, size_t memory);

/* Receives gamma rows t0..t1 of a sequence, gamma[t][1..N] for t0 <= t <=
 * t1, valid during the call only; any status other than HMM_OK ends the
 * pass, which returns that status. */
typedef int (*HMMGammaRows)(void *arg, int t0, int t1, double *const *gamma);

/* The state posteriors of ComputeGamma after the scaled passes, handed to
 * `rows` in ascending blocks (one block of all T rows in the full-array
 * form), and the log-likelihood of ForwardWithScale in *plogprob, stored
 * before the first block is handed over.  The form is chosen by
 * PassBlockLength for `memory`.  Nothing holds the whole table. */
int StreamPosteriors(HMM *phmm, int T, const int *O, size_t memory, HMMGammaRows rows,
                     void *arg, double *plogprob);

/* The log-likelihood that ForwardWithScale stores, from a few rows of
 * alpha (a few kilobytes whatever T). */
int LogLikelihood(HMM *phmm, int T, const int *O, double *plogprob);

/* The same for sequences held one byte per symbol (HMMByteSequenceSet):
 * the same bits; a block of symbols is widened to int as the kernels
 * reach it (the whole sequence in the full-array form). */
int StreamPosteriorsBytes(HMM *phmm, int T, const unsigned char *O, size_t memory,
                          HMMGammaRows rows, void *arg, double *plogprob);
int LogLikelihoodBytes(HMM *phmm, int T, const unsigned char *O, double *plogprob);

/* A set of sequences, in the order they were read.  O[k] is an
 * offset-indexed int vector O[k][1..T[k]] (free_ivector releases it). */
typedef struct {
    int count;
    int *T;
    int **O;
    int capacity; /* entries allocated in T and O */
} HMMSequenceSet;

/* Appends every sequence of fp to the set, which starts zero-filled
 * (HMMSequenceSet set = {0}) or holds earlier sequences: each a
 * "T= <length>" header and its symbols, one after another, up to the end
 * of the stream.  Headers and symbols are scanned as ReadSequence scans
 * them; white space before a header and at the end is skipped.  A stream
 * with no sequence, a header that cannot be read, a length below 1, or a
 * symbol that cannot be read (the stream ends, or text that is not a
 * number, such as the next header, stands where it should be) gives
 * HMM_ERR_FORMAT with a description in fault (may be NULL) naming the
 * sequence, counted from 1 in this stream, and the position, e.g.
 * "sequence 2, position 7: the stream ends (the sequence has 6 of its 9
 * symbols)"; a read error gives HMM_ERR_IO.  The sequences read before a
 * failure stay in the set; on success fault is the empty string.  Symbols
 * are stored as read: FirstBadSymbol checks them against a model. */
int ReadSequenceSet(FILE *fp, HMMSequenceSet *set, char *fault, size_t faultsize);
void FreeSequenceSet(HMMSequenceSet *set);

/* A set of sequences of a model of at most 255 symbols, one byte per
 * symbol: O[k][1..T[k]] (FreeByteSequenceSet releases them). */
typedef struct {
    int count;
    int *T;
    unsigned char **O;
    int capacity;
} HMMByteSequenceSet;
/* ReadSequenceSet into bytes for a model of M symbols (1 <= M <= 255,
 * otherwise HMM_ERR_ARG): every symbol is checked as it is read, and one
 * outside 1..M gives HMM_ERR_SYMBOL with fault, e.g., "sequence 2:
 * position 7 holds 300, not a symbol of the model (1..8)".  Other faults
 * as ReadSequenceSet describes them. */
int ReadByteSequenceSet(FILE *fp, int M, HMMByteSequenceSet *set, char *fault,
                        size_t faultsize);
void FreeByteSequenceSet(HMMByteSequenceSet *set);
/* The first position of O[1..T] whose symbol is outside 1..M, or 0. */
long long FirstBadSymbol(int T, const int *O, int M);

/* The model file format of ReadHMM, in PrintHMM's layout, with every value
 * written with 17 significant digits ("%.17g "), so that reading it back
 * gives the same doubles.  The stream is flushed, so that a failed write
 * is reported (HMM_ERR_IO); it is not closed. */
int WriteHMMExact(FILE *fp, const HMM *phmm);

/* Options of FitSequences; HMMFitOptionsInit sets the defaults given. */
typedef struct {
    double tolerance;  /* 0.0001: the loop ends after the first gain not above it (NaN too) */
    int max_iter;      /* 1000: at most this many re-estimations; below 1, no cap */
    int threads;       /* 0: the processors available */
    size_t memory;     /* working-memory budget in bytes, 0: no limit.  Each
                          thread gets memory / threads; a sequence whose
                          full-array passes (PassFullFormBytes) do not fit
                          that share runs in the checkpointed form, with
                          the same bits */
    /* Called on the calling thread after each iteration (1, 2, ...) with
     * the log-likelihood under the re-estimated model and its gain;
     * returning 0 ends the fit there. */
    int (*callback)(void *arg, int iteration, double logprob, double gain);
    void *callback_arg;
} HMMFitOptions;
void HMMFitOptionsInit(HMMFitOptions *opt);

typedef struct {
    int niter;               /* re-estimations done */
    double logprobinit;      /* sum of the sequences' log-likelihoods under the start */
    double logprobfinal;     /* the same under the fitted model */
    int reached_max_iter;    /* 1 when the cap ended the loop (not when the
                                iteration on the cap converged anyway) */
    int stopped_by_callback; /* 1 when the callback ended it (likewise) */
} HMMFitResult;

/* Baum-Welch on K sequences together (T[k], O[k][1..T[k]], k = 0..K-1),
 * the model re-estimated in place.  Each expectation step forms the counts
 * of every sequence and adds them in sequence order; with K = 1 it is
 * BaumWelch exactly.  Threads share the sequences of a step; the result does
 * not depend on their number.  opt NULL takes the defaults; result may be
 * NULL.  A length below 1 gives HMM_ERR_ARG and a symbol outside 1..M
 * HMM_ERR_SYMBOL, both before the model is touched.  On a later failure
 * (memory) the model holds the last complete re-estimation. */
int FitSequences(HMM *phmm, int K, const int *T, int *const *O, const HMMFitOptions *opt,
                 HMMFitResult *result);
/* FitSequences for sequences held one byte per symbol: the same fit, bit
 * for bit.  Each thread widens the sequence it works on to int when its
 * full arrays fit the budget, and a block at a time otherwise. */
int FitByteSequences(HMM *phmm, int K, const int *T, unsigned char *const *O,
                     const HMMFitOptions *opt, HMMFitResult *result);

/* ---- Model choice and path comparison ----------------------------------
 *
 * The number of free parameters of a model and the information criteria
 * built on it, for choosing the number of states; and the comparison of a
 * state path with a reference path whose states may be numbered otherwise
 * (a fitted model's states come in no particular order). */

/* The free parameters k of a model: for each row of pi, A and B, the number
 * of its non-zero entries minus one, a row of zeros counting 0.  `fix`
 * holds the parts a fit kept as they were (1: pi, 2: A, 4: B, added
 * together), which are left out.  -1 for a null model or sizes below 1. */
long long HMMFreeParameters(const HMM *phmm, int fix);
/* Akaike's criterion of a fit of total log-likelihood L and k free
 * parameters, -2*L + 2*k, and Schwarz's (Bayesian) criterion over P
 * positions, -2*L + k*ln(P), each evaluated in double in the order
 * written.  Smaller is better. */
double HMMAIC(double L, long long k);
double HMMBIC(double L, long long k, long long P);

/* A set of state paths, q[k][1..T[k]] (offset-indexed from 1, as
 * sequences are) for k = 0..count-1, states from 1. */
typedef struct HMMPathSet {
    int count;
    int *T;
    int **q;
    int capacity; /* entries allocated in T and q */
} HMMPathSet;
/* Appends every path of fp to the set, which starts zero-filled or holds
 * earlier paths.  The forms the programs write are read alike, told apart
 * by the stream's first word: the sequence file form ("T= <length>" and
 * the states, as hmmpost sample --states writes them), one line per
 * position ("<position> <state>") or one line per run of one state
 * ("<first> <last> <state>"), the last two as hmmpost decode writes them,
 * with the paths separated by an empty line.  Positions must run from 1
 * without a gap and states must be at least 1; a line that breaks the form
 * gives HMM_ERR_FORMAT with a description in fault (may be NULL) naming the
 * path, counted from 1 in this stream, and the line or position, without
 * the line's content.  A read error gives HMM_ERR_IO.  The paths read
 * before a failure stay in the set. */
int HMMReadPathSet(FILE *fp, HMMPathSet *set, char *fault, size_t faultsize);
void HMMFreePathSet(HMMPathSet *set);

/* Adds to the confusion matrix of n states, confusion[(i-1)*n + (j-1)] the
 * positions where the reference path holds state i and the other path
 * state j, the positions of one pair of paths truth[1..T], path[1..T].  A
 * state outside 1..n gives HMM_ERR_ARG, before anything is added. */
int HMMConfusionAdd(long long *confusion, int n, int T, const int *truth, const int *path);
/* The one-to-one relabelling of the other path's states that maximises the
 * matches, from a confusion matrix of n states (rows: the reference path's
 * states, columns: the other's): relabel[j-1] receives the reference state
 * given to state j, a permutation of 1..n, and *matches the positions that
 * then agree.  The assignment is solved exactly by shortest augmenting
 * paths (Jonker and Volgenant's form of the Hungarian method) in O(n^3)
 * time and O(n) memory besides the matrix; of several best relabellings
 * the same one is always given, the identity when it is one of them. */
int HMMBestRelabelling(int n, const long long *confusion, int *relabel, long long *matches);

#ifdef __cplusplus
}
#endif

#endif
