// Comparing a state path with a reference path whose states are numbered
// otherwise: the confusion matrix of the two, and the one-to-one relabelling
// of the path's states that makes the most positions agree, an assignment
// problem solved exactly.
#include <limits.h>
#include <stdlib.h>

#include "hmmpost.h"

namespace {

bool states_within(int T, const int *q, int n) {
    for (int t = 1; t <= T; t++)
        if (q[t] < 1 || q[t] > n) return false;
    return true;
}

// The working vectors of the solver, each [0..n], in one allocation.
struct AssignmentWork {
    long long *u, *v, *minv;  // row and column potentials, slack of each column
    int *p, *way;             // the row matched to each column; the tree's back links
    unsigned char *used;
    void *block;

    explicit AssignmentWork(int n) {
        size_t m = (size_t)n + 1;
        block = calloc(m, 3 * sizeof(long long) + 2 * sizeof(int) + 1);
        if (block == nullptr) return;
        u = static_cast<long long *>(block);
        v = u + m;
        minv = v + m;
        p = reinterpret_cast<int *>(minv + m);
        way = p + m;
        used = reinterpret_cast<unsigned char *>(way + m);
    }
    ~AssignmentWork() { free(block); }
};

// The minimum-cost perfect matching of rows to columns of the n-by-n matrix
// cost(i, j), i, j = 1..n: rows are added one at a time, each by a shortest
// augmenting path over the reduced costs, whose potentials u, v keep every
// reduced cost non-negative.  On return w.p[j] is the row of column j.
template <typename Cost>
void solve_assignment(int n, Cost cost, AssignmentWork &w) {
    for (int i = 1; i <= n; i++) {
        w.p[0] = i;
        int j0 = 0;
        for (int j = 0; j <= n; j++) {
            w.minv[j] = LLONG_MAX;
            w.used[j] = 0;
        }
        do {
            w.used[j0] = 1;
            int i0 = w.p[j0], j1 = 0;
            long long delta = LLONG_MAX;
            for (int j = 1; j <= n; j++) {
                if (w.used[j]) continue;
                long long reduced = cost(i0, j) - w.u[i0] - w.v[j];
                if (reduced < w.minv[j]) {
                    w.minv[j] = reduced;
                    w.way[j] = j0;
                }
                if (w.minv[j] < delta) {
                    delta = w.minv[j];
                    j1 = j;
                }
            }
            for (int j = 0; j <= n; j++) {
                if (w.used[j]) {
                    w.u[w.p[j]] += delta;
                    w.v[j] -= delta;
                } else {
                    w.minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (w.p[j0] != 0);
        do {
            int j1 = w.way[j0];
            w.p[j0] = w.p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
}

}  // namespace

int HMMConfusionAdd(long long *confusion, int n, int T, const int *truth, const int *path) {
    if (confusion == nullptr || n < 1 || T < 0 || (T > 0 && (truth == nullptr || path == nullptr)))
        return HMM_ERR_ARG;
    if (!states_within(T, truth, n) || !states_within(T, path, n)) return HMM_ERR_ARG;
    for (int t = 1; t <= T; t++) confusion[(long long)(truth[t] - 1) * n + (path[t] - 1)]++;
    return HMM_OK;
}

int HMMBestRelabelling(int n, const long long *confusion, int *relabel, long long *matches) {
    if (n < 1 || confusion == nullptr || relabel == nullptr) return HMM_ERR_ARG;
    // The weight of giving column j the label i is its matches, scaled by
    // n + 1 so that a fixed point (i == j) can add 1 without outweighing a
    // match: the best relabellings stay the best, and among them the one
    // that moves the fewest states wins, the identity when it is best.
    long long positions = 0, scale = (long long)n + 1;
    for (long long e = 0; e < (long long)n * n; e++) {
        if (confusion[e] < 0 || confusion[e] > LLONG_MAX / 4 / scale - positions) return HMM_ERR_ARG;
        positions += confusion[e];
    }
    AssignmentWork w(n);
    if (w.block == nullptr) return HMM_ERR_NOMEM;
    long long top = positions * scale + 1;
    solve_assignment(n, [&](int i, int j) {
        long long weight = confusion[(long long)(i - 1) * n + (j - 1)] * scale + (i == j);
        return top - weight;
    }, w);
    long long agree = 0;
    for (int j = 1; j <= n; j++) {
        relabel[j - 1] = w.p[j];
        agree += confusion[(long long)(w.p[j] - 1) * n + (j - 1)];
    }
    if (matches != nullptr) *matches = agree;
    return HMM_OK;
}
