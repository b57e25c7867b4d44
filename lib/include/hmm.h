/* Discrete hidden Markov models: the model record and the library routines.
 *
 * States are numbered 1..N and symbols 1..M; every array is offset-indexed
 * from 1 (see nrutil.h): A[1..N][1..N], B[1..N][1..M], pi[1..N], an
 * observation sequence O[1..T], and alpha, beta, gamma [1..T][1..N].
 * Callers allocate the arrays that a routine fills; the routines never
 * validate their arguments and report nothing but allocation failures,
 * which end the process through nrerror.
 */
#ifndef HMM_HMM_H
#define HMM_HMM_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The tag lets callers declare `struct HMM;` ahead of this header. */
typedef struct HMM {
    int N;       /* number of states */
    int M;       /* number of symbols */
    double **A;  /* A[i][j]: probability of moving from state i to state j */
    double **B;  /* B[j][k]: probability that state j emits symbol k */
    double *pi;  /* pi[i]: probability of starting in state i */
} HMM;

/* Random source: the C library's one generator. */
int hmmgetseed(void);       /* the process id */
void hmmsetseed(int seed);  /* srand(seed) */
double hmmgetrand(void);    /* rand() / 2147483647.0, in [0, 1] */

/* Model file: "M= %d", "N= %d", "A:", N*N values, "B:", N*M values,
 * "pi:", N values, in any white-space layout. */
void ReadHMM(FILE *fp, HMM *phmm);
/* Reads as ReadHMM does (labels that do not match are passed over), but
 * stops at the first value that cannot be read (or at a size below 1) and
 * describes it in fault, returning 0; returns 1 when the whole model was
 * read.  The arrays are allocated only once a sixteenth of the values has
 * been read, so a header naming a huge model costs little unless the file
 * holds it.  After a failure past the sizes the record is an empty
 * model (N = M = 0) that FreeHMM releases; after a failure in the sizes
 * nothing is allocated. */
int ReadHMMChecked(FILE *fp, HMM *phmm, char *fault, size_t faultsize);
void PrintHMM(FILE *fp, HMM *phmm);
void CopyHMM(HMM *phmm1, HMM *phmm2); /* phmm2 := deep copy of phmm1 */
void FreeHMM(HMM *phmm);
void InitHMM(HMM *phmm, int N, int M, int seed);

/* Sequence file: "T= %d" then T integers in any white-space layout. */
void ReadSequence(FILE *fp, int *pT, int **pO);
void PrintSequence(FILE *fp, int T, int *O);
void GenSequenceArray(HMM *phmm, int seed, int T, int *O, int *q);
int GenInitalState(HMM *phmm);
int GenNextState(HMM *phmm, int q_t);
int GenSymbol(HMM *phmm, int q_t);

/* Likelihood passes.  The scaled pair divides every position by its own
 * factor scale[t]; *pprob receives the natural log-likelihood.  The
 * unscaled pair stores plain probabilities. */
void ForwardWithScale(HMM *phmm, int T, int *O, double **alpha, double *scale,
                      double *pprob);
void BackwardWithScale(HMM *phmm, int T, int *O, double **beta, double *scale);
void Forward(HMM *phmm, int T, int *O, double **alpha, double *pprob);
void Backward(HMM *phmm, int T, int *O, double **beta, double *pprob);

/* Posteriors and re-estimation.  xi is T slices of N by N, xi[1..T]. */
void ComputeGamma(HMM *phmm, int T, double **alpha, double **beta, double **gamma);
void ComputeXi(HMM *phmm, int T, int *O, double **alpha, double **beta, double ***xi);
double ***AllocXi(int T, int N);
void FreeXi(double ***xi, int T, int N);
void BaumWelch(HMM *phmm, int T, int *O, double **alpha, double **beta,
               double **gamma, int *pniter, double *plogprobinit,
               double *plogprobfinal);

#ifdef __cplusplus
}
#endif

#endif
