// State posteriors of sequences of any length within a memory budget: the
// one-array passes when the full arrays fit, the checkpointed passes
// otherwise, with the same bits.
#include "checkpoint.h"
#include "hmmpost.h"
#include "inplace.h"

extern "C" int HMMStreamPosteriors(const HMM *phmm, const HMMSequence *s, size_t memory,
                                   HMMGammaRows rows, void *arg, double *plogprob) {
    int status = sequences::check_sequence(phmm, s);
    if (status != HMM_OK) return status;
    if (rows == nullptr || plogprob == nullptr) return HMM_ERR_ARG;
    // The form is chosen for the caller's model and sequence: the labelled
    // form holds its extended symbols where the plain one widens its bytes.
    int L = HMMPosteriorBlockLength(s->T, phmm->N, phmm->M, memory);
    sequences::PassInput in;
    if ((status = in.open(phmm, s)) != HMM_OK) return status;
    phmm = in.model();
    s = in.seq();
    if (L >= s->T) return inplace::posteriors_in_one_array(phmm, s, rows, arg, plogprob);
    return sequences::visit_symbols(*s, [&](auto obs) {
        return checkpoint::posteriors(const_cast<HMM *>(phmm), obs, L, rows, arg, plogprob);
    });
}

extern "C" int HMMMostProbableState(const double *row, int N) {
    int best = 1;
    for (int i = 2; i <= N; i++)
        if (row[i] > row[best]) best = i;
    return best;
}
