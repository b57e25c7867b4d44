// Sequences as the passes take them: their symbols as int or bytes, their
// checks, and labelled sequences under the extended model of labels.h.
// Internal to the library.
#ifndef HMM_SEQUENCES_H
#define HMM_SEQUENCES_H

#include "hmmpost.h"
#include "labels.h"

namespace sequences {

// Observations O[1..T] as int or as one byte per symbol; symbols must lie
// in 1..M (not checked here).
template <typename Symbol>
struct Observations {
    int T;
    const Symbol *O;  // O[1..T]
};

// Calls body with the symbols of s as Observations<int> or
// Observations<unsigned char>, whichever s holds.
template <typename Body>
auto visit_symbols(const HMMSequence &s, Body body) {
    if (s.O8) return body(Observations<unsigned char>{s.T, s.O8});
    return body(Observations<int>{s.T, s.O});
}

// A sequence as the passes take it: with labels, the extended model and
// symbols of labels.h, under which the unmodified passes mask every other
// state's emission at a labelled position; without, the caller's own.
class PassInput {
public:
    PassInput() = default;
    ~PassInput() { extended_.release(); }
    PassInput(const PassInput &) = delete;
    PassInput &operator=(const PassInput &) = delete;
    // HMM_ERR_ARG for a label outside 0..N; HMM_ERR_NOMEM.
    int open(const HMM *phmm, const HMMSequence *s);
    const HMM *model() const { return model_; }
    const HMMSequence *seq() const { return seq_; }

private:
    labels::Extended extended_{};
    HMMSequence labelled_{};
    const HMM *model_ = nullptr;
    const HMMSequence *seq_ = nullptr;
};

// HMM_ERR_ARG for a null model or sequence, sizes below 1 or no symbols;
// HMM_ERR_SYMBOL for a symbol outside 1..M; otherwise HMM_OK.
int check_sequence(const HMM *phmm, const HMMSequence *s);

}  // namespace sequences

#endif
