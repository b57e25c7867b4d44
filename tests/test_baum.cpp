// Posteriors (gamma, xi), the xi array, and Baum-Welch re-estimation.
//
// The two-state example is exact in binary and is checked bit for bit; on
// random models every routine must give exactly the bits of the
// straightforward forms, and the relations between the posteriors hold up to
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
#include "reference_fit.h"
#include "reference_hmm.h"
#include "testutil.h"

namespace {

using namespace fixtures;

// Owns an xi array for the length of a test. FreeXi needs the sizes the array was made with, so
// they are kept here, and copying is deleted because two owners would free the same array.
struct Xi {
    int T, N;
    double ***x;
    Xi(int len, int states) : T(len), N(states), x(AllocXi(len, states)) {}
    ~Xi() { FreeXi(x, T, N); }
    Xi(const Xi &) = delete;
    Xi &operator=(const Xi &) = delete;
    // Fills slices 1..slices only. Passing T - 1 leaves slice T with the zeros from AllocXi, so a
    // test can check that it stays untouched.
    void fill(int slices, double v) {
        for (int t = 1; t <= slices; t++)
            for (int i = 1; i <= N; i++)
                for (int j = 1; j <= N; j++) x[t][i][j] = v;
    }
};

// Every entry is a sum of few powers of two, and so are the values the example leads to, which is
// why the tests can compare with EXPECT_EQ.
const Rows kExampleA = {{0.5, 0.5}, {0.5, 0.5}};
const Rows kExampleB = {{0.75, 0.25}, {0.25, 0.75}};

// The expectation step up to the posteriors, as Baum-Welch runs it.
struct Posteriors {
    Matrix alpha, beta, gamma;
    Vector scale;
    Xi xi;
    double logprob = kNaN;
    // The order matters: the backward pass divides by the scale the forward pass has just written,
    // and gamma and xi need both alpha and beta. The model is only read, so a test can look at the
    // posteriors before a fit changes it.
    Posteriors(HMM *phmm, int T, int *O)
        : alpha(T, phmm->N), beta(T, phmm->N), gamma(T, phmm->N), scale(T), xi(T, phmm->N) {
        ForwardWithScale(phmm, T, O, alpha.m, scale.v, &logprob);
        BackwardWithScale(phmm, T, O, beta.m, scale.v);
        ComputeGamma(phmm, T, alpha.m, beta.m, gamma.m);
        ComputeXi(phmm, T, O, alpha.m, beta.m, xi.x);
    }
};

struct RandomCase {
    int N, M, T, seed;
};

// Labels a failure inside the loops over cases with the values needed to rebuild that case.
std::string describe(const RandomCase &c) {
    return "N=" + std::to_string(c.N) + " M=" + std::to_string(c.M) + " T=" +
           std::to_string(c.T) + " seed=" + std::to_string(c.seed);
}

// ---- Posteriors -----------------------------------------------------------

TEST(Posteriors, WorkedExampleExact) {
    Model m(2, 2, {0.5, 0.5}, kExampleA, kExampleB);
    // For symbols 1, 2 the first products are 0.5 * 0.75 = 0.375 and 0.5 * 0.25 = 0.125, so
    // scale[1] = 0.5 and alpha[1] = {0.75, 0.25}. Position 2 likewise gives scale 0.5 and alpha[2]
    // = {0.25, 0.75}. Every beta is 2, so gamma equals alpha.
    Sequence s({1, 2});
    Matrix alpha(2, 2), beta(2, 2), gamma(2, 2, kNaN);
    Vector scale(2);
    double logprob;
    ForwardWithScale(&m.h, 2, s.O, alpha.m, scale.v, &logprob);
    BackwardWithScale(&m.h, 2, s.O, beta.m, scale.v);
    Xi xi(2, 2);
    xi.fill(1, kNaN);  // slice 2 keeps the zeros it was made with
    ComputeGamma(&m.h, 2, alpha.m, beta.m, gamma.m);
    ComputeXi(&m.h, 2, s.O, alpha.m, beta.m, xi.x);

    ExpectRows(gamma.m, {{0.75, 0.25}, {0.25, 0.75}}, "gamma");
    // Entry (1, 1) is alpha 0.75 * beta 2 * A 0.5 * B[1][2] 0.25 = 3/16, and entry (1, 2) has
    // B[2][2] = 0.75 instead, giving 9/16. The four products already add up to 1, so the division
    // changes nothing.
    const Rows slice = {{3.0 / 16, 9.0 / 16}, {1.0 / 16, 3.0 / 16}};
    for (int i = 1; i <= 2; i++) {
        for (int j = 1; j <= 2; j++) {
            EXPECT_EQ(xi.x[1][i][j], slice[i - 1][j - 1]) << i << "," << j;
            EXPECT_EQ(xi.x[2][i][j], 0.0) << "slice T is never written";
        }
        // Summing xi over the next state gives back gamma; for 3/16 + 9/16 = 3/4 this holds
        // without rounding.
        EXPECT_EQ(xi.x[1][i][1] + xi.x[1][i][2], gamma.m[1][i]) << i;
    }

    // T = 1: one row normalised, no slice written, no observation read.
    Sequence one({2});
    // Symbol 2 alone gives the products 0.125 and 0.375, scaled to {0.25, 0.75}. The scale vector
    // of length 2 is reused, and only its first entry matters.
    Matrix alpha1(1, 2), beta1(1, 2), gamma1(1, 2, kNaN);
    ForwardWithScale(&m.h, 1, one.O, alpha1.m, scale.v, &logprob);
    BackwardWithScale(&m.h, 1, one.O, beta1.m, scale.v);
    Xi xi1(1, 2);
    // A value other than the initial zero shows that slice 1, which is slice T here, is neither
    // computed nor cleared.
    xi1.fill(1, 7.0);
    ComputeGamma(&m.h, 1, alpha1.m, beta1.m, gamma1.m);
    ComputeXi(&m.h, 1, nullptr, alpha1.m, beta1.m, xi1.x);
    ExpectRows(gamma1.m, {{0.25, 0.75}}, "gamma at T=1");
    for (int i = 1; i <= 2; i++)
        for (int j = 1; j <= 2; j++) EXPECT_EQ(xi1.x[1][i][j], 7.0);
}

TEST(Posteriors, MatchStraightforwardFormAndSumAsStated) {
    // The cases include one state, T = 1 and T = 2, and state counts from 1 to 16, so the loops
    // are also tried with an empty or a single transition.
    const RandomCase cases[] = {{1, 2, 12, 3}, {2, 3, 2, 7},   {3, 4, 45, 11}, {4, 4, 1, 13},
                                {5, 3, 30, 17}, {8, 5, 25, 19}, {9, 2, 40, 23}, {16, 6, 12, 29}};
    for (const RandomCase &c : cases) {
        SCOPED_TRACE(describe(c));
        Model m(c.N, c.M, c.seed);
        Sequence s(&m.h, c.seed + 100, c.T);
        Matrix alpha(c.T, c.N), beta(c.T, c.N), gamma(c.T, c.N, kNaN), rgamma(c.T, c.N);
        Vector scale(c.T);
        double logprob;
        ForwardWithScale(&m.h, c.T, s.O, alpha.m, scale.v, &logprob);
        BackwardWithScale(&m.h, c.T, s.O, beta.m, scale.v);
        Xi xi(c.T, c.N), rxi(c.T, c.N);
        // NaN in every slice that must be written exposes an entry the call skips. Slice T keeps
        // its zeros for the check at the end, and at T = 1 nothing is filled.
        xi.fill(c.T - 1, kNaN);
        // Both forms get the same alpha and beta, so a difference can come only from the gamma and
        // xi routines themselves.
        reference::ComputeGamma(&m.h, c.T, alpha.m, beta.m, rgamma.m);
        reference::ComputeXi(&m.h, c.T, s.O, alpha.m, beta.m, rxi.x);
        // The second round writes over finished results, so the output must not depend on what the
        // arrays held before.
        for (int round = 0; round < 2; round++) {
            ComputeGamma(&m.h, c.T, alpha.m, beta.m, gamma.m);
            ComputeXi(&m.h, c.T, s.O, alpha.m, beta.m, xi.x);
            ExpectSameRows(gamma.m, rgamma.m, c.T, c.N, "gamma");
            for (int t = 1; t <= c.T; t++) ExpectSameRows(xi.x[t], rxi.x[t], c.N, c.N, "xi slice");
        }
        // Rounding error grows with the number of terms, so the tolerance grows with N: 1.6e-13
        // for 16 states.
        const double tol = 1e-14 * c.N;
        for (int t = 1; t <= c.T; t++) {
            double gsum = 0.0, xsum = 0.0;
            for (int i = 1; i <= c.N; i++) {
                EXPECT_TRUE(gamma.m[t][i] >= 0.0 && gamma.m[t][i] <= 1.0) << gamma.m[t][i];
                gsum = gsum + gamma.m[t][i];
                // The last position has a gamma row but no xi slice, so only the gamma sum is
                // taken there.
                if (t == c.T) continue;
                double row = 0.0;
                for (int j = 1; j <= c.N; j++) row = row + xi.x[t][i][j];
                xsum = xsum + row;
                EXPECT_NEAR(row, gamma.m[t][i], tol) << "xi row sum at t=" << t << " i=" << i;
            }
            EXPECT_NEAR(gsum, 1.0, tol) << "gamma row " << t;
            if (t < c.T) {
                EXPECT_NEAR(xsum, 1.0, tol) << "xi slice " << t;
            }
        }
        for (int i = 1; i <= c.N; i++)
            for (int j = 1; j <= c.N; j++) EXPECT_EQ(xi.x[c.T][i][j], 0.0) << "slice T";
    }
}

TEST(Posteriors, SingleStateIsExactlyOne) {
    Model m(1, 3, {1.0}, {{1.0}}, {{0.2, 0.3, 0.5}});
    Sequence s({3, 1, 2, 2, 3, 1, 1, 3});
    Posteriors p(&m.h, s.T, s.O);
    for (int t = 1; t <= s.T; t++) {
        // With one state each value is divided by itself, and x / x is exactly 1 for any finite x
        // other than 0, so no tolerance is needed.
        EXPECT_EQ(p.gamma.m[t][1], 1.0) << t;
        if (t < s.T) {
            EXPECT_EQ(p.xi.x[t][1][1], 1.0) << t;
        }
    }
}

// A position whose products are all zero is 0/0 there and nowhere else.
TEST(Posteriors, AllZeroPositionGivesNaNThereOnly) {
    Model m(2, 2, {0.5, 0.5}, kExampleA, kExampleB);
    Sequence s({1, 2, 2});
    Matrix alpha(3, 2), beta(3, 2), gamma(3, 2);
    // These rows are set by hand rather than by the passes, so that beta is zero at position 2
    // alone.
    const Rows a = {{0.75, 0.25}, {0.5, 0.5}, {0.25, 0.75}}, b = {{2.0, 2.0}, {0.0, 0.0}, {2.0, 2.0}};
    for (int t = 1; t <= 3; t++)
        for (int i = 1; i <= 2; i++) {
            alpha.m[t][i] = a[t - 1][i - 1];
            beta.m[t][i] = b[t - 1][i - 1];
        }
    Xi xi(3, 2);
    ComputeGamma(&m.h, 3, alpha.m, beta.m, gamma.m);
    ComputeXi(&m.h, 3, s.O, alpha.m, beta.m, xi.x);
    EXPECT_EQ(gamma.m[1][1], 0.75);
    EXPECT_EQ(gamma.m[1][2], 0.25);
    EXPECT_TRUE(isnan(gamma.m[2][1]) && isnan(gamma.m[2][2]));
    EXPECT_EQ(gamma.m[3][1], 0.25);
    EXPECT_EQ(gamma.m[3][2], 0.75);
    for (int i = 1; i <= 2; i++) {
        // Slice 1 uses beta[2], the zero row, so it is 0/0 as well. Slice 2 uses alpha[2] and
        // beta[3] and stays finite.
        EXPECT_TRUE(isnan(xi.x[1][i][1]) && isnan(xi.x[1][i][2])) << i;
        // The product is 0.5 * 2 * 0.5 * B[j][2], which is 0.125 for j = 1 and 0.375 for j = 2.
        // The slice sums to 1, so these are the final values.
        EXPECT_EQ(xi.x[2][i][1], 0.125) << i;
        EXPECT_EQ(xi.x[2][i][2], 0.375) << i;
    }
}

// ---- The xi array ---------------------------------------------------------

TEST(XiArray, SlicesAreZeroFilledAndSeparate) {
    for (int T : {1, 4}) {
        Xi xi(T, 3);
        for (int t = 1; t <= T; t++)
            for (int i = 1; i <= 3; i++)
                for (int j = 1; j <= 3; j++) {
                    EXPECT_EQ(xi.x[t][i][j], 0.0) << t << "," << i << "," << j;
                    // Each entry gets a value of its own, such as 213 for t = 2, i = 1, j = 3. If
                    // two slices or rows shared storage, a later write would replace an earlier
                    // value and the second pass over the array would find it.
                    xi.x[t][i][j] = 100 * t + 10 * i + j;
                }
        for (int t = 1; t <= T; t++)
            for (int i = 1; i <= 3; i++)
                for (int j = 1; j <= 3; j++) EXPECT_EQ(xi.x[t][i][j], 100 * t + 10 * i + j);
    }
}

TEST(XiArray, FailedSlicePointerBlockEndsThroughNrerror) {
    // The failure ends the process, so the call runs in a child, whose exit status and two output
    // streams are then compared.
    testutil::Outcome o = testutil::run_in_child([] { AllocXi(-1, 2); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "Run-time error...\nallocation failure in AllocXi()\n...now exiting to system...\n");
}

// ---- Baum-Welch -----------------------------------------------------------

struct Fit {
    Matrix alpha, beta, gamma;
    // No completed call can leave -1, because the loop always counts at least one iteration.
    int niter = -1;
    double init = kNaN, final = kNaN;
    // The working arrays start as garbage: the call must write them in full.
    Fit(HMM *phmm, int T, int *O)
        : alpha(T, phmm->N, kNaN), beta(T, phmm->N, kNaN), gamma(T, phmm->N, kNaN) {
        BaumWelch(phmm, T, O, alpha.m, beta.m, gamma.m, &niter, &init, &final);
    }
};

TEST(BaumWelch, WorkedExample) {
    Model m(2, 2, {0.5, 0.5}, kExampleA, kExampleB);
    Sequence s({1, 2});
    Fit f(&m.h, 2, s.O);
    EXPECT_EQ(f.niter, 6);
    // Both scales are 0.5. The expected value is written as two logs because the result is summed
    // position by position, and log(0.25) need not have the same last bit.
    EXPECT_EQ(f.init, log(0.5) + log(0.5));
    EXPECT_NEAR(f.final, -2.0e-6, 0.05e-6);
    // The fit settles on state 1 emitting symbol 1 and then state 2 emitting symbol 2, so the
    // posteriors approach 1 and 0 and the log-likelihood approaches 0.
    EXPECT_NEAR(f.gamma.m[1][1], 1.0, 1.1e-6);
    EXPECT_NEAR(f.gamma.m[1][2], 0.0, 1.1e-6);
    EXPECT_NEAR(f.gamma.m[2][1], 0.0, 1.1e-6);
    EXPECT_NEAR(f.gamma.m[2][2], 1.0, 1.1e-6);
}

// The example with every parameter doubled has the same posteriors, bit for
// bit, and the log-likelihood ln 4; the first re-estimation brings it down
// to that of a proper model, a loss, which ends the loop with the first
// re-estimated model in place.
TEST(BaumWelch, LossEndsLoopWithFirstReestimateKept) {
    // The first products are 1.5 and 0.5, so scale[1] = 2, and scale[2] is 2 too. Doubling only
    // changes exponents, which leaves the normalised values as they were.
    Model m(2, 2, {1.0, 1.0}, {{1.0, 1.0}, {1.0, 1.0}}, {{1.5, 0.5}, {0.5, 1.5}});
    Sequence s({1, 2});
    Fit f(&m.h, 2, s.O);
    EXPECT_EQ(f.init, log(2.0) + log(2.0));
    EXPECT_EQ(f.niter, 1);
    EXPECT_LT(f.final, f.init);
    // After the step each scale is about a * a + b * b = 0.6258 with a = 0.75025 and b = 0.25075
    // from below, so the log-likelihood is near 2 * log(0.6258) = -0.938.
    EXPECT_NEAR(f.final, log(0.25) + 0.45, 0.01);

    const double a = 0.999 * (3.0 / 4) + 0.001, b = 0.999 * (1.0 / 4) + 0.001;
    EXPECT_EQ(m.h.pi[1], a);
    EXPECT_EQ(m.h.pi[2], b);
    EXPECT_EQ(m.h.B[1][1], a);  // denominatorB is 3/4 + 1/4 = 1
    EXPECT_EQ(m.h.B[1][2], b);
    EXPECT_EQ(m.h.B[2][1], b);
    EXPECT_EQ(m.h.B[2][2], a);
    const Rows xi = {{3.0 / 16, 9.0 / 16}, {1.0 / 16, 3.0 / 16}};
    // The sum over t = 1..T - 1 has one term here, so the denominator for A is just gamma[1][i].
    const double den[] = {3.0 / 4, 1.0 / 4};
    for (int i = 1; i <= 2; i++)
        for (int j = 1; j <= 2; j++) {
            EXPECT_EQ(m.h.A[i][j], (0.999 * xi[i - 1][j - 1]) / den[i - 1] + 0.001) << i << "," << j;
            // Both rows come out as {b, a}, since 3/16 over 3/4 and 1/16 over 1/4 are both 1/4.
            // The quotient with 0.999 inside may round differently from a and b, hence the
            // tolerance.
            EXPECT_NEAR(m.h.A[i][j], j == 1 ? b : a, 1e-15) << i << "," << j;
        }
}

// A fourth state that no path reaches has posterior 0 everywhere: its rows
// become 0/0 in the first re-estimation, the next log-likelihood is NaN and
// the loop ends, leaving the first re-estimated model of a general sequence
// to compare with the step written out plainly.
TEST(BaumWelch, UnreachableStateStopsAfterOneIterationWithNaN) {
    const int N = 4, M = 4, T = 30;
    Model drawn(3, M, 47);
    Sequence s(&drawn.h, 48, T);
    // State 4 keeps positive rows of its own. It is unreachable only because its pi and the
    // transitions into it from states 1 to 3 are set to zero below.
    Rows A(N, std::vector<double>(N, 0.25)), B(N, std::vector<double>(M, 0.25));
    std::vector<double> pi(N, 0.0);
    for (int i = 0; i < 3; i++) {
        pi[i] = drawn.h.pi[i + 1];
        for (int j = 0; j < 3; j++) A[i][j] = drawn.h.A[i + 1][j + 1];
        A[i][3] = 0.0;
        for (int k = 0; k < M; k++) B[i][k] = drawn.h.B[i + 1][k + 1];
    }
    Model m(N, M, pi, A, B), want(N, M, pi, A, B);
    {
        // The expected model has to be worked out before the fit, which overwrites m. The
        // assertions confirm the premise: a finite likelihood and a posterior of exactly 0 for
        // state 4 at each position.
        Posteriors start(&m.h, T, s.O);
        ASSERT_TRUE(isfinite(start.logprob));
        for (int t = 1; t <= T; t++) ASSERT_EQ(start.gamma.m[t][4], 0.0) << t;
        HMMCounts counts;
        ASSERT_EQ(HMMCountsAlloc(&counts, N, M), HMM_OK);
        reference::ExpectedCounts(&m.h, T, s.O, &counts);
        reference::ReestimateClassic(&want.h, &counts);
        HMMCountsFree(&counts);
    }

    Fit f(&m.h, T, s.O);
    EXPECT_EQ(f.niter, 1);
    EXPECT_TRUE(isfinite(f.init));
    EXPECT_TRUE(isnan(f.final)) << f.final;
    // The new pi[4] is the floor, not 0, so the NaN in row 4 of B enters the first scale, and
    // dividing by it spreads NaN to every state and on to all later positions.
    for (int t = 1; t <= T; t++)
        for (int i = 1; i <= N; i++) EXPECT_TRUE(isnan(f.gamma.m[t][i])) << t << "," << i;
    EXPECT_EQ(m.h.pi[4], 0.001);
    // No transition into state 4 was ever counted, so the numerator is 0 and exactly the floor
    // remains, while the row out of state 4 divides 0 by 0.
    for (int i = 1; i <= 3; i++) EXPECT_EQ(m.h.A[i][4], 0.001) << i;
    for (int j = 1; j <= N; j++) EXPECT_TRUE(isnan(m.h.A[4][j]) && isnan(m.h.B[4][j])) << j;
    ExpectSameModel(m.h, want.h);
}

// With one observation the sums for A are empty (NaN rows), B moves to the
// observed symbol, and the second iteration changes nothing but rounding.
TEST(BaumWelch, SingleObservation) {
    struct Case {
        int N, M, seed, symbol;  // seed 0: the two-state example
    };
    for (const Case &c : {Case{2, 2, 0, 2}, Case{3, 4, 53, 3}}) {
        SCOPED_TRACE("N=" + std::to_string(c.N));
        std::unique_ptr<Model> m(c.seed ? new Model(c.N, c.M, c.seed)
                                        : new Model(2, 2, {0.5, 0.5}, kExampleA, kExampleB));
        // Taken before the fit changes the model, and summed in the same ascending order as the
        // forward pass, so the log can be compared exactly.
        double first = 0.0;
        for (int i = 1; i <= c.N; i++) first = first + m->h.pi[i] * m->h.B[i][c.symbol];
        Sequence s({c.symbol});
        Fit f(&m->h, 1, s.O);
        EXPECT_EQ(f.niter, 2);
        EXPECT_EQ(f.init, log(first));
        // After one step B is about 1 for the observed symbol, so the likelihood is the sum of pi,
        // 0.999 + 0.001 * N, or 1.001 for two states. The second step reproduces that, so the gain
        // drops below the threshold.
        EXPECT_NEAR(f.final, log(0.999 + 0.001 * c.N), 1e-15);
        double pisum = 0.0, gsum = 0.0;
        for (int i = 1; i <= c.N; i++) {
            pisum = pisum + m->h.pi[i];
            gsum = gsum + f.gamma.m[1][i];
            // The NaN rows do no harm to the likelihood, because a sequence of length 1 uses no
            // transition.
            for (int j = 1; j <= c.N; j++) EXPECT_TRUE(isnan(m->h.A[i][j])) << i << "," << j;
            for (int k = 1; k <= c.M; k++) {
                if (k == c.symbol)
                    EXPECT_NEAR(m->h.B[i][k], 1.0, 1e-15) << i;
                else
                    EXPECT_EQ(m->h.B[i][k], 0.001) << i << "," << k;
            }
        }
        EXPECT_NEAR(pisum, 0.999 + 0.001 * c.N, 1e-15);
        EXPECT_NEAR(gsum, 1.0, 1e-15);
    }
}

// Zeros of the starting model do not survive, and a symbol that never occurs
// is left with the floor exactly.
TEST(BaumWelch, FloorForUnseenSymbolAndStartingZeros) {
    Model source(3, 3, 59);
    Sequence s(&source.h, 60, 80);  // symbols 1..3 only
    // The model has a fourth symbol that the three-symbol source cannot produce, so its count is
    // exactly 0 in every state.
    Model m(3, 4, 61);
    m.h.A[1][2] = 0.0;
    m.h.B[2][1] = 0.0;
    m.h.pi[3] = 0.0;
    Fit f(&m.h, s.T, s.O);
    EXPECT_GE(f.niter, 2);
    for (int i = 1; i <= 3; i++) {
        // Posteriors are not negative, so 0.999 times a quotient of their sums plus 0.001 cannot
        // fall below the floor. A starting zero has zero counts and lands on it.
        EXPECT_GE(m.h.pi[i], 0.001) << i;
        for (int j = 1; j <= 3; j++) EXPECT_GE(m.h.A[i][j], 0.001) << i << "," << j;
        for (int k = 1; k <= 3; k++) EXPECT_GE(m.h.B[i][k], 0.001) << i << "," << k;
        EXPECT_EQ(m.h.B[i][4], 0.001) << i;
    }
}

// What the call leaves is the expectation step of the fitted model, bit for
// bit.
TEST(BaumWelch, ResultsBelongToTheFittedModel) {
    Model example(2, 2, {0.5, 0.5}, kExampleA, kExampleB), drawn(4, 3, 67);
    Sequence s2({1, 2});
    Sequence s60(&drawn.h, 68, 60);
    struct Case {
        Model *m;
        Sequence *s;
    };
    // The cases hold pointers because the fit changes the model in place, and the passes below
    // must run on that changed model.
    for (const Case &c : {Case{&example, &s2}, Case{&drawn, &s60}}) {
        HMM *h = &c.m->h;
        int T = c.s->T, N = h->N;
        SCOPED_TRACE("N=" + std::to_string(N));
        Fit f(h, T, c.s->O);
        Matrix alpha(T, N), beta(T, N), gamma(T, N);
        Vector scale(T);
        double logprob;
        // A fresh expectation step on the fitted model must reproduce the arrays of the call.
        // Arrays computed before the last re-estimation would belong to the previous model and
        // differ.
        ForwardWithScale(h, T, c.s->O, alpha.m, scale.v, &logprob);
        BackwardWithScale(h, T, c.s->O, beta.m, scale.v);
        ComputeGamma(h, T, alpha.m, beta.m, gamma.m);
        EXPECT_PRED_FORMAT2(SameBits, f.final, logprob);
        ExpectSameRows(f.alpha.m, alpha.m, T, N, "alpha");
        ExpectSameRows(f.beta.m, beta.m, T, N, "beta");
        ExpectSameRows(f.gamma.m, gamma.m, T, N, "gamma");
        for (int t = 1; t <= T; t++) {
            double sum = 0.0;
            for (int i = 1; i <= N; i++) sum = sum + f.gamma.m[t][i];
            EXPECT_NEAR(sum, 1.0, 1e-14) << t;
        }
    }
}

// The whole call against the straightforward form that keeps the full xi
// array: same iterations, same model, same arrays, same bits (NaN included).
TEST(BaumWelch, MatchesStraightforwardFormBitForBit) {
    const RandomCase cases[] = {{2, 2, 1, 71},  {1, 3, 20, 73}, {2, 3, 2, 79},  {3, 4, 50, 83},
                                {4, 2, 120, 89}, {5, 6, 40, 97}, {8, 4, 64, 101}, {9, 3, 33, 103},
                                {16, 5, 30, 107}};
    for (const RandomCase &c : cases) {
        SCOPED_TRACE(describe(c));
        // Two models from the same seed start out equal, and each implementation then refits its
        // own copy.
        Model m(c.N, c.M, c.seed), r(c.N, c.M, c.seed);
        Model source(3, c.M, c.seed + 1);  // the sequence need not fit the model
        Sequence s(&source.h, c.seed + 2, c.T);
        Fit f(&m.h, c.T, s.O);
        Matrix alpha(c.T, c.N), beta(c.T, c.N), gamma(c.T, c.N);
        int niter;
        double init, final;
        reference::BaumWelch(&r.h, c.T, s.O, alpha.m, beta.m, gamma.m, &niter, &init, &final);
        EXPECT_EQ(f.niter, niter);
        // Comparing bits rather than values lets NaN results count as equal, as for T = 1, where A
        // turns into NaN, and still tells 0.0 from -0.0.
        EXPECT_PRED_FORMAT2(SameBits, f.init, init);
        EXPECT_PRED_FORMAT2(SameBits, f.final, final);
        ExpectSameModel(m.h, r.h);
        ExpectSameRows(f.alpha.m, alpha.m, c.T, c.N, "alpha");
        ExpectSameRows(f.beta.m, beta.m, c.T, c.N, "beta");
        ExpectSameRows(f.gamma.m, gamma.m, c.T, c.N, "gamma");
    }
}

}  // namespace
