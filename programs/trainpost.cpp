// trainpost: fits a model to one observation sequence by Baum-Welch
// re-estimation and prints the state posteriors under the fitted model.
//
// The fit holds only alpha and beta (HMMBaumWelchInPlace): gamma is formed
// a block at a time for the sums, and under the fitted model it replaces
// alpha for the table.
#include <stdio.h>

#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "postrun.h"

namespace {

// The fit and, under the fitted model, gamma in run->gamma (over alpha's
// storage) for the table.
HMMFitResult FitModel(PostRun *run) {
    double *alpha, *beta;
    run->gamma = alloc_work_blocks(run->T, run->hmm.N, &alpha);
    run->beta = alloc_work_blocks(run->T, run->hmm.N, &beta);
    HMMSequence s{run->T, run->O, nullptr, nullptr};
    HMMFitResult f;
    if (HMMBaumWelchInPlace(&run->hmm, &s, alpha, beta, run->gamma, &f) != HMM_OK)
        nrerror("allocation failure 1 in dmatrix()");
    return f;
}

void ReportFit(const PostRun *run, const HMMFitResult &f) {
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

    HMMFitResult f = FitModel(&run);
    if (run.vflg) ReportFit(&run, f);

    PrintPosteriorTable(&run);
    ReleaseRun(&run);
    return 0;
}
