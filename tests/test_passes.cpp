// Forward and backward passes, scaled and unscaled.
//
// The two-state example below is exact in binary, so its values are checked
// bit for bit; on random models the scaled passes must give exactly the bits
// of the straightforward forms and agree with the unscaled passes up to
// rounding.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "nrutil.h"
#include "reference_hmm.h"

namespace {

using namespace fixtures;

// N = M = 2, pi = (0.5, 0.5), every transition 0.5, B rows (0.75, 0.25) and
// (0.25, 0.75).
Model *two_state_example() {
    return new Model(2, 2, {0.5, 0.5}, {{0.5, 0.5}, {0.5, 0.5}}, {{0.75, 0.25}, {0.25, 0.75}});
}

// Expected results for one observation sequence. The vectors count from 0 while the passes fill
// [1..T][1..N], so position t is compared with entry t - 1. uprob is what Forward gives, the sum
// of the last row of ualpha, and ubsum is what Backward gives, the sum of the first row of ubeta:
// for O = (1, 2) they are 1/16 + 3/16 = 0.25 and 0.5 + 0.5 = 1.0.
struct WorkedCase {
    std::vector<int> O;
    std::vector<double> scale;
    Rows alpha, beta;
    double logprob;
    Rows ualpha, ubeta;
    double uprob, ubsum;
};

TEST(Passes, WorkedExampleExactOnDirtyArrays) {
    // For O = (1, 2), pi B at position 1 is (0.375, 0.125). Its sum 0.5 is the scale factor, and
    // dividing by it gives alpha (0.75, 0.25). At position 2 both states receive 0.5 * (0.75 +
    // 0.25) = 0.5, which times B is (0.125, 0.375), again with sum 0.5. Scaled beta starts from 1
    // / 0.5 = 2 at the end, and one step back it is 0.5 * (0.25 + 0.75) * 2 / 0.5 = 2.
    const WorkedCase cases[] = {
        {{1, 2}, {0.5, 0.5}, {{0.75, 0.25}, {0.25, 0.75}}, {{2.0, 2.0}, {2.0, 2.0}},
         log(0.5) + log(0.5),
         {{3.0 / 8, 1.0 / 8}, {1.0 / 16, 3.0 / 16}}, {{0.5, 0.5}, {1.0, 1.0}}, 0.25, 1.0},
        {{2}, {0.5}, {{0.25, 0.75}}, {{2.0, 2.0}}, log(0.5),
         {{1.0 / 8, 3.0 / 8}}, {{1.0, 1.0}}, 0.5, 2.0},
    };
    std::unique_ptr<Model> m(two_state_example());
    for (const WorkedCase &c : cases) {
        Sequence s(c.O);
        SCOPED_TRACE("T = " + std::to_string(s.T));
        ASSERT_EQ(log(0.5) + log(0.5), log(0.25));
        // NaN compares unequal to everything, so an entry that a pass leaves unwritten, or reads
        // before writing, shows up as a failed comparison.
        Matrix alpha(s.T, 2, kNaN), beta(s.T, 2, kNaN);
        Vector scale(s.T, kNaN);
        // The second round runs on what the first left behind.
        for (int round = 0; round < 2; round++) {
            double logprob = kNaN, uprob = kNaN, ubsum = kNaN;
            ForwardWithScale(&m->h, s.T, s.O, alpha.m, scale.v, &logprob);
            // The backward pass divides by the factors the forward pass has just stored in scale,
            // so the order of the two calls matters.
            BackwardWithScale(&m->h, s.T, s.O, beta.m, scale.v);
            for (int t = 1; t <= s.T; t++) EXPECT_EQ(scale.v[t], c.scale[t - 1]) << "scale " << t;
            ExpectRows(alpha.m, c.alpha, "alpha");
            ExpectRows(beta.m, c.beta, "beta");
            EXPECT_EQ(logprob, c.logprob);

            // The unscaled passes overwrite the same two matrices, so the scaled rows have to be
            // compared before this call.
            Forward(&m->h, s.T, s.O, alpha.m, &uprob);
            Backward(&m->h, s.T, s.O, beta.m, &ubsum);
            ExpectRows(alpha.m, c.ualpha, "unscaled alpha");
            ExpectRows(beta.m, c.ubeta, "unscaled beta");
            EXPECT_EQ(uprob, c.uprob);
            EXPECT_EQ(ubsum, c.ubsum);
        }
    }
}

// At T = 1 only pi and B[.][O[1]] enter; the backward passes never look at
// the observations, so they get none.
TEST(Passes, SingleObservation) {
    Model m(3, 4, 29);
    Sequence s({3});
    Matrix alpha(1, 3, kNaN), beta(1, 3, kNaN);
    Vector scale(1, kNaN);
    double logprob = kNaN, uprob = kNaN, ubsum = kNaN;

    double sum = 0.0;
    for (int i = 1; i <= 3; i++) sum = sum + m.h.pi[i] * m.h.B[i][3];

    ForwardWithScale(&m.h, 1, s.O, alpha.m, scale.v, &logprob);
    BackwardWithScale(&m.h, 1, nullptr, beta.m, scale.v);
    EXPECT_EQ(scale.v[1], sum);
    EXPECT_EQ(logprob, log(sum));
    for (int i = 1; i <= 3; i++) {
        // Dividing by the sum, rather than multiplying by its reciprocal, is part of the expected
        // result: the two can differ in the last bit.
        EXPECT_EQ(alpha.m[1][i], m.h.pi[i] * m.h.B[i][3] / sum) << i;
        EXPECT_EQ(beta.m[1][i], 1.0 / sum) << i;
    }

    Forward(&m.h, 1, s.O, alpha.m, &uprob);
    Backward(&m.h, 1, nullptr, beta.m, &ubsum);
    EXPECT_EQ(uprob, sum);
    EXPECT_EQ(ubsum, 3.0);
    for (int i = 1; i <= 3; i++) EXPECT_EQ(beta.m[1][i], 1.0) << i;
}

// The model is drawn from seed and its sequence from seed + 1, so a failing case can be repeated
// from the four numbers that describe prints.
struct RandomCase {
    int N, M, T, seed;
};

// Sizes around every small vector width and its remainders, the lengths
// 1 and 2, and a long run.
const RandomCase kRandomCases[] = {
    {1, 3, 25, 5},  {2, 2, 60, 11}, {3, 4, 2, 13},  {4, 5, 40, 17}, {5, 2, 1, 19},
    {7, 3, 30, 23}, {8, 6, 33, 31}, {9, 4, 50, 37}, {16, 5, 20, 41}, {3, 3, 400, 43},
};

std::string describe(const RandomCase &c) {
    return "N=" + std::to_string(c.N) + " M=" + std::to_string(c.M) + " T=" +
           std::to_string(c.T) + " seed=" + std::to_string(c.seed);
}

TEST(Passes, ScaledMatchStraightforwardFormBitForBit) {
    for (const RandomCase &c : kRandomCases) {
        SCOPED_TRACE(describe(c));
        Model m(c.N, c.M, c.seed);
        Sequence s(&m.h, c.seed + 1, c.T);
        Matrix alpha(c.T, c.N, kNaN), beta(c.T, c.N, kNaN), ralpha(c.T, c.N), rbeta(c.T, c.N);
        Vector scale(c.T, kNaN), rscale(c.T);
        double logprob = kNaN, rlogprob;

        reference::ForwardWithScale(&m.h, c.T, s.O, ralpha.m, rscale.v, &rlogprob);
        reference::BackwardWithScale(&m.h, c.T, s.O, rbeta.m, rscale.v);
        for (int round = 0; round < 2; round++) {
            ForwardWithScale(&m.h, c.T, s.O, alpha.m, scale.v, &logprob);
            BackwardWithScale(&m.h, c.T, s.O, beta.m, scale.v);
            EXPECT_PRED_FORMAT2(SameBits, logprob, rlogprob);
            for (int t = 1; t <= c.T; t++) EXPECT_PRED_FORMAT2(SameBits, scale.v[t], rscale.v[t]) << t;
            ExpectSameRows(alpha.m, ralpha.m, c.T, c.N, "alpha");
            ExpectSameRows(beta.m, rbeta.m, c.T, c.N, "beta");
        }
        // The log-likelihood is the ascending sum of the logarithms.
        double sum = 0.0;
        for (int t = 1; t <= c.T; t++) sum = sum + log(scale.v[t]);
        EXPECT_PRED_FORMAT2(SameBits, logprob, sum);
    }
}

// The tolerance is relative to want alone. A want of zero therefore demands an exact zero, and a
// NaN on either side fails because the comparison is false.
void ExpectRelClose(double got, double want, double rel, const std::string &what) {
    EXPECT_LE(fabs(got - want), rel * fabs(want)) << what << ": " << got << " vs " << want;
}

TEST(Passes, ScaledAgreeWithUnscaled) {
    const double rel = 1e-12;
    for (const RandomCase &c : kRandomCases) {
        if (c.T > 100) continue;  // the unscaled values would underflow
        SCOPED_TRACE(describe(c));
        Model m(c.N, c.M, c.seed);
        Sequence s(&m.h, c.seed + 1, c.T);
        Matrix alpha(c.T, c.N), beta(c.T, c.N), ualpha(c.T, c.N), ubeta(c.T, c.N);
        Vector scale(c.T);
        double logprob, uprob, ubsum;
        ForwardWithScale(&m.h, c.T, s.O, alpha.m, scale.v, &logprob);
        BackwardWithScale(&m.h, c.T, s.O, beta.m, scale.v);
        Forward(&m.h, c.T, s.O, ualpha.m, &uprob);
        Backward(&m.h, c.T, s.O, ubeta.m, &ubsum);

        // prefix[t] = scale[1]...scale[t], suffix[t] = scale[t]...scale[T].
        std::vector<double> prefix(c.T + 2, 1.0), suffix(c.T + 2, 1.0);
        // The entries prefix[0] and suffix[T + 1] stay 1.0 as the empty products from which the
        // two recurrences start, hence the T + 2 elements.
        for (int t = 1; t <= c.T; t++) prefix[t] = prefix[t - 1] * scale.v[t];
        for (int t = c.T; t >= 1; t--) suffix[t] = suffix[t + 1] * scale.v[t];

        // A factor is the sum that normalises its row, so the product of them all undoes the
        // scaling and gives the sequence's probability: 0.5 * 0.5 = 0.25 in the worked example.
        ExpectRelClose(uprob, prefix[c.T], rel, "Forward against the product of the factors");
        ExpectRelClose(log(uprob), logprob, rel, "log of Forward against the log-likelihood");
        double ubsum_want = 0.0, first = 0.0;
        for (int i = 1; i <= c.N; i++) {
            ubsum_want = ubsum_want + ubeta.m[1][i];
            first = first + m.h.pi[i] * m.h.B[i][s.O[1]] * ubeta.m[1][i];
        }
        EXPECT_EQ(ubsum, ubsum_want);
        ExpectRelClose(first, uprob, rel, "pi B beta at position 1");

        for (int t = 1; t <= c.T; t++) {
            std::string at = "t=" + std::to_string(t);
            double rowsum = 0.0, ab = 0.0, uab = 0.0;
            for (int i = 1; i <= c.N; i++) {
                rowsum = rowsum + alpha.m[t][i];
                ab = ab + alpha.m[t][i] * beta.m[t][i];
                uab = uab + ualpha.m[t][i] * ubeta.m[t][i];
                // Scaled alpha at t has been divided by the factors 1..t and scaled beta by the
                // factors t..T; multiplying them back gives the unscaled values.
                ExpectRelClose(ualpha.m[t][i], alpha.m[t][i] * prefix[t], rel, "alpha " + at);
                ExpectRelClose(ubeta.m[t][i], beta.m[t][i] * suffix[t], rel, "beta " + at);
            }
            ExpectRelClose(rowsum, 1.0, rel, "alpha row sum " + at);
            // Both alpha and beta carry the factor of position t, so their product is divided by
            // it once more than the whole sequence needs: the sum is 1 / scale[t], not 1. In the
            // worked example 0.75 * 2 + 0.25 * 2 = 2 = 1 / 0.5.
            ExpectRelClose(ab, 1.0 / scale.v[t], rel, "alpha beta sum " + at);
            ExpectRelClose(uab, uprob, rel, "unscaled alpha beta sum " + at);
        }
    }
}

// Symbol 3 has probability zero in both states; zero is the position of its
// first occurrence.
TEST(Passes, ZeroScaleFactor) {
    struct Case {
        std::vector<int> O;
        int zero;
    };
    const Case cases[] = {{{1, 3, 2}, 2}, {{3, 1}, 1}, {{1, 2, 3}, 3}, {{3}, 1}};
    Model m(2, 3, {0.5, 0.5}, {{0.5, 0.5}, {0.5, 0.5}}, {{0.75, 0.25, 0.0}, {0.25, 0.75, 0.0}});
    for (const Case &c : cases) {
        Sequence s(c.O);
        SCOPED_TRACE("T=" + std::to_string(s.T) + " first zero at " + std::to_string(c.zero));
        Matrix alpha(s.T, 2), beta(s.T, 2);
        Vector scale(s.T);
        double logprob, uprob;
        // For O = (1, 3, 2) the row at position 2 sums to 0, and dividing gives 0 / 0 = NaN, which
        // then makes the factor at position 3 NaN as well.
        ForwardWithScale(&m.h, s.T, s.O, alpha.m, scale.v, &logprob);
        BackwardWithScale(&m.h, s.T, s.O, beta.m, scale.v);
        for (int t = 1; t <= s.T; t++) {
            if (t < c.zero) {
                EXPECT_GT(scale.v[t], 0.0) << t;
                EXPECT_TRUE(isfinite(alpha.m[t][1]) && isfinite(alpha.m[t][2])) << t;
            } else {
                if (t == c.zero)
                    EXPECT_EQ(scale.v[t], 0.0);
                else
                    EXPECT_TRUE(isnan(scale.v[t])) << t;
                EXPECT_TRUE(isnan(alpha.m[t][1]) && isnan(alpha.m[t][2])) << t;
            }
            for (int i = 1; i <= 2; i++) {
                // A zero factor at the last position makes beta 1 / 0 = infinity there. One step
                // back that infinity is multiplied by an emission probability of 0, which is NaN.
                // A zero at an earlier position makes the last factor NaN, and with it all of
                // beta.
                if (t == s.T && c.zero == s.T)
                    EXPECT_EQ(beta.m[t][i], INFINITY) << t << "," << i;
                else
                    EXPECT_TRUE(isnan(beta.m[t][i])) << t << "," << i << ": " << beta.m[t][i];
            }
        }
        // log(0) is minus infinity and stays so as the last term of the sum; with a later position
        // its NaN logarithm is added and takes over.
        if (c.zero == s.T)
            EXPECT_EQ(logprob, -INFINITY);
        else
            EXPECT_TRUE(isnan(logprob)) << logprob;
        Forward(&m.h, s.T, s.O, alpha.m, &uprob);
        EXPECT_EQ(uprob, 0.0);
    }
}

// With no states every factor is an empty sum.
TEST(Passes, NoStates) {
    Model m(0, 1, {}, {}, {});
    Sequence s({1, 1, 1});
    Matrix alpha(3, 0), beta(3, 0);
    Vector scale(3, kNaN);
    double logprob = kNaN, uprob = kNaN, ubsum = kNaN;
    ForwardWithScale(&m.h, 3, s.O, alpha.m, scale.v, &logprob);
    BackwardWithScale(&m.h, 3, s.O, beta.m, scale.v);
    for (int t = 1; t <= 3; t++) EXPECT_EQ(scale.v[t], 0.0) << t;
    EXPECT_EQ(logprob, -INFINITY);
    Forward(&m.h, 3, s.O, alpha.m, &uprob);
    Backward(&m.h, 3, s.O, beta.m, &ubsum);
    EXPECT_EQ(uprob, 0.0);
    EXPECT_EQ(ubsum, 0.0);
}

}  // namespace
