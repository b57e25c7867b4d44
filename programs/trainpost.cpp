// trainpost: fits a model to one observation sequence by Baum-Welch
// re-estimation and prints the state posteriors under the fitted model.
//
// The loop is BaumWelch's over the expected counts of the sequence, which
// re-estimate the model to the same bits, so the program holds only alpha
// and beta: gamma is formed a block at a time for the sums, and under the
// fitted model it replaces alpha, block by block, for the table.  Until
// then the block of row pointers of alpha serves as the scale vector.
#include <stdio.h>
#include <stdlib.h>

#include "checkpoint.h"
#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "postrun.h"

namespace {

constexpr int kBlock = 256;                // positions per block of gamma
constexpr double kThreshold = 0.0001;      // BaumWelch's: go on while a gain is above it

struct Fit {
    int niter = 0;
    double logprobinit = 0.0, logprobfinal = 0.0;
};

// BaumWelch's loop.  The expectation step whose gain ends it forms gamma
// over alpha instead of the sums that no re-estimation will use.
Fit fit(const checkpoint::FlatArrays &a, HMMCounts *counts, estep::PosteriorSums *sums,
        double *gamma_first, double *gamma_last) {
    Fit f;
    double logprob = checkpoint::flat_forward(a);
    f.logprobinit = logprob;
    checkpoint::flat_backward(a);
    checkpoint::flat_sums(a, sums, gamma_first, gamma_last);
    checkpoint::store_counts(sums, gamma_first, gamma_last, logprob, counts);
    double logprobprev = logprob, delta;
    do {
        ReestimateFromCounts(a.phmm, counts);
        logprob = checkpoint::flat_forward(a);
        delta = logprob - logprobprev;
        checkpoint::flat_backward(a);
        if (delta > kThreshold) {
            checkpoint::flat_sums(a, sums, gamma_first, gamma_last);
            checkpoint::store_counts(sums, gamma_first, gamma_last, logprob, counts);
        } else {
            checkpoint::flat_gamma_over_alpha(a);
        }
        logprobprev = logprob;
        f.niter++;
    } while (delta > kThreshold);
    f.logprobfinal = logprob;
    return f;
}

// The fit and, under the fitted model, gamma in run->gamma (over alpha's
// storage) for the table.  The scratch of the sums lives for the call.
Fit FitModel(PostRun *run) {
    int T = run->T, N = run->hmm.N, M = run->hmm.M, L = T < kBlock ? T : kBlock;
    double *alpha, *beta;
    run->gamma = alloc_work_blocks(T, N, &alpha);
    run->beta = alloc_work_blocks(T, N, &beta);
    double **gamma_block = dmatrix(1, L, 1, N);
    double *gamma_ends = dvector(1, 2 * N);
    // Counted in size_t: N * N need not fit an int.
    size_t sums_count = estep::posterior_sums_doubles(N, M);
    double *sums_storage = static_cast<double *>(calloc(sums_count, sizeof(double)));
    if (!sums_storage) nrerror("allocation failure in dvector()");
    estep::PosteriorSums sums;
    estep::place_posterior_sums(&sums, N, M, sums_storage);
    HMMCounts counts;
    if (HMMCountsAlloc(&counts, N, M) != HMM_OK) nrerror("allocation failure in dvector()");
    double *views[2 * kBlock + 4];
    checkpoint::FlatArrays arrays{&run->hmm, T, run->O, L, alpha, beta,
                                  reinterpret_cast<double *>(run->gamma),  // scale[1..T]
                                  views, nullptr, gamma_block};

    Fit f = fit(arrays, &counts, &sums, gamma_ends, gamma_ends + N);
    place_work_rows(run->gamma, alpha, T, N);

    HMMCountsFree(&counts);
    free(sums_storage);
    free_dvector(gamma_ends, 1, 2 * N);
    free_dmatrix(gamma_block, 1, L, 1, N);
    return f;
}

void ReportFit(const PostRun *run, const Fit &f) {
    if (run->sflg) fprintf(stderr, "RandomSeed: %d\n", run->seed);
    fprintf(stderr, "Number of iterations: %d\n", f.niter);
    fprintf(stderr, "Log Prob(observation | init model): %E\n", f.logprobinit);
    fprintf(stderr, "Log Prob(observation | estimated model): %E\n", f.logprobfinal);
}

}  // namespace

int main(int argc, char **argv) {
    PostRun run;
    ParseCommandLine(argc, argv, &run);
    ReadObservations(&run);
    SetUpModel(&run);
    CheckObservations(&run);

    Fit f = FitModel(&run);
    if (run.vflg) ReportFit(&run, f);

    PrintPosteriorTable(&run);
    ReleaseRun(&run);
    return 0;
}
