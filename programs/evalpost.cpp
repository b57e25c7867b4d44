// evalpost: the log-likelihood of one observation sequence under a model,
// and the posterior probability of every state at every position.
//
// One T x N array holds alpha and then gamma (HMMPosteriorsInPlace), whose
// block of row pointers serves as the scale vector until the table is
// written.
#include <stdio.h>

#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "postrun.h"

namespace {

// The passes under the model and gamma in run->gamma for the table;
// returns the log-likelihood.
double EvaluateModel(PostRun *run) {
    double *values;
    run->gamma = alloc_work_blocks(run->T, run->hmm.N, &values);
    HMMSequence s{run->T, run->O, nullptr, nullptr};
    double logprob;
    if (HMMPosteriorsInPlace(&run->hmm, &s, values, run->gamma, &logprob) != HMM_OK)
        nrerror("allocation failure 1 in dmatrix()");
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
