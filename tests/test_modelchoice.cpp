// Model choice and path comparison: free parameters and the criteria, the
// reader of state paths in each form the programs write, the confusion
// matrix and the best relabelling of a path's states.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "hmm_fixtures.h"
#include "hmmpost.h"

namespace {

using fixtures::Model;

TEST(FreeParameters, CountNonZeroEntriesPerRowLessOneAndLeaveOutFixedParts) {
    // pi has 2 non-zero entries (1), A rows 3, 1 and 2 non-zero (2 + 0 + 1),
    // B rows 2, 2 and 0 (1 + 1 + 0: a row of zeros counts 0).
    Model m(3, 2, {0.5, 0.5, 0.0}, {{0.2, 0.3, 0.5}, {0.0, 1.0, 0.0}, {0.0, 0.4, 0.6}},
            {{0.1, 0.9}, {0.5, 0.5}, {0.0, 0.0}});
    struct Case {
        int fix;
        long long k;
    } cases[] = {{0, 6}, {1, 5}, {2, 3}, {4, 4}, {1 | 2 | 4, 0}};
    for (const Case &c : cases) EXPECT_EQ(HMMFreeParameters(&m.h, c.fix), c.k) << "fix " << c.fix;

    // A dense model of N states and M symbols: (N - 1) + N(N - 1) + N(M - 1).
    Model dense(4, 5, 3);
    EXPECT_EQ(HMMFreeParameters(&dense.h, 0), 3 + 4 * 3 + 4 * 4);
    EXPECT_EQ(HMMFreeParameters(nullptr, 0), -1);
}

TEST(FreeParameters, CriteriaInTheirStatedOrder) {
    const double L = -1234.5678901234567;
    const long long k = 17, P = 1000;
    volatile double twoL = -2.0 * L;  // kept apart so no contraction can join the steps
    EXPECT_EQ(HMMAIC(L, k), twoL + 2.0 * (double)k);
    EXPECT_EQ(HMMBIC(L, k, P), twoL + (double)k * log((double)P));
    EXPECT_EQ(HMMAIC(-INFINITY, k), INFINITY);
    EXPECT_TRUE(isnan(HMMBIC(NAN, k, P)));
}

TEST(FreeParameters, TotalLogLikelihoodIsCorrectlyRounded) {
    struct Case {
        std::vector<double> x;
        double sum;
    } cases[] = {
        {{}, 0.0},
        {{-1.0, -1e-20, 1.0}, -1e-20},                                    // plain sums give 0
        {std::vector<double>(10, 0.1), 1.0},                              // plain sums give 0.9999999999999999
        {{-1e308, -1e308, 1e308}, -1e308},                                // no overflow on the way
        {{-INFINITY, -3.0}, -INFINITY},
    };
    for (const Case &c : cases) {
        double sum = 7.0;
        ASSERT_EQ(HMMSumExact((long long)c.x.size(), c.x.data(), &sum), HMM_OK);
        EXPECT_EQ(sum, c.sum);
    }
    double nan_sum = 0.0, x[] = {1.0, NAN};
    ASSERT_EQ(HMMSumExact(2, x, &nan_sum), HMM_OK);
    EXPECT_TRUE(isnan(nan_sum));
    EXPECT_EQ(HMMSumExact(-1, x, &nan_sum), HMM_ERR_ARG);
}

// The paths a text holds, read from a stream over it.
struct Read {
    int status;
    std::string fault;
    std::vector<std::vector<int>> paths;
};
Read read_paths(const std::string &text) {
    FILE *fp = fmemopen((void *)text.data(), text.size(), "r");
    if (text.empty()) fp = fopen("/dev/null", "r");
    HMMPathSet set = {};
    char fault[256] = "unset";
    Read r{HMMReadPathSet(fp, &set, fault, sizeof fault), fault, {}};
    for (int k = 0; k < set.count; k++) r.paths.emplace_back(set.q[k] + 1, set.q[k] + 1 + set.T[k]);
    HMMFreePathSet(&set);
    fclose(fp);
    return r;
}

TEST(PathSet, EveryFormTheProgramsWriteGivesTheSamePaths) {
    const std::vector<std::vector<int>> want = {{1, 1, 2, 3, 3}, {2, 2}};
    const char *forms[] = {
        // sample --states
        "T= 5\n1 1 2 3 3 \nT= 2\n2 2 \n",
        // decode, per position
        "    1 1\n    2 1\n    3 2\n    4 3\n    5 3\n\n    1 2\n    2 2\n",
        // decode --segments
        "    1     2 1\n    3     3 2\n    4     5 3\n\n    1     2 2\n",
        // both line forms in one stream, blank lines before and after
        "\n\n1 1\n2     2 1\n3 2\n4 5 3\n\n\n1 2 2\n\n",
    };
    for (const char *text : forms) {
        Read r = read_paths(text);
        EXPECT_EQ(r.status, HMM_OK) << text << r.fault;
        EXPECT_EQ(r.fault, "");
        EXPECT_EQ(r.paths, want) << text;
    }
}

TEST(PathSet, RefusalsNameTheSequenceAndLineWithoutTheContent) {
    struct Case {
        const char *text;
        const char *fault;
    } cases[] = {
        {"", "the stream holds no state path"},
        {"\n \n", "the stream holds no state path"},
        {"1 1\n2 1\n\n1 2\n3 2\n", "sequence 2, line 5: positions 3..3 where position 2 follows"},
        {"2 1\n", "sequence 1, line 1: positions 2..2 where position 1 follows"},
        {"1 4 1\n5 4 2\n", "sequence 1, line 2: positions 5..4 where position 5 follows"},
        {"1 1\n2 0\n", "sequence 1, line 2: state 0 is not a state (they are numbered from 1)"},
        {"1 1\n2 secret\n",
         "line 2: not a state path: a line is a position and a state, or a first position, a last "
         "position and a state"},
        {"1 1 1 1\n", "line 1: not a state path: a line is a position and a state, or a first "
                      "position, a last position and a state"},
        {"T= 3\n1 2 -1\n", "sequence 1, position 3: -1 is not a state (they are numbered from 1)"},
    };
    for (const Case &c : cases) {
        Read r = read_paths(c.text);
        EXPECT_EQ(r.status, HMM_ERR_FORMAT) << c.text;
        EXPECT_EQ(r.fault, c.fault) << c.text;
        EXPECT_EQ(r.fault.find("secret"), std::string::npos);
    }
    // The sequence file form keeps the sequence reader's own descriptions.
    Read cut = read_paths("T= 3\n1 2\n");
    EXPECT_EQ(cut.status, HMM_ERR_FORMAT);
    EXPECT_NE(cut.fault.find("sequence 1, position 3"), std::string::npos) << cut.fault;
}

TEST(Relabelling, ConfusionCountsPairsAndRefusesStatesOutsideTheRange) {
    int truth[] = {0, 1, 1, 2, 2, 3}, path[] = {0, 2, 2, 1, 3, 3};
    std::vector<long long> c(9, 0);
    ASSERT_EQ(HMMConfusionAdd(c.data(), 3, 5, truth, path), HMM_OK);
    EXPECT_EQ(c, (std::vector<long long>{0, 2, 0, 1, 0, 1, 0, 0, 1}));
    std::vector<long long> before = c;
    EXPECT_EQ(HMMConfusionAdd(c.data(), 2, 5, truth, path), HMM_ERR_ARG);
    path[3] = 0;
    EXPECT_EQ(HMMConfusionAdd(c.data(), 3, 5, truth, path), HMM_ERR_ARG);
    EXPECT_EQ(c, before);
}

// The best relabelling by trying every permutation, for small n.
long long brute_force_best(int n, const std::vector<long long> &c) {
    std::vector<int> p(n);
    std::iota(p.begin(), p.end(), 0);
    long long best = -1;
    do {
        long long sum = 0;
        for (int j = 0; j < n; j++) sum += c[(size_t)p[j] * n + j];
        best = std::max(best, sum);
    } while (std::next_permutation(p.begin(), p.end()));
    return best;
}

TEST(Relabelling, MatchesEveryPermutationOnRandomMatrices) {
    std::mt19937 gen(11);
    for (int n = 1; n <= 7; n++)
        for (int trial = 0; trial < 40; trial++) {
            std::vector<long long> c((size_t)n * n);
            // Few distinct values, so that ties are common.
            for (long long &x : c) x = (long long)(gen() % 4) * (trial % 2 ? 1000000007LL : 1);
            std::vector<int> relabel(n);
            long long matches = -1;
            ASSERT_EQ(HMMBestRelabelling(n, c.data(), relabel.data(), &matches), HMM_OK);
            EXPECT_EQ(matches, brute_force_best(n, c)) << "n " << n << " trial " << trial;
            std::vector<int> sorted = relabel;
            std::sort(sorted.begin(), sorted.end());
            for (int j = 0; j < n; j++) ASSERT_EQ(sorted[j], j + 1) << "not a permutation";
            long long sum = 0;
            for (int j = 0; j < n; j++) sum += c[(size_t)(relabel[j] - 1) * n + j];
            EXPECT_EQ(sum, matches);
        }
}

TEST(Relabelling, RecoversAPermutationAndPrefersTheIdentityOnTies) {
    // A path that is the truth with its states permuted, n = 40.
    const int n = 40, T = 4000;
    std::mt19937 gen(5);
    std::vector<int> perm(n);
    std::iota(perm.begin(), perm.end(), 1);
    std::shuffle(perm.begin(), perm.end(), gen);
    std::vector<int> truth(T + 1), path(T + 1);
    for (int t = 1; t <= T; t++) {
        truth[t] = 1 + (int)(gen() % n);
        path[t] = perm[truth[t] - 1];
    }
    std::vector<long long> c((size_t)n * n, 0);
    ASSERT_EQ(HMMConfusionAdd(c.data(), n, T, truth.data(), path.data()), HMM_OK);
    std::vector<int> relabel(n);
    long long matches;
    ASSERT_EQ(HMMBestRelabelling(n, c.data(), relabel.data(), &matches), HMM_OK);
    EXPECT_EQ(matches, T);
    for (int i = 1; i <= n; i++) EXPECT_EQ(relabel[perm[i - 1] - 1], i);

    // All zeros: every relabelling ties, the identity is given.
    std::vector<long long> zeros((size_t)n * n, 0);
    ASSERT_EQ(HMMBestRelabelling(n, zeros.data(), relabel.data(), &matches), HMM_OK);
    EXPECT_EQ(matches, 0);
    for (int j = 0; j < n; j++) EXPECT_EQ(relabel[j], j + 1);

    EXPECT_EQ(HMMBestRelabelling(0, zeros.data(), relabel.data(), &matches), HMM_ERR_ARG);
    std::vector<long long> negative = {1, -1, 0, 1};
    EXPECT_EQ(HMMBestRelabelling(2, negative.data(), relabel.data(), &matches), HMM_ERR_ARG);
}

}  // namespace
