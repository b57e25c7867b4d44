// Generators of the caller's own over the C library's reentrant random
// family, whose additive generator of 128 bytes of state is the one behind
// srand and rand: initstate_r with a seed gives the sequence of srand with
// that seed, so a seed gives the same models and sequences here as through
// hmmsetseed and hmmgetrand.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "draws.h"
#include "hmmpost.h"
#include "model.h"

namespace {

static_assert(sizeof(random_data) <= sizeof(((HMMRandom *)nullptr)->data_),
              "HMMRandom holds the generator's bookkeeping");
static_assert(sizeof(((HMMRandom *)nullptr)->state_) == 128, "the state of srand's generator");

// The bookkeeping points into the generator's own state.  A generator
// copied by assignment still points into its original's: the pointers are
// moved over to the copy's state before it draws.
random_data *attach(HMMRandom *r) {
    random_data *data = reinterpret_cast<random_data *>(r->data_);
    // initstate_r keeps the generator's kind in the first word of the
    // buffer and the state in the words after it.
    int32_t *own = reinterpret_cast<int32_t *>(r->state_) + 1;
    if (data->state != own) {
        ptrdiff_t front = data->fptr - data->state, rear = data->rptr - data->state,
                  end = data->end_ptr - data->state;
        data->state = own;
        data->fptr = own + front;
        data->rptr = own + rear;
        data->end_ptr = own + end;
    }
    return data;
}

struct OwnGenerator {
    HMMRandom *r;
    double operator()() const { return HMMRandomUniform(r); }
};

}  // namespace

extern "C" {

void HMMRandomSeed(HMMRandom *r, int seed) {
    if (r == nullptr) return;
    memset(r, 0, sizeof *r);
    // initstate_r saves the kind of a generator it replaces through
    // data->state, which the zero fill leaves null.
    initstate_r((unsigned int)seed, reinterpret_cast<char *>(r->state_), sizeof r->state_,
                reinterpret_cast<random_data *>(r->data_));
}

double HMMRandomUniform(HMMRandom *r) {
    int32_t v = 0;
    random_r(attach(r), &v);
    return (double)v / 2147483647.0;
}

int HMMRandomModel(HMMRandom *r, int N, int M, HMM *out) {
    if (r == nullptr || out == nullptr || N < 1 || M < 1) return HMM_ERR_ARG;
    if (!model_arrays_or_null(out, N, M)) return HMM_ERR_NOMEM;
    OwnGenerator g{r};
    draws::model(out, g);
    return HMM_OK;
}

int HMMSampleSequence(const HMM *phmm, HMMRandom *r, int T, int *O, int *q) {
    if (phmm == nullptr || r == nullptr || O == nullptr || q == nullptr || T < 1 ||
        phmm->N < 1 || phmm->M < 1)
        return HMM_ERR_ARG;
    OwnGenerator g{r};
    draws::sequence(phmm, T, O, q, g);
    return HMM_OK;
}

}  // extern "C"
