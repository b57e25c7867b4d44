// evalpost: the log-likelihood of one observation sequence under a model,
// and the posterior probability of every state at every position.
#include <stdio.h>

#include "hmm.h"
#include "nrutil.h"
#include "postrun.h"

int main(int argc, char **argv) {
    PostRun run;
    ParseCommandLine(argc, argv, &run);
    ReadObservations(&run);
    SetUpModel(&run);
    CheckObservations(&run);
    AllocWorkArrays(&run);

    double logprobfinal;
    double *scale = dvector(1, run.T);
    ForwardWithScale(&run.hmm, run.T, run.O, run.alpha, scale, &logprobfinal);
    BackwardWithScale(&run.hmm, run.T, run.O, run.beta, scale);
    ComputeGamma(&run.hmm, run.T, run.alpha, run.beta, run.gamma);
    fprintf(stderr, "#Log Prob: %E\n", logprobfinal);

    PrintPosteriorTable(&run);
    ReleaseRun(&run);
    free_dvector(scale, 1, run.T);
    return 0;
}
