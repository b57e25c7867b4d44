// Labelled positions: at a position labelled with state j the emission
// probability of every other state is 0.0, in every pass, posterior, count
// and path, the same bits in every form and on every instruction set.
//
// The oracle is independent of the library's construction: a model with
// one symbol per position, whose column t holds that position's emission
// probabilities with the labelled ones masked, run through the plain
// reference passes and counts.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "reference_fit.h"
#include "reference_hmm.h"
#include "simd.h"
#include "viterbi.h"

namespace {

using namespace fixtures;

// The model whose symbol t is position t of the labelled sequence.
struct PerPosition {
    Model model;
    Sequence positions;
    // labels holds 0 for an unlabelled position and a state 1..N otherwise, indexed from 1 like
    // seq.O, so it needs seq.T + 1 entries. The masking happens in B alone: with label 2 at
    // position t, B[2][t] keeps h.B[2][O[t]] while B[1][t] and B[3][t] become 0.0. The passes run
    // on this model therefore need no notion of labels.
    PerPosition(const HMM &h, const Sequence &seq, const std::vector<int> &labels)
        : model(h.N, seq.T, Layout::kOwnBlocks), positions(std::vector<int>(seq.T)) {
        for (int i = 1; i <= h.N; i++) {
            model.h.pi[i] = h.pi[i];
            for (int j = 1; j <= h.N; j++) model.h.A[i][j] = h.A[i][j];
            for (int t = 1; t <= seq.T; t++)
                model.h.B[i][t] = labels[t] == 0 || labels[t] == i ? h.B[i][seq.O[t]] : 0.0;
        }
        // Position t emits symbol t, so each column of B is read at exactly one position.
        for (int t = 1; t <= seq.T; t++) positions.O[t] = t;
    }
};

// The labelled counts folded as the library folds them: numeratorB[i][k]
// is the unlabelled positions' sum, then those labelled 1, 2, ..., N.
void fold(const HMMCounts &wide, const Sequence &seq, const std::vector<int> &labels, int M,
          HMMCounts *c) {
    // wide was counted with T symbols and c with M, so only numeratorB differs in shape. The other
    // arrays depend on N alone and are copied as they are.
    int N = wide.N, T = seq.T;
    memcpy(c->numeratorA, wide.numeratorA, sizeof(double) * N * N);
    memcpy(c->denominatorA, wide.denominatorA, sizeof(double) * N);
    memcpy(c->denominatorB, wide.denominatorB, sizeof(double) * N);
    memcpy(c->gamma1, wide.gamma1, sizeof(double) * N);
    c->logprob = wide.logprob;
    c->nseq = 1;
    for (int i = 0; i < N; i++)
        for (int k = 1; k <= M; k++) {
            // The order of the additions is part of the expected result, because floating-point
            // sums depend on grouping. If symbol k stands at positions 1 to 4 with values a, b, c,
            // d and labels 0, 1, 0, 1, the total is (a + c) + (b + d), not a + b + c + d.
            double total = 0.0;
            for (int t = 1; t <= T; t++)
                if (labels[t] == 0 && seq.O[t] == k) total = total + wide.numeratorB[i * T + t - 1];
            for (int j = 1; j <= N; j++) {
                double part = 0.0;
                bool any = false;
                for (int t = 1; t <= T; t++)
                    if (labels[t] == j && seq.O[t] == k) {
                        part = part + wide.numeratorB[i * T + t - 1];
                        any = true;
                    }
                // A label that never meets symbol k contributes no term.
                if (any) total = total + part;
            }
            c->numeratorB[i * M + k - 1] = total;
        }
}

struct Case {
    int T, N, M;
    int every;  // every `every`-th position labelled (1: all)
};

TEST(Labels, EveryRoutineMatchesTheMaskedPlainPasses) {
    // The first case has a single position and so no transition; the last labels every position.
    const Case cases[] = {{1, 2, 2, 1}, {7, 3, 2, 2}, {40, 4, 3, 3}, {300, 5, 4, 7}, {120, 3, 3, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "T " << c.T << ", N " << c.N << ", every " << c.every);
        Model model(c.N, c.M, 70 + c.T);
        Sequence seq(&model.h, 3 + c.T, c.T);
        ByteSequence bytes(seq);
        std::vector<int> labels(c.T + 1, 0);
        // With T 7, N 3 and every 2, positions 2, 4 and 6 get 1 + 17 % 3 = 3, 1 + 31 % 3 = 2 and 1
        // + 45 % 3 = 1; the odd positions stay 0.
        for (int t = 1; t <= c.T; t++)
            if (t % c.every == 0) labels[t] = 1 + (t * 7 + 3) % c.N;
        PerPosition oracle(model.h, seq, labels);

        Matrix alpha(c.T, c.N), beta(c.T, c.N), gamma(c.T, c.N);
        Vector scale(c.T);
        double want_logprob;
        // The order matters: the backward pass reads the scale factors this call writes, and gamma
        // needs both tables.
        reference::ForwardWithScale(&oracle.model.h, c.T, oracle.positions.O, alpha.m, scale.v, &want_logprob);
        reference::BackwardWithScale(&oracle.model.h, c.T, oracle.positions.O, beta.m, scale.v);
        reference::ComputeGamma(&oracle.model.h, c.T, alpha.m, beta.m, gamma.m);
        HMMCounts wide, want;
        // The wide counts have one column per position, the folded ones one per symbol.
        ASSERT_EQ(HMMCountsAlloc(&wide, c.N, c.T), HMM_OK);
        ASSERT_EQ(HMMCountsAlloc(&want, c.N, c.M), HMM_OK);
        reference::ExpectedCounts(&oracle.model.h, c.T, oracle.positions.O, &wide);
        fold(wide, seq, labels, c.M, &want);
        std::vector<int> want_path(c.T + 1);
        double want_path_logprob;
        HMMSequence plain = oracle.positions.view();
        // The expected path comes from the library's own decoder on the masked model, so this
        // comparison tests the handling of labels rather than the decoder itself.
        ASSERT_EQ(HMMViterbi(&oracle.model.h, &plain, 0, want_path.data(), &want_path_logprob), HMM_OK);

        simd::for_each_supported_isa([&](simd::Isa isa) {
            SCOPED_TRACE(simd::isa_name(isa));
            // s is a copy of the view, so setting its labels leaves the sequence it came from
            // unlabelled.
            for (HMMSequence s : {seq.view(), bytes.view()}) {
                s.labels = labels.data();
                for (size_t memory : {(size_t)0, (size_t)1}) {
                    SCOPED_TRACE(memory);
                    CollectedGamma rows(c.T, c.N);
                    // NaN would not match the expected value if the first call returned HMM_OK
                    // without writing its result.
                    double logprob = NAN;
                    ASSERT_EQ(HMMStreamPosteriors(&model.h, &s, memory, CollectedGamma::take, &rows, &logprob), HMM_OK);
                    EXPECT_PRED_FORMAT2(SameBits, logprob, want_logprob);
                    EXPECT_TRUE(SameRows(rows.gamma.m, gamma.m, c.T, c.N));
                    ASSERT_EQ(HMMLogLikelihood(&model.h, &s, &logprob), HMM_OK);
                    EXPECT_PRED_FORMAT2(SameBits, logprob, want_logprob);

                    std::vector<int> path(c.T + 1);
                    ASSERT_EQ(HMMViterbi(&model.h, &s, memory, path.data(), &logprob), HMM_OK);
                    EXPECT_PRED_FORMAT2(SameBits, logprob, want_path_logprob);
                    // Paths are numbered from 1, so element 0 is no position and is left out.
                    EXPECT_EQ(std::vector<int>(path.begin() + 1, path.end()),
                              std::vector<int>(want_path.begin() + 1, want_path.end()));
                    std::vector<unsigned char> small(c.T + 1);
                    ASSERT_EQ(viterbi::path(&model.h, &s, 3, small.data(), &logprob), HMM_OK);
                    EXPECT_PRED_FORMAT2(SameBits, logprob, want_path_logprob);
                    for (int t = 1; t <= c.T; t++) ASSERT_EQ(small[t], want_path[t]) << t;
                    for (int t = 1; t <= c.T; t++) {
                        // This check does not rest on the oracle: with every other state at
                        // emission 0.0, the path has to pass through the label.
                        if (labels[t]) {
                            ASSERT_EQ(path[t], labels[t]) << t;
                        }
                    }

                    // The counts of the expectation step.
                    HMMCounts got;
                    ASSERT_EQ(HMMCountsAlloc(&got, c.N, c.M), HMM_OK);
                    ASSERT_EQ(HMMExpectedCounts(&model.h, &s, nullptr, &got), HMM_OK);
                    ExpectSameCounts(got, want);
                    HMMCountsFree(&got);
                }
                // This routine takes no memory argument, so it runs once per sequence form. The
                // caller supplies the T * N values and T + 1 row pointers, as rows count from 1.
                std::vector<double> values((size_t)c.T * c.N);
                std::vector<double *> table(c.T + 1);
                double logprob;
                ASSERT_EQ(HMMPosteriorsInPlace(&model.h, &s, values.data(), table.data(), &logprob), HMM_OK);
                EXPECT_PRED_FORMAT2(SameBits, logprob, want_logprob);
                EXPECT_TRUE(SameRows(table.data(), gamma.m, c.T, c.N));
            }
        });
        HMMCountsFree(&wide);
        HMMCountsFree(&want);
    }
}

// Fully labelled sequences give the supervised estimate: counts of exact
// integers, so the normalised rule gives the observed frequencies.
TEST(Labels, FullLabelsGiveTheSupervisedEstimate) {
    Model model(2, 2, 5);
    Sequence seq({1, 2, 2, 1, 1, 2});
    std::vector<int> labels = {0, 1, 1, 2, 2, 1, 2};
    HMMSequence s = seq.view();
    s.labels = labels.data();
    SetOf one;
    one.add(s);
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    // One iteration is enough, because with every state known the counts do not depend on the
    // random starting parameters.
    opt.max_iter = 1;
    ASSERT_EQ(HMMFit(&model.h, one.get(), &opt, nullptr), HMM_OK);
    // Transitions 1->1, 1->2, 2->2, 2->1, 1->2: A = [1/3 2/3; 1/2 1/2].
    EXPECT_EQ(model.h.A[1][1], 1.0 / 3.0);
    // State 1 is left three times, after positions 1, 2 and 5, twice towards state 2. Position 6
    // has no successor, so state 2 is left only twice.
    EXPECT_EQ(model.h.A[1][2], 2.0 / 3.0);
    EXPECT_EQ(model.h.A[2][1], 0.5);
    EXPECT_EQ(model.h.A[2][2], 0.5);
    // State 1 emits 1, 2, 1; state 2 emits 2, 1, 2.
    EXPECT_EQ(model.h.B[1][1], 2.0 / 3.0);
    EXPECT_EQ(model.h.B[2][2], 2.0 / 3.0);
    // The only sequence starts with label 1.
    EXPECT_EQ(model.h.pi[1], 1.0);
}

TEST(Labels, NoLabelAndBadLabels) {
    Model model(3, 2, 9);
    Sequence seq(&model.h, 4, 50);
    HMMSequence plain = seq.view(), zeros = plain, bad = plain;
    std::vector<int> none(51, 0), outside(51, 0);
    zeros.labels = none.data();
    // The model has 3 states, so 4 is the first value above the range.
    outside[17] = 4;
    bad.labels = outside.data();
    double a, b;
    ASSERT_EQ(HMMLogLikelihood(&model.h, &plain, &a), HMM_OK);
    ASSERT_EQ(HMMLogLikelihood(&model.h, &zeros, &b), HMM_OK);
    // Labels that are all 0 must not change a single bit of the result.
    EXPECT_PRED_FORMAT2(SameBits, a, b);
    std::vector<int> q(51);
    EXPECT_EQ(HMMLogLikelihood(&model.h, &bad, &a), HMM_ERR_ARG);
    EXPECT_EQ(HMMViterbi(&model.h, &bad, 0, q.data(), &a), HMM_ERR_ARG);
    SetOf one;
    one.add(bad);
    EXPECT_EQ(HMMFit(&model.h, one.get(), nullptr, nullptr), HMM_ERR_ARG);
    // bad.labels still points into this vector, so the change reaches bad directly and tests the
    // lower end of the range.
    outside[17] = -1;
    EXPECT_EQ(HMMLogLikelihood(&model.h, &bad, &a), HMM_ERR_ARG);
}

}  // namespace
