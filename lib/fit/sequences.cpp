// Sequences as the passes take them; see sequences.h.
#include "sequences.h"

namespace sequences {

int PassInput::open(const HMM *phmm, const HMMSequence *s) {
    model_ = phmm;
    seq_ = s;
    // Without labels the caller's own model and sequence are used in place, so both must outlive
    // this object.
    if (s->labels == nullptr) return HMM_OK;
    if (labels::check(*s, phmm->N) != HMM_OK) return HMM_ERR_ARG;
    int status = extended_.build(phmm);
    const int *O = status == HMM_OK ? extended_.extend(*s, phmm->M) : nullptr;
    if (O == nullptr) return status == HMM_OK ? HMM_ERR_NOMEM : status;
    labelled_ = HMMSequence{s->T, O, nullptr, nullptr};
    // Both pointers now lead into this object's members; a member-wise copy would still point at
    // the source.
    model_ = &extended_.model;
    seq_ = &labelled_;
    return HMM_OK;
}

int check_sequence(const HMM *phmm, const HMMSequence *s) {
    // Null tests come first because later terms dereference both pointers.
    if (phmm == nullptr || s == nullptr || (s->O == nullptr && s->O8 == nullptr) || s->T < 1 ||
        phmm->N < 1 || phmm->M < 1)
        return HMM_ERR_ARG;
    return HMMFirstBadSymbol(s, phmm->M) != 0 ? HMM_ERR_SYMBOL : HMM_OK;
}

}  // namespace sequences
