// The log-likelihood of a sequence from a few rows of alpha, whatever its
// length.
#include "checkpoint.h"
#include "hmmpost.h"

extern "C" int HMMLogLikelihood(const HMM *phmm, const HMMSequence *s, double *plogprob) {
    int status = sequences::check_sequence(phmm, s);
    if (status != HMM_OK) return status;
    if (plogprob == nullptr) return HMM_ERR_ARG;
    sequences::PassInput in;
    if ((status = in.open(phmm, s)) != HMM_OK) return status;
    return sequences::visit_symbols(
        *in.seq(), [&](auto obs) { return checkpoint::log_likelihood(in.model(), obs, plogprob); });
}
