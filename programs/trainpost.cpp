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

struct Fit {
    int niter = 0;
    double logprobinit = 0.0, logprobfinal = 0.0;
};

// The expectation step of BaumWelch's loop over the flat arrays.  The step
// whose gain ends the loop forms gamma over alpha instead of the sums that
// no re-estimation will use.
struct FlatStep {
    const checkpoint::FlatArrays *a;
    estep::PosteriorSums *sums;
    double *gamma_first, *gamma_last;
    double logprob;

    static int passes(void *arg, const HMM *, double *plogprob) {
        FlatStep *s = static_cast<FlatStep *>(arg);
        *plogprob = s->logprob = checkpoint::flat_forward(*s->a);
        checkpoint::flat_backward(*s->a);
        return HMM_OK;
    }
    static int complete(void *arg, const HMM *, int sums, HMMCounts *counts) {
        FlatStep *s = static_cast<FlatStep *>(arg);
        if (!sums) {
            checkpoint::flat_gamma_over_alpha(*s->a);
            return HMM_OK;
        }
        checkpoint::flat_sums(*s->a, s->sums, s->gamma_first, s->gamma_last);
        checkpoint::store_counts(s->sums, s->gamma_first, s->gamma_last, s->logprob, counts);
        return HMM_OK;
    }
};

Fit fit(const checkpoint::FlatArrays &a, HMMCounts *counts, estep::PosteriorSums *sums,
        double *gamma_first, double *gamma_last) {
    FlatStep flat{&a, sums, gamma_first, gamma_last, 0.0};
    HMMExpectationStep step{FlatStep::passes, FlatStep::complete, &flat};
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.rule = HMM_RULE_CLASSIC;
    opt.max_iter = 0;
    HMMLoop loop;
    HMMRunLoop(a.phmm, a.phmm, &step, &opt, 0, counts, &loop);
    return Fit{loop.result.niter, loop.result.logprobinit, loop.result.logprobfinal};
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
