// Labelled positions, for the unmodified kernels.  At a position labelled
// with state j the emission probability of every other state is taken as
// 0.0.  The passes read emissions only through B[state][O[t]], so a
// labelled sequence runs as an unlabelled one under an extended model: B
// gets, beyond the model's M columns, one column for each (state, symbol)
// pair that some labelled position holds, equal to B[j][k] in row j and 0.0
// in every other row, and each labelled position's symbol becomes its
// pair's column.  Every pass, posterior and path over the extended model is
// that of the labelled sequence, bit for bit, on every form and instruction
// set; the counts of the extra columns fold back onto their symbols in a
// fixed order (numeratorB[i][k]: the unlabelled positions' sum, then the
// sum of the positions labelled 1, 2, ..., N with symbol k).  A fully
// labelled sequence gives counts of exact integers, the supervised
// estimate.  Internal to the library.
#ifndef HMM_LABELS_H
#define HMM_LABELS_H

#include "hmmpost.h"

namespace labels {

// The extended model and sequence of a labelled sequence (no copy when no
// position is labelled: model and seq are then the caller's).
class Extended {
public:
    Extended() = default;
    ~Extended();
    Extended(const Extended &) = delete;
    Extended &operator=(const Extended &) = delete;

    // HMM_OK, HMM_ERR_ARG for a label outside 0..N, or HMM_ERR_NOMEM; the
    // sequence's symbols must already be checked.
    int build(const HMM *phmm, const HMMSequence *s);
    const HMM *model() const { return model_; }
    const HMMSequence *seq() const { return seq_; }
    // The counts of seq() under model(), when it extends, folded into c,
    // a record for the caller's model.
    void fold(const HMMCounts *extended, HMMCounts *c) const;
    bool extends() const { return extra_ > 0; }

private:
    const HMM *model_ = nullptr;
    const HMMSequence *seq_ = nullptr;
    HMM own_{};
    HMMSequence own_seq_{};
    int *O_ = nullptr;          // O_[1..T]
    int *state_of_ = nullptr;   // [c] for extra column M + 1 + c
    int *symbol_of_ = nullptr;
    int extra_ = 0;
    int M_ = 0;
};

// The first position whose label is outside 0..N, or 0 (also without
// labels).
long long first_bad_label(const HMMSequence *s, int N);

// The expected counts of a labelled sequence, in blocks of L positions
// (L >= T: the full arrays), into c (allocated for the model's sizes).
int counts(const HMM *phmm, const HMMSequence *s, int L, HMMCounts *c);

}  // namespace labels

#endif
