// Count records, the expectation step of one sequence and the re-estimation
// from counts.
//
// A record must hold the sums of the plain loops over the straightforward
// posteriors, bit for bit; totals add records left to right from a copy of
// the first; the re-estimation applies its rules entry by entry.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "reference_fit.h"

namespace {

using namespace fixtures;

void ExpectSameRecord(const HMMCounts &got, const HMMCounts &want) {
    ASSERT_EQ(got.N, want.N);
    ASSERT_EQ(got.M, want.M);
    EXPECT_EQ(got.nseq, want.nseq);
    EXPECT_PRED_FORMAT2(SameBits, got.logprob, want.logprob);
    struct Block {
        const char *name;
        const double *got, *want;
        size_t n;
    };
    size_t N = got.N, M = got.M;
    const Block blocks[] = {{"numeratorA", got.numeratorA, want.numeratorA, N * N},
                            {"denominatorA", got.denominatorA, want.denominatorA, N},
                            {"numeratorB", got.numeratorB, want.numeratorB, N * M},
                            {"denominatorB", got.denominatorB, want.denominatorB, N},
                            {"gamma1", got.gamma1, want.gamma1, N}};
    for (const Block &b : blocks)
        for (size_t k = 0; k < b.n; k++)
            EXPECT_PRED_FORMAT2(SameBits, b.got[k], b.want[k]) << b.name << "[" << k << "]";
}

TEST(CountRecord, BlocksTileOneAllocationOfZeros) {
    Record r(3, 5);
    EXPECT_EQ(r.size(), 3u * 3 + 3 * 5 + 3 * 3);
    EXPECT_EQ(r.c.numeratorA, r.c.block);
    EXPECT_EQ(r.c.denominatorA, r.c.numeratorA + 9);
    EXPECT_EQ(r.c.numeratorB, r.c.denominatorA + 3);
    EXPECT_EQ(r.c.denominatorB, r.c.numeratorB + 15);
    EXPECT_EQ(r.c.gamma1, r.c.denominatorB + 3);
    EXPECT_EQ(r.c.nseq, 0);
    for (size_t k = 0; k < r.size(); k++) EXPECT_EQ(bits(r.c.block[k]), 0u) << k;

    HMMCounts bad;
    EXPECT_EQ(HMMCountsAlloc(&bad, 0, 2), HMM_ERR_ARG);
    EXPECT_EQ(bad.block, nullptr);
    HMMCountsFree(&bad);  // harmless after a failure
    EXPECT_EQ(HMMCountsSize(2, 0), 0u);
}

// Totals are ((s1 + s2) + s3), starting from a copy of s1: the values are
// chosen so that any other grouping, or a start from +0.0, shows.
TEST(CountRecord, AddCopiesTheFirstThenAddsLeftToRight) {
    Record a(1, 1), b(1, 1), c(1, 1), total(1, 1);
    const double first[] = {-0.0, 1e16, -0.0, 1.0, 2.0};
    const double second[] = {-0.0, 1.0, -0.0, 3.0, 5.0};
    const double third[] = {-0.0, 1.0, 0.5, 0.25, 0.125};
    memcpy(a.c.block, first, sizeof first);
    memcpy(b.c.block, second, sizeof second);
    memcpy(c.c.block, third, sizeof third);
    a.c.logprob = -1e16, b.c.logprob = -1.0, c.c.logprob = -1.0;
    a.c.nseq = b.c.nseq = c.c.nseq = 1;

    HMMCounts empty = total.c;  // nseq 0: adds nothing
    EXPECT_EQ(HMMCountsAdd(&total.c, &empty), HMM_OK);
    EXPECT_EQ(total.c.nseq, 0);
    for (const Record *r : {&a, &b, &c}) ASSERT_EQ(HMMCountsAdd(&total.c, &r->c), HMM_OK);

    EXPECT_EQ(total.c.nseq, 3);
    EXPECT_PRED_FORMAT2(SameBits, total.c.logprob, (-1e16 + -1.0) + -1.0);
    EXPECT_PRED_FORMAT2(SameBits, total.c.numeratorA[0], -0.0);
    EXPECT_PRED_FORMAT2(SameBits, total.c.denominatorA[0], (1e16 + 1.0) + 1.0);
    EXPECT_NE(total.c.denominatorA[0], 1e16 + (1.0 + 1.0));
    EXPECT_PRED_FORMAT2(SameBits, total.c.numeratorB[0], 0.5);
    EXPECT_PRED_FORMAT2(SameBits, total.c.gamma1[0], 7.125);

    HMMCountsClear(&total.c);
    EXPECT_EQ(total.c.nseq, 0);
    EXPECT_EQ(HMMCountsAdd(&total.c, &b.c), HMM_OK);
    EXPECT_PRED_FORMAT2(SameBits, total.c.numeratorA[0], -0.0);  // copied, not 0.0 + -0.0

    Record wider(2, 1);
    EXPECT_EQ(HMMCountsAdd(&total.c, &wider.c), HMM_ERR_ARG);
    EXPECT_EQ(HMMCountsAdd(nullptr, &a.c), HMM_ERR_ARG);
}

struct RandomCase {
    int N, M, T, seed;
};

// The counts of O[1..T] held as int.
int counts_of(HMM *phmm, int T, const int *O, HMMWork *w, HMMCounts *c) {
    HMMSequence s{T, O, nullptr, nullptr};
    return HMMExpectedCounts(phmm, &s, w, c);
}

// Every sum of the kernels' sweep against the plain loops, on models small
// and wider than a vector, T = 1 (no transitions), sequences that fill one
// block of gamma exactly or spill into further blocks, sequences whose
// passes run in several calls (2048 positions a call up to 64 states), and
// a sequence that does not fit the model (zeros and NaN flow through).
TEST(HMMExpectedCounts, MatchPlainSumsBitForBit) {
    const RandomCase cases[] = {{1, 1, 1, 3},    {2, 3, 1, 5},     {2, 2, 2, 7},
                                {3, 4, 57, 11},  {5, 7, 33, 13},   {8, 4, 200, 17},
                                {9, 3, 41, 19},  {17, 6, 64, 23},  {3, 4, 256, 29},
                                {4, 5, 257, 31}, {6, 3, 700, 37},  {2, 3, 4096, 41},
                                {5, 4, 8193, 43}};
    for (const RandomCase &c : cases) {
        SCOPED_TRACE("N=" + std::to_string(c.N) + " M=" + std::to_string(c.M) +
                     " T=" + std::to_string(c.T));
        Model m(c.N, c.M, c.seed);
        Model source(3, c.M, c.seed + 1);
        Sequence s(&source.h, c.seed + 2, c.T);
        Record got(c.N, c.M), want(c.N, c.M);
        reference::ExpectedCounts(&m.h, c.T, s.O, &want.c);
        ASSERT_EQ(counts_of(&m.h, c.T, s.O, nullptr, &got.c), HMM_OK);
        ExpectSameRecord(got.c, want.c);

        // A work area of room to spare, used first for a longer sequence,
        // gives the same bits: nothing stale is read.
        HMMWork *w = HMMWorkAlloc(c.T + 50, c.N, c.M);
        ASSERT_NE(w, nullptr);
        Sequence longer(&source.h, c.seed + 3, c.T + 50);
        Record scratch(c.N, c.M), again(c.N, c.M);
        ASSERT_EQ(counts_of(&m.h, c.T + 50, longer.O, w, &scratch.c), HMM_OK);
        ASSERT_EQ(counts_of(&m.h, c.T, s.O, w, &again.c), HMM_OK);
        ExpectSameRecord(again.c, want.c);
        HMMWorkFree(w);

        // The same symbols one byte each: the same record.
        std::vector<unsigned char> bytes = as_bytes(s.O, c.T);
        HMMSequence b{c.T, nullptr, bytes.data(), nullptr};
        Record from_bytes(c.N, c.M);
        ASSERT_EQ(HMMExpectedCounts(&m.h, &b, nullptr, &from_bytes.c), HMM_OK);
        ExpectSameRecord(from_bytes.c, want.c);
    }
}

TEST(HMMExpectedCounts, ZeroProbabilityPositionGivesNaNCounts) {
    Model m(2, 2, {1.0, 0.0}, {{1.0, 0.0}, {0.0, 1.0}}, {{1.0, 0.0}, {0.5, 0.5}});
    Sequence s({1, 2, 1});
    Record got(2, 2), want(2, 2);
    reference::ExpectedCounts(&m.h, 3, s.O, &want.c);
    ASSERT_EQ(counts_of(&m.h, 3, s.O, nullptr, &got.c), HMM_OK);
    EXPECT_TRUE(isnan(got.c.logprob));
    ExpectSameRecord(got.c, want.c);
}

// A fully labelled sequence has one path: its counts are the counts of
// that path's transitions, emissions and first state, exactly, in both
// symbol widths and with the arrays whole or in blocks; labels of 0 only
// change no bit.
TEST(HMMExpectedCounts, LabelsLeaveOnePathsCounts) {
    const int N = 3, M = 4, T = 300;
    Model m(N, M, 31), source(N, M, 32);
    Sequence s(&source.h, 33, T);
    std::vector<int> path(T + 1), zeros(T + 1, 0);
    std::vector<unsigned char> bytes = as_bytes(s.O, T);
    std::vector<double> nA(N * N, 0.0), nB(N * M, 0.0), dA(N, 0.0), dB(N, 0.0), g1(N, 0.0);
    for (int t = 1; t <= T; t++) path[t] = 1 + (t * 7 + t / 5) % N;
    for (int t = 1; t <= T; t++) {
        int i = path[t] - 1;
        nB[i * M + s.O[t] - 1] += 1.0;
        dB[i] += 1.0;
        if (t < T) nA[i * N + path[t + 1] - 1] += 1.0, dA[i] += 1.0;
    }
    g1[path[1] - 1] = 1.0;
    Record want(N, M);
    memcpy(want.c.numeratorA, nA.data(), sizeof(double) * N * N);
    memcpy(want.c.denominatorA, dA.data(), sizeof(double) * N);
    memcpy(want.c.numeratorB, nB.data(), sizeof(double) * N * M);
    memcpy(want.c.denominatorB, dB.data(), sizeof(double) * N);
    memcpy(want.c.gamma1, g1.data(), sizeof(double) * N);
    want.c.nseq = 1;

    HMMSequence forms[] = {{T, s.O, nullptr, path.data()}, {T, nullptr, bytes.data(), path.data()}};
    for (const HMMSequence &labelled : forms) {
        Record got(N, M);
        ASSERT_EQ(HMMExpectedCounts(&m.h, &labelled, nullptr, &got.c), HMM_OK);
        want.c.logprob = got.c.logprob;
        EXPECT_TRUE(isfinite(got.c.logprob));
        ExpectSameRecord(got.c, want.c);
    }

    Record plain(N, M), unknown(N, M);
    HMMSequence none{T, s.O, nullptr, nullptr}, all_unknown{T, s.O, nullptr, zeros.data()};
    ASSERT_EQ(HMMExpectedCounts(&m.h, &none, nullptr, &plain.c), HMM_OK);
    ASSERT_EQ(HMMExpectedCounts(&m.h, &all_unknown, nullptr, &unknown.c), HMM_OK);
    ExpectSameRecord(unknown.c, plain.c);
}

TEST(HMMExpectedCounts, RefusesBadArgumentsAndSymbolsLeavingTheRecord) {
    Model m(2, 3, 5);
    Sequence good({1, 2, 3}), zero({1, 0, 2}), beyond({3, 1, 4});
    Record r(2, 3), narrow(2, 2);
    r.c.nseq = 9;
    HMMWork *small = HMMWorkAlloc(2, 2, 3), *other = HMMWorkAlloc(3, 2, 4);
    struct Case {
        const char *what;
        HMM *phmm;
        int T;
        const int *O;
        HMMWork *w;
        HMMCounts *c;
        int status;
    } cases[] = {
        {"symbol 0", &m.h, 3, zero.O, nullptr, &r.c, HMM_ERR_SYMBOL},
        {"symbol M + 1", &m.h, 3, beyond.O, nullptr, &r.c, HMM_ERR_SYMBOL},
        {"T = 0", &m.h, 0, good.O, nullptr, &r.c, HMM_ERR_ARG},
        {"record of another M", &m.h, 3, good.O, nullptr, &narrow.c, HMM_ERR_ARG},
        {"work too short", &m.h, 3, good.O, small, &r.c, HMM_ERR_ARG},
        {"work of another M", &m.h, 3, good.O, other, &r.c, HMM_ERR_ARG},
        {"no model", nullptr, 3, good.O, nullptr, &r.c, HMM_ERR_ARG},
        {"no sequence", &m.h, 3, nullptr, nullptr, &r.c, HMM_ERR_ARG},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(counts_of(c.phmm, c.T, c.O, c.w, c.c), c.status) << c.what;
        EXPECT_EQ(r.c.nseq, 9) << c.what;
    }
    const int beyond_N[] = {0, 1, 3, 0};
    HMMSequence badly_labelled{3, good.O, nullptr, beyond_N};
    EXPECT_EQ(HMMExpectedCounts(&m.h, &badly_labelled, nullptr, &r.c), HMM_ERR_ARG);
    EXPECT_EQ(r.c.nseq, 9);
    HMMWorkFree(small);
    HMMWorkFree(other);
    EXPECT_EQ(HMMWorkAlloc(0, 2, 2), nullptr);
    EXPECT_EQ(HMMWorkAlloc(1 << 30, 1 << 20, 2), nullptr);  // too large to hold: no abort
}

// A record of drawn values, some zero, and a start model with zeros.
struct RuleCase {
    const char *what;
    int rule;
    double cA, cB, cpi;
    int nseq;
};

// Both rules against their plain forms, entry by entry: the classic rule
// with K = 2 dividing pi's numerator, the normalised one with and without
// pseudo-counts on a start whose zeros must stay, rows of zero counts kept.
TEST(HMMReestimate, RulesMatchTheirPlainForms) {
    const int N = 3, M = 4;
    const RuleCase cases[] = {{"classic, K = 2", HMM_RULE_CLASSIC, 0, 0, 0, 2},
                              {"classic, K = 1", HMM_RULE_CLASSIC, 0, 0, 0, 1},
                              {"normalised", HMM_RULE_NORMALISED, 0, 0, 0, 5},
                              {"normalised, pseudo-counts", HMM_RULE_NORMALISED, 0.5, 0.25, 2.0, 5}};
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.what);
        Model start(N, M, 3);
        start.h.A[1][2] = 0.0;
        start.h.B[3][4] = 0.0;
        start.h.pi[2] = 0.0;
        Record r(N, M);
        for (size_t k = 0; k < r.size(); k++) r.c.block[k] = k % 5 == 0 ? 0.0 : 0.1 * (double)(k + 1);
        for (int j = 0; j < N; j++) r.c.numeratorA[N + j] = 0.0;  // row 2 of A: nothing counted
        // A fit counts nothing where the start is zero.
        r.c.numeratorA[1] = r.c.numeratorB[2 * M + 3] = r.c.gamma1[1] = 0.0;
        r.c.nseq = c.nseq;
        Model got(start), want(start);
        HMMFitOptions opt;
        HMMFitOptionsInit(&opt);
        opt.rule = c.rule;
        opt.prior_A = c.cA, opt.prior_B = c.cB, opt.prior_pi = c.cpi;
        ASSERT_EQ(HMMReestimate(&got.h, &start.h, &r.c, &opt), HMM_OK);
        if (c.rule == HMM_RULE_CLASSIC) {
            reference::ReestimateClassic(&want.h, &r.c);
        } else {
            reference::ReestimateNormalised(&want.h, &start.h, &r.c, c.cA, c.cB, c.cpi);
        }
        ExpectSameModel(got.h, want.h);
        if (c.rule == HMM_RULE_NORMALISED) {
            EXPECT_EQ(got.h.A[1][2], 0.0);
            EXPECT_EQ(got.h.B[3][4], 0.0);
            EXPECT_EQ(got.h.pi[2], 0.0);
            for (int j = 1; j <= N && c.cA == 0.0; j++)
                EXPECT_PRED_FORMAT2(SameBits, got.h.A[2][j], start.h.A[2][j]);
        }
    }
}

// The parts named fixed are the start's, bit for bit, under either rule,
// and the others are re-estimated as without the flag.
TEST(HMMReestimate, FixedPartsStayTheStarts) {
    const int N = 2, M = 3;
    Model start(N, M, 7);
    Record r(N, M);
    for (size_t k = 0; k < r.size(); k++) r.c.block[k] = 0.05 * (double)(k + 2);
    r.c.nseq = 1;
    for (int rule : {HMM_RULE_NORMALISED, HMM_RULE_CLASSIC})
        for (int fix = 0; fix <= 7; fix++) {
            SCOPED_TRACE("rule " + std::to_string(rule) + " fix " + std::to_string(fix));
            Model got(N, M, 8), free_fit(N, M, 8);  // not the start: the fixed parts are copied
            HMMFitOptions opt;
            HMMFitOptionsInit(&opt);
            opt.rule = rule;
            ASSERT_EQ(HMMReestimate(&free_fit.h, &start.h, &r.c, &opt), HMM_OK);
            opt.fix = fix;
            ASSERT_EQ(HMMReestimate(&got.h, &start.h, &r.c, &opt), HMM_OK);
            const HMM &pi_from = fix & HMM_FIX_PI ? start.h : free_fit.h;
            const HMM &A_from = fix & HMM_FIX_A ? start.h : free_fit.h;
            const HMM &B_from = fix & HMM_FIX_B ? start.h : free_fit.h;
            EXPECT_TRUE(SameValues(got.h.pi, pi_from.pi, N));
            EXPECT_TRUE(SameRows(got.h.A, A_from.A, N, N));
            EXPECT_TRUE(SameRows(got.h.B, B_from.B, N, M));
        }
}

TEST(HMMReestimate, RefusesBadOptionsLeavingTheModel) {
    Model m(2, 3, 1), before(2, 3, 1);
    Record r(2, 3), other(3, 3);
    for (size_t k = 0; k < r.size(); k++) r.c.block[k] = 0.5;
    r.c.nseq = 1;
    other.c.nseq = 1;
    struct Case {
        const char *what;
        void (*set)(HMMFitOptions *);
    } cases[] = {
        {"negative pseudo-count", [](HMMFitOptions *o) { o->prior_A = -1.0; }},
        {"NaN pseudo-count", [](HMMFitOptions *o) { o->prior_B = NAN; }},
        {"infinite pseudo-count", [](HMMFitOptions *o) { o->prior_pi = INFINITY; }},
        {"pseudo-count with the classic rule",
         [](HMMFitOptions *o) { o->rule = HMM_RULE_CLASSIC, o->prior_pi = 1.0; }},
        {"unknown rule", [](HMMFitOptions *o) { o->rule = 2; }},
        {"unknown part", [](HMMFitOptions *o) { o->fix = 8; }},
    };
    for (const Case &c : cases) {
        HMMFitOptions opt;
        HMMFitOptionsInit(&opt);
        c.set(&opt);
        EXPECT_EQ(HMMReestimate(&m.h, nullptr, &r.c, &opt), HMM_ERR_ARG) << c.what;
        ExpectSameModel(m.h, before.h);
    }
    EXPECT_EQ(HMMReestimate(&m.h, nullptr, &other.c, nullptr), HMM_ERR_ARG);
    r.c.nseq = 0;
    EXPECT_EQ(HMMReestimate(&m.h, nullptr, &r.c, nullptr), HMM_ERR_ARG);
    ExpectSameModel(m.h, before.h);
}

// The worked two-state example: one expectation step and one re-estimation
// give the first iteration of Baum-Welch.
TEST(HMMReestimate, WorkedExampleFirstIteration) {
    Model m(2, 2, {0.5, 0.5}, {{0.5, 0.5}, {0.5, 0.5}}, {{0.75, 0.25}, {0.25, 0.75}});
    Sequence s({1, 2});
    Record r(2, 2);
    ASSERT_EQ(counts_of(&m.h, 2, s.O, nullptr, &r.c), HMM_OK);
    EXPECT_EQ(r.c.logprob, log(0.5) + log(0.5));
    HMMFitOptions classic;
    HMMFitOptionsInit(&classic);
    classic.rule = HMM_RULE_CLASSIC;
    ASSERT_EQ(HMMReestimate(&m.h, nullptr, &r.c, &classic), HMM_OK);
    double a = 0.999 * 0.75 + 0.001, b = 0.999 * 0.25 + 0.001;
    const Rows A = {{b, a}, {b, a}}, B = {{a, b}, {b, a}};
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(m.h.pi[i], i == 1 ? a : b);  // gamma[1] is exact: no rounding in pi
        for (int j = 1; j <= 2; j++) {
            EXPECT_DOUBLE_EQ(m.h.A[i][j], A[i - 1][j - 1]) << i << "," << j;
            EXPECT_DOUBLE_EQ(m.h.B[i][j], B[i - 1][j - 1]) << i << "," << j;
        }
    }
}

TEST(StatusText, EveryStatusHasItsOwnText) {
    const int statuses[] = {HMM_OK,         HMM_ERR_NOMEM,  HMM_ERR_ARG,        HMM_ERR_SYMBOL,
                            HMM_ERR_IO,     HMM_ERR_FORMAT, HMM_ERR_NOT_FINITE, 99};
    std::vector<std::string> texts;
    for (int s : statuses) {
        ASSERT_NE(HMMStatusText(s), nullptr);
        for (const std::string &t : texts) EXPECT_NE(t, HMMStatusText(s)) << s;
        texts.push_back(HMMStatusText(s));
    }
    EXPECT_STREQ(HMMStatusText(HMM_ERR_NOMEM), "out of memory");
}

}  // namespace
