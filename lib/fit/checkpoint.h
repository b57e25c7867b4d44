// The passes of one sequence in O(N * sqrt(T)) working memory.
//
// The sequence is cut into blocks of L positions (the last may be
// shorter).  A forward pass keeps only the row of alpha that ends each
// block; a backward pass, block by block from the last, recomputes each
// block's alpha rows and scale factors from the row before it and keeps
// only the row of beta that starts the block; a last sweep in ascending
// blocks recomputes alpha and beta of each block and forms its gamma rows
// and its share of the sums.  Every row depends only on its neighbour and
// the model, and the kernels' range entry points continue where the last
// call stopped, so every value is the bits of the full-array form: gamma,
// the sums of the re-estimation and the log-likelihood (the sum of
// ln(scale[t]) in ascending t, carried across blocks).
//
// With L >= T there is one block, and the arrays are those of the
// full-array form.  Internal to the library.
#ifndef HMM_CHECKPOINT_H
#define HMM_CHECKPOINT_H

#include <stddef.h>

#include "estep.h"
#include "hmm.h"
#include "hmmpost.h"
#include "sequences.h"

namespace checkpoint {

// Bytes that the blocked form with blocks of L positions holds.
size_t blocked_form_bytes(int T, int N, int M, int L);

// Receives gamma rows t0..t1 (gamma[t][1..N]) in ascending blocks; any
// status other than HMM_OK ends the pass and is returned.
typedef int (*GammaRows)(void *arg, int t0, int t1, double *const *gamma);

using sequences::Observations;

// A block of `bytes` on 64-byte boundaries (free releases it), with the
// kernel asked for huge pages where the block spans them: the passes touch
// every page once, and at 4 KiB a page the faults cost as much as the
// arithmetic.  nullptr when it cannot be had.  It takes large_block_bytes
// of the request (SIZE_MAX when that does not fit).
void *large_block(size_t bytes);
size_t large_block_bytes(size_t bytes);

// The state posteriors of a sequence, handed block by block to `rows`,
// and the log-likelihood in *plogprob, stored before the first block is
// handed over.
template <typename Symbol>
int posteriors(HMM *phmm, Observations<Symbol> obs, int L, GammaRows rows, void *arg,
               double *plogprob);

// The expected counts of a sequence into c, as HMMExpectedCounts forms them.
template <typename Symbol>
int counts(HMM *phmm, Observations<Symbol> obs, int L, HMMCounts *c);

// The log-likelihood of ForwardWithScale from a few rows of alpha.
template <typename Symbol>
int log_likelihood(const HMM *phmm, Observations<Symbol> obs, double *plogprob);

}  // namespace checkpoint

#endif
