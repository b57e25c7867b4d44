// trainpost: fits a model to one observation sequence by Baum-Welch
// re-estimation and prints the state posteriors under the fitted model.
#include <stdio.h>

#include "hmm.h"
#include "postrun.h"

int main(int argc, char **argv) {
    PostRun run;
    ParseCommandLine(argc, argv, &run);
    ReadObservations(&run);
    SetUpModel(&run);
    CheckObservations(&run);
    AllocWorkArrays(&run);

    int niter;
    double logprobinit, logprobfinal;
    BaumWelch(&run.hmm, run.T, run.O, run.alpha, run.beta, run.gamma, &niter, &logprobinit,
              &logprobfinal);
    if (run.vflg) {
        if (run.sflg) fprintf(stderr, "RandomSeed: %d\n", run.seed);
        fprintf(stderr, "Number of iterations: %d\n", niter);
        fprintf(stderr, "Log Prob(observation | init model): %E\n", logprobinit);
        fprintf(stderr, "Log Prob(observation | estimated model): %E\n", logprobfinal);
    }

    PrintPosteriorTable(&run);
    ReleaseRun(&run);
    return 0;
}
