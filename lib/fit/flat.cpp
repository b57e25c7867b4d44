// The passes over flat arrays, block by block through windows of row
// pointers.  See flat.h.
#include "flat.h"

#include <stddef.h>
#include <string.h>

#include "offset.h"
#include "schedule.h"

namespace flat {

namespace {

// Blocks of the passes over whole arrays, and of gamma (and beta when it
// is formed in blocks).
schedule::Blocks pass_blocks(const Arrays &a) { return schedule::Blocks{1, a.T, a.pass_rows}; }
schedule::Blocks gamma_blocks(const Arrays &a) { return schedule::Blocks{1, a.T, a.L}; }

// views[k] + 1 is row first + k of values, for first..last.  Row 0 would
// lie before the array: the pointers are formed in integer arithmetic.
// Every pass writes a pointer per position; unrolled, the stores issue side
// by side instead of one per loop turn.
void fill_views(double **views, double *values, long long first, long long last, long long N) {
#pragma GCC unroll 4
    for (long long t = first; t <= last; t++) views[t - first] = offset::from(values, 1 - (t - 1) * N);
}

// p with p[t] the row t of values for t = s-1..e+1 (up to T), through the
// first (set 0: alpha) or second (set 1: beta) half of the views; row 0 is
// never read.  A block has at most pass_rows positions.
double **view(const Arrays &a, double *values, long long s, long long e, int set) {
    double **views = a.views + (size_t)set * ((size_t)a.pass_rows + 2);
    if (a.views_placed) return views;
    fill_views(views, values, s - 1, e < a.T ? e + 1 : e, a.phmm->N);
    return offset::from(views, s - 1);
}

// The gamma block, which only the sums write, after the passes, lends
// them room for their copies of A when its rows are one large enough run
// (asked once per pass: the rows do not move).
double *lent_room(const Arrays &a) {
    bool fits = a.gamma_block && (size_t)a.L * a.phmm->N >= estep::spare_doubles(a.phmm->N) &&
                estep::consecutive_rows(a.gamma_block, a.phmm->N, a.L);
    return fits ? a.gamma_block[1] + 1 : nullptr;
}

// The forward pass writes alpha's rows nearest the end last: about the last
// MiB of them (a core's second-level cache) is still in cache when gamma
// reaches it, and asking for it again would only take issue slots.
constexpr size_t kStillCachedBytes = (size_t)1 << 20;

// The rows that the block before block b reads, asked of memory while b
// forms its gamma: the blocks run from the last, and the processor's own
// prefetcher, which follows ascending runs within a block, cannot guess the
// jump to the rows below.
estep::Ahead ahead_of(const Arrays &a, const schedule::Blocks &part, int b) {
    estep::Ahead ahead;
    if (b == 0) return ahead;
    size_t N = (size_t)a.phmm->N, first = (size_t)part.first(b - 1) - 1;
    if (sizeof(double) * N * ((size_t)a.T - first) <= kStillCachedBytes) return ahead;
    size_t bytes = sizeof(double) * N * ((size_t)part.last(b - 1) - first);
    ahead.start[0] = a.alpha + first * N;
    ahead.bytes[0] = bytes;
    if (a.beta) {
        ahead.start[1] = a.beta + first * N;
        ahead.bytes[1] = bytes;
    }
    return ahead;
}

}  // namespace

void place_views(double **views, int pass_rows, double *alpha, double *beta, int N) {
    fill_views(views, alpha, 0, pass_rows, N);
    fill_views(views + ((size_t)pass_rows + 2), beta, 0, pass_rows, N);
}

double forward(const Arrays &a) {
    double log_sum = 0.0, *spare = lent_room(a);
    schedule::Blocks part = pass_blocks(a);
    for (int b = 0; b < part.count(); b++) {
        int s = (int)part.first(b), e = (int)part.last(b);
        estep::forward_rows(a.phmm, a.O, view(a, a.alpha, s, e, 0), a.scale, b == 0 ? 0 : s - 1,
                            e, &log_sum, spare);
    }
    return log_sum;
}

void backward(const Arrays &a) {
    double *spare = lent_room(a);
    schedule::Blocks part = pass_blocks(a);
    for (int b = part.count() - 1; b >= 0; b--) {
        int s = (int)part.first(b), e = (int)part.last(b);
        estep::backward_rows(a.phmm, a.T, a.O, view(a, a.beta, s, e, 1), a.scale, s,
                             e == a.T ? a.T + 1 : e + 1, spare);
    }
}

void sums(const Arrays &a, estep::PosteriorSums *s, double *gamma_first, double *gamma_last) {
    size_t row = sizeof(double) * (size_t)a.phmm->N;
    schedule::Blocks part = gamma_blocks(a);
    estep::clear_posterior_sums(s);
    for (int b = 0; b < part.count(); b++) {
        int first = (int)part.first(b), last = (int)part.last(b);
        estep::add_posterior_sums(a.phmm, a.T, const_cast<int *>(a.O),
                                  view(a, a.alpha, first, last, 0),
                                  view(a, a.beta, first, last, 1),
                                  offset::from(a.gamma_block, first - 1), s, first, last);
        if (b == 0) memcpy(gamma_first + 1, a.gamma_block[1] + 1, row);
        if (last == a.T) memcpy(gamma_last + 1, a.gamma_block[last - first + 1] + 1, row);
    }
}

void gamma_over_alpha(const Arrays &a) {
    size_t row = sizeof(double) * (size_t)a.phmm->N;
    double *spare = a.beta ? nullptr : lent_room(a);
    schedule::Blocks part = gamma_blocks(a);
    for (int b = part.count() - 1; b >= 0; b--) {
        int s = (int)part.first(b), e = (int)part.last(b), n = e - s + 1;
        double **beta;  // beta[t] for t = s..e
        if (a.beta) {
            beta = view(a, a.beta, s, e, 1);
        } else {
            // beta[t] is beta_block[t - s + 1].
            beta = offset::from(a.beta_block, s - 1);
            if (e == a.T) {
                estep::backward_rows(a.phmm, a.T, a.O, beta, a.scale, s, a.T + 1, spare);
            } else {
                memcpy(a.beta_block[a.L + 1] + 1, a.beta_block[1] + 1, row);
                estep::backward_rows(a.phmm, a.T, a.O, beta, a.scale, s, e + 1, spare);
            }
        }
        double **alpha = view(a, a.alpha, s, e, 0);
        // Rows s..e as rows 1..n, gamma over alpha.
        estep::gamma_rows(a.phmm->N, n, alpha + (s - 1), beta + (s - 1), alpha + (s - 1),
                          ahead_of(a, part, b));
    }
}

}  // namespace flat
