// evalpost: the log-likelihood of one observation sequence under a model,
// and the posterior probability of every state at every position.
//
// One T x N array holds alpha and then gamma: beta is formed a block at a
// time, from the last block, and each block's gamma replaces its rows of
// alpha, which the backward sweep no longer needs.  Until the table is
// written, the array's block of row pointers serves as the scale vector.
#include <stdio.h>

#include "checkpoint.h"
#include "hmm.h"
#include "nrutil.h"
#include "postrun.h"

namespace {

// Positions per block of beta: large enough that a block's set-up is lost
// in its work, small enough that the block stays in cache and its row
// pointers on the stack.
constexpr int kBlock = 256;

// The passes under the model and gamma in run->gamma (over alpha's storage)
// for the table; returns the log-likelihood.
double EvaluateModel(PostRun *run) {
    int T = run->T, N = run->hmm.N, L = T < kBlock ? T : kBlock;
    double *values;
    run->gamma = alloc_work_blocks(T, N, &values);
    double **beta_block = dmatrix(1, L + 1, 1, N);
    double **gamma_block = dmatrix(1, L, 1, N);
    double *views[2 * kBlock + 4];
    checkpoint::FlatArrays arrays{&run->hmm, T, run->O, L, values, nullptr,
                                  reinterpret_cast<double *>(run->gamma),  // scale[1..T]
                                  views, beta_block, gamma_block};

    double logprob = checkpoint::flat_forward(arrays);
    checkpoint::flat_gamma_over_alpha(arrays);
    place_work_rows(run->gamma, values, T, N);

    free_dmatrix(beta_block, 1, L + 1, 1, N);
    free_dmatrix(gamma_block, 1, L, 1, N);
    return logprob;
}

}  // namespace

int main(int argc, char **argv) {
    PostRun run;
    ParseCommandLine(argc, argv, &run);
    ReadObservations(&run);
    SetUpModel(&run);
    CheckObservations(&run);

    double logprobfinal = EvaluateModel(&run);
    fprintf(stderr, "#Log Prob: %E\n", logprobfinal);

    PrintPosteriorTable(&run);
    ReleaseRun(&run);
    return 0;
}
