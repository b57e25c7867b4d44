// The passes of the full-array form over arrays held as T rows of N
// doubles (row t at values + (t-1)*N) with no row pointers of their own.
// The kernels take row pointers; they reach these arrays through windows
// of them formed block by block (views, 2 * pass_rows + 4 pointers), so a
// form that holds the arrays whole holds no pointer per position.  Every
// value is the bits of the passes over row-pointer matrices: the kernels'
// range entry points continue where the last call stopped.  Internal to
// the library.
#ifndef HMM_FLAT_H
#define HMM_FLAT_H

#include "estep.h"
#include "hmm.h"

namespace flat {

// beta may be null: then gamma_over_alpha forms beta a block at a time,
// from the last block, in beta_block[1..L+1] (row L+1 carries the row after
// the block).  The sums form each block's gamma in gamma_block[1..L]
// (gamma_over_alpha writes over alpha itself); both blocks are matrices of
// N columns as dmatrix gives them.  The passes over
// whole arrays run pass_rows positions a call (pass_rows >= L): long calls
// lose their set-up, such as a copy of A, in their work.
// scale[1..T] is working storage.
struct Arrays {
    HMM *phmm;
    int T;
    const int *O;
    int L;
    double *alpha, *beta, *scale;
    double **views, **beta_block, **gamma_block;
    int pass_rows;
    // The views hold rows 0..T of alpha and beta already, placed once by
    // place_views (T <= pass_rows): no pass forms them again.
    bool views_placed = false;
};

// The views of a sequence of up to pass_rows positions, in one window over
// the whole of alpha and of beta: a caller that keeps its arrays from
// sequence to sequence places them once.
void place_views(double **views, int pass_rows, double *alpha, double *beta, int N);

// alpha and scale of ForwardWithScale; returns its log-likelihood.
double forward(const Arrays &a);
// beta of BackwardWithScale (a.beta must be there).
void backward(const Arrays &a);
// gamma and the sums of the posterior sweep, as posterior_sums forms them;
// gamma rows 1 and T go to gamma_first[1..N] and gamma_last[1..N].
void sums(const Arrays &a, estep::PosteriorSums *s, double *gamma_first, double *gamma_last);
// gamma replaces alpha, block by block from the last, from beta whole or
// formed in beta_block; nothing reads a block's alpha after its gamma.
void gamma_over_alpha(const Arrays &a);

}  // namespace flat

#endif
