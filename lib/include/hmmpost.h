/* The workflow interface: sequences and sets of them, posteriors,
 * likelihoods and most probable paths of any length within a memory
 * budget, expected counts and the fit of a model to many sequences, exact
 * model files and random draws from a generator of the caller's own.
 *
 * Every routine and type here carries the prefix HMM.  The routines use the
 * kernels of hmm.h, so that the same question gets the same bits, but
 * unlike those routines they never end the process: each reports failure
 * through its return value, a status below (HMM_OK, 0, for success), and
 * leaves the caller's data as documented.  Inputs are const; arguments come
 * in the order model, data, options, outputs; an allocator HMMxAlloc is
 * undone by HMMxFree with the same first argument.  Models, sequences and
 * paths are indexed from 1 as in hmm.h; a count record holds flat 0-based
 * blocks, which are what a distributed fit moves between machines.
 */
#ifndef HMM_HMMPOST_H
#define HMM_HMMPOST_H

#include <stddef.h>
#include <stdio.h>

#include "hmm.h"

/* The library's version, also given by HMMVersion() for the library that a
 * program runs with. */
#define HMMPOST_VERSION_MAJOR 2
#define HMMPOST_VERSION_MINOR 0
#define HMMPOST_VERSION_PATCH 0
#define HMMPOST_VERSION "2.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* "major.minor.patch" of the library linked. */
const char *HMMVersion(void);

/* ---- status ------------------------------------------------------------ */

/* Status of a workflow routine. */
enum {
    HMM_OK = 0,
    HMM_ERR_NOMEM = 1,   /* an allocation failed */
    HMM_ERR_ARG = 2,     /* an argument out of range: N, M or T below 1, a null pointer */
    HMM_ERR_SYMBOL = 3,  /* an observation outside 1..M */
    HMM_ERR_IO = 4,      /* a read or write of a stream failed */
    HMM_ERR_FORMAT = 5,  /* a file's content is not of its format */
    HMM_ERR_NOT_FINITE = 6 /* a fit's log-likelihood is NaN or -inf, or its model not finite */
};
/* A short English description of a status, e.g. "out of memory". */
const char *HMMStatusText(int status);

/* The widest instruction set the vector kernels may use: the best this
 * processor runs, capped by the environment variable HMMPOST_ISA when it is
 * set and not empty ("generic", "avx2" or "avx512", in lower case; a cap
 * above what the processor runs is no cap).  *name, when name is not null,
 * receives that set's name.  Returns HMM_ERR_ARG when HMMPOST_ISA holds any
 * other value: the kernels then run the generic path, so the results are
 * still exact, and the caller decides whether to go on.  Every path gives
 * the same bits; the cap changes only the speed. */
int HMMInstructionSet(const char **name);


/* ---- sequences ----------------------------------------------------------- */

/* One observation sequence: T symbols held either as int, O[1..T], or one
 * byte per symbol, O8[1..T] (models of up to 255 symbols); exactly one of
 * the two is set.  labels[1..T], when not NULL, gives at each position 0
 * (unknown) or the state 1..N the position is known to be in: there the
 * emission probability of every other state is taken as 0.0, in every
 * pass, posterior, count and path (the same bits in every form and on
 * every instruction set), so that a fully labelled set gives the
 * supervised estimate.  numeratorB[i][k] of a labelled sequence is the sum
 * over its unlabelled positions with symbol k, then that over the
 * positions labelled 1, 2, ..., N in turn.  A label outside 0..N gives
 * HMM_ERR_ARG; HMMBaumWelchInPlace takes no labels. */
typedef struct HMMSequence {
    int T;
    const int *O;
    const unsigned char *O8;
    const int *labels;
} HMMSequence;

/* The first position of s whose symbol is outside 1..M, or 0. */
long long HMMFirstBadSymbol(const HMMSequence *s, int M);

/* A set of sequences, seq[0..count-1], in the order they were read.  The
 * set owns the symbols of its sequences (HMMFreeSequenceSet releases them),
 * not their labels. */
typedef struct HMMSequenceSet {
    int count;
    HMMSequence *seq;
    int capacity; /* entries allocated in seq */
} HMMSequenceSet;

/* Appends every sequence of fp to the set, which starts zero-filled
 * (HMMSequenceSet set = {0}) or holds earlier sequences: each a
 * "T= <length>" header and its symbols, one after another, up to the end
 * of the stream.  Headers and symbols are scanned as ReadSequence scans
 * them; white space before a header and at the end is skipped.
 *
 * For a model of 1 <= M <= 255 symbols each symbol is held in one byte
 * (O8) and checked as it is read: one outside 1..M gives HMM_ERR_SYMBOL
 * with fault, e.g., "sequence 2: position 7 holds 300, not a symbol of the
 * model (1..8)".  For any other M the symbols are held as int (O) and
 * stored as read: HMMFirstBadSymbol checks them against a model.
 *
 * A stream with no sequence, a header that cannot be read, a length below
 * 1, or a symbol that cannot be read (the stream ends, or text that is not
 * a number, such as the next header, stands where it should be) gives
 * HMM_ERR_FORMAT with a description in fault (may be NULL) naming the
 * sequence, counted from 1 in this stream, and the position, e.g.
 * "sequence 2, position 7: the stream ends (the sequence has 6 of its 9
 * symbols)"; a read error gives HMM_ERR_IO.  The sequences read before a
 * failure stay in the set; on success fault is the empty string. */
int HMMReadSequenceSet(FILE *fp, int M, HMMSequenceSet *set, char *fault, size_t faultsize);
/* Releases the symbols of every sequence and the set's entries, and leaves
 * the set empty (zero-filled). */
void HMMFreeSequenceSet(HMMSequenceSet *set);

/* ---- the schedule of long sequences -------------------------------------- */

/* Forms of the passes over one sequence.  The full-array form holds
 * arrays of all T positions; the checkpointed form keeps rows of alpha
 * and beta only at the boundaries of blocks of about sqrt(T) positions and
 * recomputes each block from them, O(N*sqrt(T)) bytes for about twice the
 * arithmetic.  Both give the same bits: gamma, the expected counts and the
 * log-likelihood.  A budget of 0 means no limit.  The sizes below count,
 * for M up to 255, a sequence held in bytes, which the full-array form
 * widens to int (4*(T+1) bytes), and are 0 for sizes below 1.
 *
 * The expectation step of one sequence (HMMExpectedCounts, HMMExpectation,
 * HMMFit) in the full-array form holds alpha and beta whole
 * (HMMWorkAlloc's arrays, about 16*T*N bytes): HMMPassFullFormBytes.
 * HMMPassBlockLength gives T when that fits `memory` bytes, otherwise the
 * block length of the checkpointed form. */
size_t HMMPassFullFormBytes(int T, int N, int M);
int HMMPassBlockLength(int T, int N, int M, size_t memory);
/* The posteriors of one sequence (HMMStreamPosteriors) in the full-array
 * form hold one T x N array, which takes alpha and then gamma, its row
 * pointers and blocks of 256 rows of beta and gamma (about 8*T*N bytes):
 * HMMPosteriorFullFormBytes.  HMMPosteriorBlockLength is the form that
 * HMMStreamPosteriors chooses for `memory`, as HMMPassBlockLength. */
size_t HMMPosteriorFullFormBytes(int T, int N, int M);
int HMMPosteriorBlockLength(int T, int N, int M, size_t memory);
/* T when the back-pointers of a most probable path of T positions fit
 * `memory` bytes (0: no limit), otherwise a block length of about
 * sqrt(T); 0 for sizes below 1. */
int HMMViterbiBlockLength(int T, int N, size_t memory);
/* A thread's share of a budget that `threads` threads split: memory /
 * threads, at least 1 byte of a budget that is not 0 (0: no limit stays
 * no limit); threads below 1 count as 1. */
size_t HMMThreadShare(size_t memory, int threads);
/* Asks the kernel to back the 2 MiB pages that lie wholly inside
 * block[0..bytes) with huge pages: a pass touches every page of its arrays
 * once, and at 4 KiB a page the page faults cost as much as the
 * arithmetic.  Advice only: nothing else changes, whether it is taken or
 * not. */
void HMMAdviseHugePages(void *block, size_t bytes);
/* The processors this process may run on (its affinity mask, else the
 * processors online), at least 1: what a thread count of 0 means. */
int HMMProcessorCount(void);

/* ---- posteriors, likelihood, paths --------------------------------------- */

/* Receives gamma rows t0..t1 of a sequence, gamma[t][1..N] for t0 <= t <=
 * t1, valid during the call only; any status other than HMM_OK ends the
 * pass, which returns that status. */
typedef int (*HMMGammaRows)(void *arg, int t0, int t1, double *const *gamma);

/* The state posteriors of ComputeGamma after the scaled passes, handed to
 * `rows` in ascending blocks, and the log-likelihood of ForwardWithScale
 * in *plogprob, stored before the first block is handed over.  The form is
 * chosen by HMMPosteriorBlockLength for `memory`.  A symbol outside 1..M gives
 * HMM_ERR_SYMBOL, before anything is handed over. */
int HMMStreamPosteriors(const HMM *phmm, const HMMSequence *s, size_t memory,
                        HMMGammaRows rows, void *arg, double *plogprob);

/* The state 1..N of the largest of row[1..N], the lowest on ties: the state
 * of posterior decoding at a position whose posteriors are row.  Each entry
 * is compared with the best so far by >, so a NaN entry never becomes the
 * best and a NaN best is never replaced. */
int HMMMostProbableState(const double *row, int N);

/* The log-likelihood that ForwardWithScale stores, from a few rows of
 * alpha (a few kilobytes whatever T). */
int HMMLogLikelihood(const HMM *phmm, const HMMSequence *s, double *plogprob);

/* Most probable state path, in natural-log space: q[1..T] receives the path
 * and *plogprob its log-probability.  Ties go to the lowest state.  The
 * back-pointers (one byte per position and state up to 256 states) are
 * kept whole when they fit `memory` (0: no limit), and otherwise for a
 * block of HMMViterbiBlockLength positions at a time, recomputed from rows
 * kept at the blocks' ends: about twice the work for O(N*sqrt(T)) memory,
 * the same path and log-probability.  A symbol outside 1..M gives
 * HMM_ERR_SYMBOL; on any failure q and *plogprob are left as they were. */
int HMMViterbi(const HMM *phmm, const HMMSequence *s, size_t memory, int *q,
               double *plogprob);
/* The same with the path held one byte per position, q[1..T], for models
 * of at most 255 states (more give HMM_ERR_ARG). */
int HMMViterbiPathBytes(const HMM *phmm, const HMMSequence *s, size_t memory,
                        unsigned char *q, double *plogprob);

/* ---- model files ---------------------------------------------------------- */

/* The model file format of ReadHMM, in PrintHMM's layout, with every value
 * written with 17 significant digits ("%.17g "), so that reading it back
 * gives the same doubles.  The stream is flushed, so that a failed write
 * is reported (HMM_ERR_IO); it is not closed. */
int HMMWriteExact(FILE *fp, const HMM *phmm);
/* ReadHMMChecked with a status: HMM_OK when the whole model was read;
 * HMM_ERR_FORMAT with the description in fault when an item cannot be
 * read (HMM_ERR_IO when the stream reports a read error); HMM_ERR_NOMEM
 * when the model's arrays cannot be had, instead of ending the process.
 * After a failure the record is as ReadHMMChecked leaves it: nothing
 * allocated when the sizes failed, an empty model that FreeHMM releases
 * otherwise. */
int HMMReadModel(FILE *fp, HMM *phmm, char *fault, size_t faultsize);

/* ---- random draws ---------------------------------------------------------- */

/* A generator of one's own, for draws without the process-wide generator
 * of hmmsetseed and hmmgetrand: seeded alike, it gives exactly their
 * numbers, so HMMRandomModel gives InitHMM's model and HMMSampleSequence
 * GenSequenceArray's sequence for the same seed.  Generators share
 * nothing: one per thread needs no lock.  A copy made by assignment
 * continues independently from where the original stood.  The fields are
 * private. */
typedef struct HMMRandom {
    void *data_[8];
    int state_[32];
} HMMRandom;
void HMMRandomSeed(HMMRandom *r, int seed);
/* The next draw in [0, 1], as hmmgetrand computes it. */
double HMMRandomUniform(HMMRandom *r);
/* InitHMM's draws from r into *out, whose arrays are allocated as InitHMM
 * allocates them (FreeHMM releases them); HMM_ERR_NOMEM instead of ending
 * the process, and then out holds nothing. */
int HMMRandomModel(HMMRandom *r, int N, int M, HMM *out);
/* GenSequenceArray's draws from r, without seeding: q[1..T] and O[1..T],
 * allocated by the caller. */
int HMMSampleSequence(const HMM *phmm, HMMRandom *r, int T, int *O, int *q);

/* ---- counts, the expectation step, the fit ---------------------------------- */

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
typedef struct HMMCounts {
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
 * under models of N states and M symbols: alpha and beta
 * [1..capacity][1..N], gamma a block of positions at a time, the scale
 * vector and the sums' scratch, about 16 * capacity * N bytes.  One per thread.  NULL when the memory cannot
 * be had or a size is below 1. */
typedef struct HMMWork HMMWork;
HMMWork *HMMWorkAlloc(int capacity, int N, int M);
void HMMWorkFree(HMMWork *w);

/* The expectation step of one sequence: the passes and the posterior sweep
 * of BaumWelch, then the record c (allocated for phmm's N and M) is
 * overwritten with that sequence's counts, nseq = 1.  w may be NULL, in
 * which case working arrays are allocated for this call; otherwise it must
 * have been made for phmm's N and M and a capacity of at least T (a
 * sequence of bytes is widened a block at a time in storage of the call's
 * own).  A symbol outside 1..M gives HMM_ERR_SYMBOL; on any failure c is
 * left as it was. */
int HMMExpectedCounts(const HMM *phmm, const HMMSequence *s, HMMWork *w, HMMCounts *c);

/* ---- exact totals ----------------------------------------------------------- */

/* The totals of count records over many sequences, exact: one accumulator
 * per entry of a record (the five blocks and logprob) holds the exact real
 * sum of the values added, as a fixed-point integer of 2176 bits in units of
 * 2^-1074 (272 bytes, and one byte of state for NaN, infinities and the sign
 * of zero; about 273 * (N*N + N*M + 3*N + 1) bytes in all).  So no order or
 * grouping of the additions and merges changes a total, and each thread or
 * machine can add its own sequences and merge the partial totals at the
 * end.  HMMTotalsRound gives each total correctly rounded: the double
 * nearest the exact sum, ties to even; +inf beside -inf, or any NaN, gives
 * NaN (the largest NaN added, bit for bit), an infinity alone gives that
 * infinity, and an exact zero is -0.0 only when every value added was
 * -0.0.  The total of one record is that record, bit for bit. */
typedef struct HMMTotals HMMTotals;
/* Totals of nothing for records of N states and M symbols into *t (NULL on
 * a failure). */
int HMMTotalsAlloc(HMMTotals **t, int N, int M);
void HMMTotalsFree(HMMTotals *t);
/* Back to the totals of nothing. */
void HMMTotalsClear(HMMTotals *t);
/* The number of sequences counted: the nseq of the records added. */
long long HMMTotalsCount(const HMMTotals *t);
/* Adds every value of c, and c->nseq; a record of no sequence adds
 * nothing.  Sizes other than the totals' give HMM_ERR_ARG. */
int HMMTotalsAdd(HMMTotals *t, const HMMCounts *c);
/* t := t + other, exactly; other is left as it is. */
int HMMTotalsMerge(HMMTotals *t, const HMMTotals *other);
/* The rounded totals into out (allocated for the same sizes), nseq
 * included. */
int HMMTotalsRound(const HMMTotals *t, HMMCounts *out);
/* A compact form of the totals for moving them between processes and
 * machines, the same bytes on every machine: HMMTotalsPackedSize bytes,
 * written by HMMTotalsPack into buf (HMM_ERR_ARG when size is smaller).
 * HMMTotalsUnpack replaces t's totals by those of a packed buffer of the
 * same sizes (HMM_ERR_ARG when N or M differ); a buffer that is not such a
 * form gives HMM_ERR_FORMAT and leaves t as it was. */
size_t HMMTotalsPackedSize(const HMMTotals *t);
int HMMTotalsPack(const HMMTotals *t, void *buf, size_t size);
int HMMTotalsUnpack(HMMTotals *t, const void *buf, size_t size);

/* ---- options, re-estimation and the loop ------------------------------------ */

/* Re-estimation rules. */
enum {
    /* The maximum-likelihood step, with pseudo-counts: for row i of A,
     *     n_j = numeratorA[i][j] + (start A[i][j] != 0 ? prior_A : 0), j = 1..N,
     *     s = n_1 + ... + n_N (from 0.0, ascending), A[i][j] = n_j / s,
     * and the row is kept as it was when s is not > 0 or not finite; B the
     * same from numeratorB with prior_B, pi from gamma1 with prior_pi.  The
     * rows sum to 1, and the start's zeros stay zero. */
    HMM_RULE_NORMALISED = 0,
    /* BaumWelch's step, every entry smoothed and no row renormalised:
     *     A[i][j] = (0.999 * numeratorA) / denominatorA + 0.001
     *     B[i][k] = (0.999 * numeratorB) / denominatorB + 0.001
     *     pi[i]   = (0.999 * gamma1) / K + 0.001,   K = nseq
     * (the division by K = 1 is exact, so one sequence's record gives
     * BaumWelch's model to the bit).  It takes no pseudo-counts. */
    HMM_RULE_CLASSIC = 1
};
/* Parts of a model that a fit leaves as they were in the start. */
enum { HMM_FIX_PI = 1, HMM_FIX_A = 2, HMM_FIX_B = 4 };

/* Options of a fit; HMMFitOptionsInit sets the defaults given. */
typedef struct HMMFitOptions {
    int rule;          /* HMM_RULE_NORMALISED */
    double prior_A;    /* 0: pseudo-counts of the normalised rule, each */
    double prior_B;    /*    finite and >= 0 */
    double prior_pi;
    int fix;           /* 0: HMM_FIX_* of the parts not re-estimated */
    double tolerance;  /* 0.0001: the loop ends after the first gain not above it */
    double rtol;       /* 0 (off): when above 0, the loop ends instead after
                          the first gain not above rtol * |log-likelihood| */
    int max_iter;      /* 1000: at most this many re-estimations; below 1, no cap */
    int threads;       /* 0: the processors available */
    size_t memory;     /* working-memory budget in bytes, 0: no limit.  Each
                          thread gets HMMThreadShare(memory, threads); a
                          sequence whose full-array passes
                          (HMMPassFullFormBytes) do not fit that share runs
                          in the checkpointed form, with the same bits */
    /* Called on the calling thread after each iteration (1, 2, ...) with
     * the log-likelihood under the re-estimated model and its gain;
     * returning 0 ends the fit there. */
    int (*callback)(void *arg, int iteration, double logprob, double gain);
    void *callback_arg;
} HMMFitOptions;
void HMMFitOptionsInit(HMMFitOptions *opt);

/* Why a fit failed with HMM_ERR_NOT_FINITE. */
enum {
    HMM_FAILED_NONE = 0,
    HMM_FAILED_LOGPROB = 1, /* a sequence's log-likelihood is NaN or -inf */
    HMM_FAILED_MODEL = 2    /* a re-estimated entry is NaN or infinite */
};

typedef struct HMMFitResult {
    int niter;               /* re-estimations done */
    double logprobinit;      /* the log-likelihood of the data under the start */
    double logprobfinal;     /* the same under the fitted model */
    int reached_max_iter;    /* 1 when the cap ended the loop (not when the
                                iteration on the cap converged anyway) */
    int stopped_by_callback; /* 1 when the callback ended it (likewise) */
    int failure;             /* HMM_FAILED_*, the cause of HMM_ERR_NOT_FINITE */
    int failed_iteration;    /* its iteration: 0 the start, k the k-th re-estimation */
    int failed_sequence;     /* HMM_FAILED_LOGPROB: the first such sequence, from 0 */
    long long failed_position; /* and its first position of probability 0, or 0 */
} HMMFitResult;

/* One re-estimation step from the totals of total->nseq sequences, written
 * into model by the rule of opt (NULL: the defaults).  start is the model
 * the fit started from (NULL: model itself): the normalised rule adds
 * pseudo-counts where it is not zero, and the parts that opt->fix names
 * become the start's, bit for bit.  A record of no sequence, sizes other
 * than the model's, an unknown rule or part, a pseudo-count that is
 * negative or not finite, or one with the classic rule give HMM_ERR_ARG
 * and leave the model. */
int HMMReestimate(HMM *model, const HMM *start, const HMMCounts *total,
                  const HMMFitOptions *opt);

/* The stop rule of every fit, in one place: after each iteration the gain
 * is the log-likelihood less the one before.  The callback, if any, is
 * called first; then the loop ends when the gain is not above the tolerance
 * (or rtol * |log-likelihood|: a NaN gain ends it too), otherwise when the
 * callback returned 0 (stopped_by_callback), otherwise when the cap is
 * reached (reached_max_iter).  HMMLoopBegin takes the options (NULL: the
 * defaults) and the log-likelihood under the start; HMMLoopContinue takes
 * that of the latest iteration and returns 1 to go on, 0 to stop.  The
 * outcome so far is in result. */
typedef struct HMMLoop {
    double tolerance, rtol;
    int max_iter;
    int (*callback)(void *arg, int iteration, double logprob, double gain);
    void *callback_arg;
    double logprob; /* the latest log-likelihood */
    HMMFitResult result;
} HMMLoop;
void HMMLoopBegin(HMMLoop *loop, const HMMFitOptions *opt, double logprob_start);
int HMMLoopContinue(HMMLoop *loop, double logprob);

/* An expectation step that HMMRunLoop drives: passes() runs the passes of
 * the data under model and stores the log-likelihood; complete() then
 * finishes the step, with sums != 0 by writing the counts of the data under
 * that model into total, with 0 (the loop ends there) by forming only what
 * its owner keeps of the last model, if anything.  A status other than
 * HMM_OK ends the loop, which returns it. */
typedef struct HMMExpectationStep {
    int (*passes)(void *arg, const HMM *model, double *plogprob);
    int (*complete)(void *arg, const HMM *model, int sums, HMMCounts *total);
    void *arg;
} HMMExpectationStep;

/* Baum-Welch's loop over any expectation step: the step under the start,
 * then re-estimation (HMMReestimate from start with opt) and the step again
 * until HMMLoopContinue stops; total is the step's record (allocated for the
 * model's sizes), loop the outcome.  With checked 0, NaN and infinities
 * flow on as in BaumWelch; with checked 1 the loop ends with
 * HMM_ERR_NOT_FINITE at the first log-likelihood that is NaN or -inf
 * (loop->result.failure HMM_FAILED_LOGPROB, under the start: iteration 0)
 * or model entry that is not finite (HMM_FAILED_MODEL), leaving the model
 * of that iteration. */
int HMMRunLoop(HMM *model, const HMM *start, const HMMExpectationStep *step,
               const HMMFitOptions *opt, int checked, HMMCounts *total, HMMLoop *loop);


/* ---- the expectation step of a set, the fit ---------------------------------- */

/* The counts of every sequence of the set under the model, added exactly
 * into out (overwritten; allocated for the model's sizes).  The sequences
 * are shared among opt->threads threads (0: the processors available),
 * each adding its own into totals of its own, merged at the end; each
 * thread gets HMMThreadShare(opt->memory, threads) and runs a sequence
 * whose full arrays do not fit in the checkpointed form.  Neither the
 * threads nor the budget change a bit.  opt NULL takes the defaults.  A
 * length below 1 or a label outside 0..N gives HMM_ERR_ARG, a symbol
 * outside 1..M HMM_ERR_SYMBOL. */
int HMMExpectation(const HMM *model, const HMMSequenceSet *set, const HMMFitOptions *opt,
                   HMMTotals *out);

/* Baum-Welch on the sequences of a set together, the model re-estimated in
 * place by the rule of opt: HMMRunLoop (checked) over HMMExpectation.  With
 * one sequence and the classic rule it is BaumWelch exactly.  opt NULL
 * takes the defaults; result may be NULL.  The refusals of HMMExpectation,
 * and options that HMMReestimate refuses, a NaN tolerance or an rtol that
 * is NaN or negative (HMM_ERR_ARG) come before the model is touched.  A
 * log-likelihood that is NaN or -inf, under the start or after an
 * iteration, or a re-estimated entry that is not finite gives
 * HMM_ERR_NOT_FINITE with the cause in result: the first sequence of
 * probability 0 and its first position of probability 0, or the
 * iteration.  On any failure the model is left as it was given. */
int HMMFit(HMM *phmm, const HMMSequenceSet *data, const HMMFitOptions *opt,
           HMMFitResult *result);

/* ---- Model choice and path comparison ----------------------------------
 *
 * The number of free parameters of a model and the information criteria
 * built on it, for choosing the number of states; and the comparison of a
 * state path with a reference path whose states may be numbered otherwise
 * (a fitted model's states come in no particular order). */

/* The free parameters k of a model: for each row of pi, A and B, the number
 * of its non-zero entries minus one, a row of zeros counting 0.  `fix`
 * holds the parts a fit kept as they were (HMM_FIX_PI, HMM_FIX_A,
 * HMM_FIX_B, or-ed together), which are left out.  -1 for a null model or
 * sizes below 1. */
long long HMMFreeParameters(const HMM *phmm, int fix);
/* Akaike's criterion of a fit of total log-likelihood L and k free
 * parameters, -2*L + 2*k, and Schwarz's (Bayesian) criterion over P
 * positions, -2*L + k*ln(P), each evaluated in double in the order
 * written.  Smaller is better. */
double HMMAIC(double L, long long k);
double HMMBIC(double L, long long k, long long P);
/* The correctly rounded sum of x[0..n-1] into *sum, as HMMTotals forms
 * totals (the same for any order of the values): the total L of
 * per-sequence log-likelihoods that the criteria take.  n = 0 gives 0.0. */
int HMMSumExact(long long n, const double *x, double *sum);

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

/* ---- one-array passes ------------------------------------------------------ */

/* The posteriors of one sequence in one array of T rows of N doubles, the
 * footprint of evalpost: values holds T*N doubles (row t at values +
 * (t-1)*N), which take alpha and then gamma, beta being formed a block at
 * a time from the last block; rows, a block of T + 1 pointers, serves as
 * the scale vector during the passes and holds on return the row pointers
 * of the table, rows[t][1..N] = gamma[t][1..N] (rows[0] is left to the
 * caller).  *plogprob receives the log-likelihood of ForwardWithScale.
 * The bits of ForwardWithScale, BackwardWithScale and ComputeGamma; a few
 * blocks of 256 rows are allocated beside (and, for a byte sequence, its
 * symbols widened to int). */
int HMMPosteriorsInPlace(const HMM *phmm, const HMMSequence *s, double *values, double **rows,
                         double *plogprob);
/* BaumWelch on one sequence, bit for bit, holding alpha in `alpha` and
 * beta in `beta` (T*N doubles each, as values above) and nothing else of
 * size T: the posterior sums are formed a block at a time, and under the
 * fitted model gamma replaces alpha and rows holds the table's row
 * pointers, as HMMPosteriorsInPlace leaves them.  result (may be NULL)
 * receives the iterations and both log-likelihoods. */
int HMMBaumWelchInPlace(HMM *phmm, const HMMSequence *s, double *alpha, double *beta,
                        double **rows, HMMFitResult *result);

#ifdef __cplusplus
}
#endif

#endif
