// The count record object that the binding files share: the expectation
// step's result for one sequence, and the rounded form of exact totals.
#ifndef HMMPY_COUNTS_H
#define HMMPY_COUNTS_H

#include "core.h"

namespace hmmpy {

class Counts {
public:
    static constexpr const char *kMadeBy = "Counts(n_states, n_symbols)";

    Counts(int N, int M) {
        int status = HMMCountsAlloc(&c_, N, M);
        if (status != HMM_OK) raise_status(status, "count record");
    }
    ~Counts() { HMMCountsFree(&c_); }
    Counts(const Counts &) = delete;
    Counts &operator=(const Counts &) = delete;

    HMMCounts *get() { return &c_; }
    const HMMCounts *get() const { return &c_; }

private:
    HMMCounts c_{};
};

// The counts of one sequence under m into c, on the calling thread's kept
// working arrays; needs no GIL.
int sequence_counts(const HMM *m, const HMMSequence *s, HMMCounts *c);

}  // namespace hmmpy

#endif
