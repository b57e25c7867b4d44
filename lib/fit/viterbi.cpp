// The most probable state path, in natural-log space.
//
// delta[1][j] = lpi[j] + lB[j][O[1]]; for t = 2..T each delta[t][j] is the
// best of delta[t-1][i] + lA[i][j] over i = 1..N, where a later i replaces
// the best only when strictly greater (so ties and NaN keep the lowest
// state), plus lB[j][O[t]].  The last state is chosen by the same rule and
// the path follows the back-pointers.  Only two rows of delta are kept;
// the back-pointers take one byte per entry for up to 256 states, and
// beyond a memory budget they are kept only for a block of positions at a
// time.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "checkpoint.h"
#include "hmmpost.h"
#include "schedule.h"
#include "viterbi.h"

namespace {

// The logarithms of the model, 0-based: lA[i*N + j] = log A[i+1][j+1], and
// the emissions by symbol so that a position's column is contiguous:
// lB[k*N + j] = log B[j+1][k+1].
struct LogModel {
    double *lpi, *lA, *lB;
};

// a * b * c, saturated at SIZE_MAX (schedule::product).
size_t product(size_t a, size_t b, size_t c) { return schedule::product(schedule::product(a, b), c); }

void take_logs(const HMM *phmm, LogModel *lm) {
    long long N = phmm->N, M = phmm->M;
    for (long long i = 0; i < N; i++) lm->lpi[i] = log(phmm->pi[i + 1]);
    for (long long i = 0; i < N; i++)
        for (long long j = 0; j < N; j++) lm->lA[i * N + j] = log(phmm->A[i + 1][j + 1]);
    for (long long j = 0; j < N; j++)
        for (long long k = 0; k < M; k++) lm->lB[k * N + j] = log(phmm->B[j + 1][k + 1]);
}

// One position: cur[j] = max over i of prev[i] + lA[i][j] (first of the
// largest), then + emission[j]; the arguments go to back[j].  The states
// i run in the outer loop so that every j's chain of comparisons is its own
// and the inner loop runs along a row of lA.  The comparison is the quiet
// one, false for NaN like >, which lets the compiler turn the choice into
// vector selects; the arguments are as wide as the values for the same
// reason.
template <typename Index>
void step(int N, const double *__restrict lA, const double *__restrict prev,
          const double *__restrict emission, double *__restrict cur, int64_t *__restrict arg,
          Index *__restrict back) {
    for (int j = 0; j < N; j++) {
        cur[j] = prev[0] + lA[j];
        arg[j] = 0;
    }
    for (int64_t i = 1; i < N; i++) {
        const double *__restrict row = lA + (size_t)i * N;
        double p = prev[i];
        for (int j = 0; j < N; j++) {
            double v = p + row[j], best = cur[j];
            int64_t a = arg[j];
            bool better = __builtin_isgreater(v, best);
            cur[j] = better ? v : best;
            arg[j] = better ? i : a;
        }
    }
    for (int j = 0; j < N; j++) {
        cur[j] = cur[j] + emission[j];
        back[j] = (Index)arg[j];
    }
}

// The working storage of one path: the model's logarithms, two rows of
// delta with the arguments of a step, the back-pointers of one block, and
// the rows of delta kept at the blocks' ends.  The back-pointers of
// positions 2..T are formed in blocks of L positions: with one block they
// are all stored; with more, the pass keeps only the row of delta that ends
// each block, and the backtrack recomputes a block's back-pointers from the
// row before it (the same operations, so the same values), from the last
// block to the first.
template <typename Index>
struct Trellis {
    size_t n = 0;
    schedule::Blocks part{2, 1, 1};
    LogModel lm{};
    double *logs = nullptr, *rows = nullptr, *kept = nullptr;
    Index *back = nullptr;
    int64_t *arg = nullptr;
    double *prev = nullptr, *cur = nullptr;  // delta rows t - 1 and t

    bool allocate(const HMM *phmm, int T, int L) {
        n = (size_t)phmm->N;
        long long steps = (long long)T - 1;
        if (L > steps) L = steps > 0 ? (int)steps : 1;
        part = schedule::Blocks{2, T, L};
        int nb = part.count();
        size_t log_bytes = product(n, n + (size_t)phmm->M + 1, sizeof(double));
        size_t scratch_bytes = product(n, 3, sizeof(double));
        size_t back_bytes = product((size_t)L, n, sizeof(Index));
        size_t kept_bytes = product(nb > 1 ? (size_t)nb : 1, n, sizeof(double));
        if (log_bytes == SIZE_MAX || scratch_bytes == SIZE_MAX || back_bytes == SIZE_MAX ||
            kept_bytes == SIZE_MAX)
            return false;
        logs = (double *)malloc(log_bytes);
        rows = (double *)calloc(1, scratch_bytes);
        back = (Index *)malloc(back_bytes ? back_bytes : 1);
        kept = (double *)malloc(kept_bytes);
        if (!logs || !rows || !back || !kept) return false;
        lm = LogModel{logs, logs + n, logs + n + n * n};
        arg = (int64_t *)(rows + 2 * n);
        return true;
    }
    ~Trellis() {
        free(logs);
        free(rows);
        free(back);
        free(kept);
    }

    // delta row 1 into prev.
    template <typename Symbol>
    void first_row(const Symbol *O) {
        prev = rows;
        cur = rows + n;
        for (size_t j = 0; j < n; j++) prev[j] = lm.lpi[j] + lm.lB[(size_t)(O[1] - 1) * n + j];
    }
    // Delta row first(b) - 1, kept at the end of block b - 1, into prev.
    void kept_row(int b) {
        prev = rows;
        cur = rows + n;
        memcpy(prev, kept + (size_t)(b - 1) * n, sizeof(double) * n);
    }
    // Positions first(b)..last(b) from delta row first(b) - 1 in prev; the
    // last row ends in prev.
    template <typename Symbol>
    void run_block(int b, const Symbol *O) {
        long long s = part.first(b);
        for (long long t = s; t <= part.last(b); t++) {
            step<Index>((int)n, lm.lA, prev, lm.lB + (size_t)(O[t] - 1) * n, cur, arg,
                        back + (size_t)(t - s) * n);
            double *swap = prev;
            prev = cur;
            cur = swap;
        }
    }
};

// The forward pass over every block, keeping the row that ends each block
// but the last; the last block's back-pointers stay in the trellis.
template <typename Index, typename Symbol>
void forward_keeping_rows(Trellis<Index> &w, const Symbol *O) {
    int nb = w.part.count();
    w.first_row(O);
    for (int b = 0; b < nb; b++) {
        w.run_block(b, O);
        if (nb > 1 && b < nb - 1) memcpy(w.kept + (size_t)b * w.n, w.prev, sizeof(double) * w.n);
    }
}

// The first state of the largest entry of the last row, 0-based.
template <typename Index>
int final_state(const Trellis<Index> &w) {
    int best = 0;
    for (size_t j = 1; j < w.n; j++)
        if (w.prev[j] > w.prev[best]) best = (int)j;
    return best;
}

// q[1..T-1] from q[T], the blocks' back-pointers recomputed last block
// first.
template <typename Index, typename Symbol, typename State>
void backtrack(Trellis<Index> &w, const Symbol *O, State *q) {
    int nb = w.part.count();
    for (int b = nb - 1; b >= 0; b--) {
        if (b < nb - 1) {  // the last block's back-pointers are still there
            if (b == 0)
                w.first_row(O);
            else
                w.kept_row(b);
            w.run_block(b, O);
        }
        long long s = w.part.first(b);
        for (long long t = w.part.last(b); t >= s; t--)
            q[t - 1] = (State)(w.back[(size_t)(t - s) * w.n + (q[t] - 1)] + 1);
    }
}

template <typename Index, typename Symbol, typename State>
int viterbi(const HMM *phmm, int T, const Symbol *O, int L, State *q, double *plogprob) {
    Trellis<Index> w;
    if (!w.allocate(phmm, T, L)) return HMM_ERR_NOMEM;
    take_logs(phmm, &w.lm);
    forward_keeping_rows(w, O);
    int last = final_state(w);
    double best = w.prev[last];
    q[T] = (State)(last + 1);
    backtrack(w, O, q);
    *plogprob = best;
    return HMM_OK;
}

// Bytes of one back-pointer per position and state.
size_t index_bytes(int N) { return N <= 256 ? 1 : N <= 65536 ? 2 : 4; }

template <typename State>
int path_in_blocks(const HMM *phmm, const HMMSequence *s, int L, State *q, double *plogprob) {
    int status = sequences::check_sequence(phmm, s);
    if (status != HMM_OK) return status;
    if (q == nullptr || plogprob == nullptr || L < 1) return HMM_ERR_ARG;
    if (sizeof(State) == 1 && phmm->N > 255) return HMM_ERR_ARG;
    sequences::PassInput in;
    if ((status = in.open(phmm, s)) != HMM_OK) return status;
    phmm = in.model();
    return sequences::visit_symbols(*in.seq(), [&](auto obs) {
        if (phmm->N <= 256) return viterbi<uint8_t>(phmm, obs.T, obs.O, L, q, plogprob);
        if (phmm->N <= 65536) return viterbi<uint16_t>(phmm, obs.T, obs.O, L, q, plogprob);
        return viterbi<int32_t>(phmm, obs.T, obs.O, L, q, plogprob);
    });
}

}  // namespace

namespace viterbi {

size_t back_pointer_bytes(int T, int N) { return product((size_t)T, (size_t)N, index_bytes(N)); }

int path(const HMM *phmm, const HMMSequence *s, int L, int *q, double *plogprob) {
    return path_in_blocks(phmm, s, L, q, plogprob);
}

int path(const HMM *phmm, const HMMSequence *s, int L, unsigned char *q, double *plogprob) {
    return path_in_blocks(phmm, s, L, q, plogprob);
}

}  // namespace viterbi

extern "C" {

int HMMViterbi(const HMM *phmm, const HMMSequence *s, size_t memory, int *q, double *plogprob) {
    if (phmm == nullptr || s == nullptr) return HMM_ERR_ARG;
    return viterbi::path(phmm, s, HMMViterbiBlockLength(s->T, phmm->N, memory), q, plogprob);
}

int HMMViterbiPathBytes(const HMM *phmm, const HMMSequence *s, size_t memory, unsigned char *q,
                        double *plogprob) {
    if (phmm == nullptr || s == nullptr) return HMM_ERR_ARG;
    return viterbi::path(phmm, s, HMMViterbiBlockLength(s->T, phmm->N, memory), q, plogprob);
}

}  // extern "C"
