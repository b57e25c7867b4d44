// Most probable state paths.
//
// Worked examples by hand; a search over all N^T paths of short sequences;
// and the recursion written out with a full delta table, which the fast
// form must follow bit for bit on models with zeros, NaN and hundreds of
// states.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"

namespace {

using namespace fixtures;

struct Path {
    std::vector<int> q;  // q[1..T]; q[0] unused
    double logprob = kNaN;
    int status = -1;
    Path(HMM *phmm, const Sequence &s) : q(s.T + 1, -7) {
        HMMSequence seq = s.view();
        status = HMMViterbi(phmm, &seq, 0, q.data(), &logprob);
    }
    std::vector<int> states() const { return std::vector<int>(q.begin() + 1, q.end()); }
};

// The log-probability of one path, its terms added in path order:
// lpi + lB, then + lA + lB for every step.  This is the order in which the
// recursion adds along the path it keeps.
double path_logprob(const HMM *phmm, const int *O, const std::vector<int> &q) {
    double v = log(phmm->pi[q[0]]) + log(phmm->B[q[0]][O[1]]);
    for (size_t t = 1; t < q.size(); t++)
        v = (v + log(phmm->A[q[t - 1]][q[t]])) + log(phmm->B[q[t]][O[t + 1]]);
    return v;
}

TEST(HMMViterbi, WorkedExamples) {
    struct Case {
        const char *what;
        std::vector<double> pi;
        Rows A, B;
        std::vector<int> O, path;
    } cases[] = {
        {"every path ties: the lowest states",
         {0.5, 0.5},
         {{0.5, 0.5}, {0.5, 0.5}},
         {{0.5, 0.5}, {0.5, 0.5}},
         {1, 2, 2, 1},
         {1, 1, 1, 1}},
        {"free switching follows the symbols",
         {0.5, 0.5},
         {{0.5, 0.5}, {0.5, 0.5}},
         {{0.75, 0.25}, {0.25, 0.75}},
         {1, 2, 2, 1},
         {1, 2, 2, 1}},
        {"a sticky chain stays through one odd symbol",
         {0.5, 0.5},
         {{0.9, 0.1}, {0.1, 0.9}},
         {{0.6, 0.4}, {0.4, 0.6}},
         {1, 1, 2, 1, 1},
         {1, 1, 1, 1, 1}},
        {"the start follows the first symbol",
         {0.5, 0.5},
         {{0.9, 0.1}, {0.1, 0.9}},
         {{0.6, 0.4}, {0.4, 0.6}},
         {2, 2, 2},
         {2, 2, 2}},
        {"forbidden moves force alternation",
         {1.0, 0.0},
         {{0.0, 1.0}, {1.0, 0.0}},
         {{0.5, 0.5}, {0.5, 0.5}},
         {2, 2, 1, 1, 2},
         {1, 2, 1, 2, 1}},
        {"a single position takes the best start",
         {0.2, 0.3, 0.5},
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
         {{0.9, 0.1}, {0.8, 0.2}, {0.1, 0.9}},
         {1},
         {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int N = (int)c.pi.size();
        Model m(N, 2, c.pi, c.A, c.B);
        Sequence s(c.O);
        Path p(&m.h, s);
        ASSERT_EQ(p.status, HMM_OK);
        EXPECT_EQ(p.states(), c.path);
        EXPECT_PRED_FORMAT2(SameBits, p.logprob, path_logprob(&m.h, s.O, c.path));
    }
}

// All N^T paths in lexicographic order; the first of the largest sums wins.
struct BruteForce {
    std::vector<int> best_path;
    double best = -INFINITY;
    bool unique = true;
    BruteForce(const HMM *phmm, const Sequence &s) {
        std::vector<int> q(s.T, 1);
        for (;;) {
            double v = path_logprob(phmm, s.O, q);
            if (best_path.empty() || v > best) {
                best = v;
                best_path = q;
                unique = true;
            } else if (v == best) {
                unique = false;
            }
            int t = s.T - 1;
            while (t >= 0 && q[t] == phmm->N) q[t--] = 1;
            if (t < 0) break;
            q[t]++;
        }
    }
};

// Rounding is monotonic, so the recursion's maximum is the largest path sum
// exactly; the path agrees whenever that maximum is attained once.
TEST(HMMViterbi, AgreesWithSearchOverAllPaths) {
    int unique_cases = 0;
    for (int N = 2; N <= 4; N++)
        for (int T = 1; T <= 7 - N; T++)
            for (int seed = 1; seed <= 6; seed++) {
                SCOPED_TRACE("N=" + std::to_string(N) + " T=" + std::to_string(T) +
                             " seed=" + std::to_string(seed));
                Model m(N, 3, seed * 10 + N);
                Model source(2, 3, seed);
                Sequence s(&source.h, seed + 5, T);
                BruteForce all(&m.h, s);
                Path p(&m.h, s);
                ASSERT_EQ(p.status, HMM_OK);
                EXPECT_PRED_FORMAT2(SameBits, p.logprob, all.best);
                EXPECT_PRED_FORMAT2(SameBits, path_logprob(&m.h, s.O, p.states()), p.logprob);
                if (all.unique) {
                    EXPECT_EQ(p.states(), all.best_path);
                    unique_cases++;
                }
            }
    EXPECT_GT(unique_cases, 0);
}

// The recursion as stated, with the full delta table and the comparisons
// over i innermost.
double viterbi_by_hand(const HMM *phmm, int T, const int *O, std::vector<int> &q) {
    int N = phmm->N;
    std::vector<std::vector<double>> delta(T + 1, std::vector<double>(N + 1));
    std::vector<std::vector<int>> psi(T + 1, std::vector<int>(N + 1));
    for (int j = 1; j <= N; j++) delta[1][j] = log(phmm->pi[j]) + log(phmm->B[j][O[1]]);
    for (int t = 2; t <= T; t++)
        for (int j = 1; j <= N; j++) {
            double best = delta[t - 1][1] + log(phmm->A[1][j]);
            int arg = 1;
            for (int i = 2; i <= N; i++) {
                double v = delta[t - 1][i] + log(phmm->A[i][j]);
                if (v > best) {
                    best = v;
                    arg = i;
                }
            }
            delta[t][j] = best + log(phmm->B[j][O[t]]);
            psi[t][j] = arg;
        }
    int last = 1;
    for (int j = 2; j <= N; j++)
        if (delta[T][j] > delta[T][last]) last = j;
    q.assign(T + 1, 0);
    q[T] = last;
    for (int t = T - 1; t >= 1; t--) q[t] = psi[t + 1][q[t + 1]];
    return delta[T][last];
}

// Models with entries of one kind drawn throughout: zeros give -inf and ties,
// NaN entries give NaN sums that never win a comparison, negative entries
// NaN logarithms.  Sizes cross the one-byte back-pointers (N = 256, 257).
TEST(HMMViterbi, MatchesRecursionByHandBitForBit) {
    using kernel::Kind;
    struct Case {
        int N, M, T;
        Kind kind;
    } cases[] = {{1, 3, 20, kernel::kPositive},   {2, 2, 300, kernel::kPositive},
                 {7, 5, 120, kernel::kZeros},     {16, 4, 90, kernel::kNan},
                 {33, 6, 60, kernel::kNegative},  {256, 3, 12, kernel::kZeros},
                 {257, 4, 25, kernel::kPositive}, {300, 2, 8, kernel::kNan}};
    std::mt19937_64 rng(2026);
    for (const Case &c : cases) {
        SCOPED_TRACE("N=" + std::to_string(c.N) + " kind=" + std::to_string(c.kind));
        Model m(c.N, c.M, 1);
        for (int i = 1; i <= c.N; i++) {
            m.h.pi[i] = kernel::draw_entry(rng, c.kind);
            for (int j = 1; j <= c.N; j++) m.h.A[i][j] = kernel::draw_entry(rng, c.kind);
            for (int k = 1; k <= c.M; k++) m.h.B[i][k] = kernel::draw_entry(rng, c.kind);
        }
        std::vector<int> symbols(c.T);
        for (int &o : symbols) o = 1 + (int)(rng() % c.M);
        Sequence s(symbols);
        std::vector<int> want;
        double logprob = viterbi_by_hand(&m.h, c.T, s.O, want);
        Path p(&m.h, s);
        ASSERT_EQ(p.status, HMM_OK);
        EXPECT_PRED_FORMAT2(SameBits, p.logprob, logprob);
        want[0] = p.q[0];
        EXPECT_EQ(p.q, want);
    }
}

TEST(HMMViterbi, RefusesBadInputLeavingThePath) {
    Model m(2, 3, 3);
    Sequence zero({1, 0, 2}), beyond({1, 4}), good({1, 2});
    EXPECT_EQ(Path(&m.h, zero).status, HMM_ERR_SYMBOL);
    EXPECT_EQ(Path(&m.h, zero).q, std::vector<int>(4, -7));
    EXPECT_EQ(Path(&m.h, beyond).status, HMM_ERR_SYMBOL);
    int q[3];
    double logprob;
    HMMSequence empty = good.view(), s = good.view(), none = good.view();
    empty.T = 0;
    none.O = nullptr;
    EXPECT_EQ(HMMViterbi(&m.h, &empty, 0, q, &logprob), HMM_ERR_ARG);
    EXPECT_EQ(HMMViterbi(&m.h, &none, 0, q, &logprob), HMM_ERR_ARG);
    EXPECT_EQ(HMMViterbi(&m.h, nullptr, 0, q, &logprob), HMM_ERR_ARG);
    EXPECT_EQ(HMMViterbi(nullptr, &s, 0, q, &logprob), HMM_ERR_ARG);
    EXPECT_EQ(HMMViterbi(&m.h, &s, 0, nullptr, &logprob), HMM_ERR_ARG);
}

}  // namespace
