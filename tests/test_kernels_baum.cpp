// The posterior and re-estimation kernels against their straightforward
// forms, bit for bit (NaN signs and payloads, and -0.0, included), on every
// instruction-set path this processor can run.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "reference_hmm.h"
#include "simd.h"

namespace {

using fixtures::kernel::Kind;
using fixtures::kernel::kInfinite;
using fixtures::kernel::kNan;
using fixtures::kernel::kNegative;
using fixtures::kernel::kZeros;
using fixtures::kernel::Matrix;

// The positive kind draws from [0.01, 1.01); fill scales its rows into
// distributions.
constexpr Kind kStochastic = fixtures::kernel::kPositive;
const char *const kKindNames[] = {"stochastic", "zeros", "negative", "infinite", "nan"};

double draw(std::mt19937_64 &rng, Kind kind) {
    return fixtures::kernel::draw_entry(rng, kind, 0.01);
}

void fill(double **m, int rows, int cols, std::mt19937_64 &rng, Kind kind) {
    for (int r = 1; r <= rows; r++) {
        double total = 0.0;
        for (int c = 1; c <= cols; c++) total += m[r][c] = draw(rng, kind);
        // Rows that are distributions, so that training runs for a while.
        if (kind == kStochastic || kind == kZeros)
            for (int c = 1; c <= cols && total > 0.0; c++) m[r][c] /= total;
    }
}

// Owns a model with the layout of the library's own: rows addressed from 1.
struct Model {
    Matrix A, B, pi;
    HMM hmm;
    Model(int N, int M) : A(N, N), B(N, M), pi(1, N) {
        hmm.N = N;
        hmm.M = M;
        hmm.A = A.get();
        hmm.B = B.get();
        hmm.pi = pi.get()[1];
    }
    Model(const Model &other) : Model(other.hmm.N, other.hmm.M) {
        int N = hmm.N, M = hmm.M;
        for (int i = 1; i <= N; i++) {
            memcpy(hmm.A[i] + 1, other.hmm.A[i] + 1, N * sizeof(double));
            memcpy(hmm.B[i] + 1, other.hmm.B[i] + 1, M * sizeof(double));
        }
        memcpy(hmm.pi + 1, other.hmm.pi + 1, N * sizeof(double));
    }
};

Model random_model(int N, int M, std::mt19937_64 &rng, Kind kind) {
    Model m(N, M);
    fill(m.hmm.A, N, N, rng, kind);
    fill(m.hmm.B, N, M, rng, kind);
    fill(m.pi.get(), 1, N, rng, kind);
    return m;
}

std::vector<int> random_sequence(int T, int M, std::mt19937_64 &rng) {
    std::vector<int> O(T + 1, 0);
    for (int t = 1; t <= T; t++) O[t] = 1 + (int)(rng() % (uint64_t)M);
    return O;
}

// "" when the rows [1..rows][1..cols] hold the same bits, else where not.
std::string diff(const char *what, double **x, double **y, int rows, int cols) {
    for (int r = 1; r <= rows; r++)
        for (int c = 1; c <= cols; c++)
            if (memcmp(&x[r][c], &y[r][c], sizeof(double)) != 0)
                return std::string(what) + "[" + std::to_string(r) + "][" + std::to_string(c) +
                       "]: " + std::to_string(x[r][c]) + " vs " + std::to_string(y[r][c]);
    return "";
}

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

struct Case {
    Kind kind;
    int N, M, T;
};

std::string case_name(const testing::TestParamInfo<Case> &info) {
    const Case &c = info.param;
    return std::string(kKindNames[c.kind]) + "_N" + std::to_string(c.N) + "_M" +
           std::to_string(c.M) + "_T" + std::to_string(c.T);
}

// State counts below, at and between the vector widths 2, 4 and 8 (so that
// every remainder of a vector loop occurs), lengths with one position and
// one transition, lengths that leave partial blocks of positions, and one
// model wider than the pieces in which ComputeXi gathers a column of B.
std::vector<Case> cases() {
    const int sizes[][3] = {{1, 1, 1},  {1, 3, 300}, {2, 2, 2},   {3, 4, 1},   {4, 2, 300},
                            {5, 3, 257}, {7, 7, 2},  {8, 8, 300}, {9, 5, 301}, {16, 16, 300},
                            {17, 6, 13}, {33, 10, 200}, {70, 12, 300}, {70, 5, 1}, {70, 5, 2},
                            {300, 3, 3}};
    std::vector<Case> out;
    for (int kind = kStochastic; kind <= kNan; kind++)
        for (const auto &s : sizes) out.push_back({(Kind)kind, s[0], s[1], s[2]});
    return out;
}

// The instruction sets this processor runs, each forced in turn.
std::vector<simd::Isa> runnable_isas() {
    std::vector<simd::Isa> out;
    for (simd::Isa isa : {simd::kGeneric, simd::kAvx2, simd::kAvx512})
        if (isa <= simd::best_supported_isa()) out.push_back(isa);
    return out;
}

class KernelsBaum : public testing::TestWithParam<Case> {
protected:
    void TearDown() override { simd::use_isa(simd::kAvx512); }
    std::mt19937_64 rng{(uint64_t)GetParam().N * 1000003u + GetParam().T * 101u +
                        GetParam().kind};
};

TEST_P(KernelsBaum, GammaMatchesStraightforwardForm) {
    const Case &c = GetParam();
    Matrix alpha(c.T, c.N), beta(c.T, c.N), expected(c.T, c.N);
    fill(alpha.get(), c.T, c.N, rng, c.kind);
    fill(beta.get(), c.T, c.N, rng, c.kind);
    // A position whose products all vanish gives NaN throughout its row.
    if (c.T >= 2)
        for (int j = 1; j <= c.N; j++) alpha.get()[2][j] = 0.0;
    Model model(c.N, 1);
    reference::ComputeGamma(&model.hmm, c.T, alpha.get(), beta.get(), expected.get());

    for (simd::Isa isa : runnable_isas()) {
        SCOPED_TRACE(testing::Message() << "isa " << simd::use_isa(isa));
        Matrix gamma(c.T, c.N);
        fill(gamma.get(), c.T, c.N, rng, kInfinite);  // every entry is overwritten
        ComputeGamma(&model.hmm, c.T, alpha.get(), beta.get(), gamma.get());
        EXPECT_EQ("", diff("gamma", gamma.get(), expected.get(), c.T, c.N));
    }
}

TEST_P(KernelsBaum, XiMatchesStraightforwardForm) {
    const Case &c = GetParam();
    Model model = random_model(c.N, c.M, rng, c.kind);
    std::vector<int> O = random_sequence(c.T, c.M, rng);
    Matrix alpha(c.T, c.N), beta(c.T, c.N);
    fill(alpha.get(), c.T, c.N, rng, c.kind);
    fill(beta.get(), c.T, c.N, rng, c.kind);
    double ***expected = AllocXi(c.T, c.N);
    reference::ComputeXi(&model.hmm, c.T, O.data(), alpha.get(), beta.get(), expected);

    for (simd::Isa isa : runnable_isas()) {
        SCOPED_TRACE(testing::Message() << "isa " << simd::use_isa(isa));
        double ***xi = AllocXi(c.T, c.N);
        ComputeXi(&model.hmm, c.T, O.data(), alpha.get(), beta.get(), xi);
        for (int t = 1; t <= c.T - 1; t++)
            ASSERT_EQ("", diff("xi", xi[t], expected[t], c.N, c.N)) << "position " << t;
        // The last slice is never written.
        for (int i = 1; i <= c.N; i++)
            for (int j = 1; j <= c.N; j++) ASSERT_TRUE(same_bits(xi[c.T][i][j], 0.0));
        FreeXi(xi, c.T, c.N);
    }
    FreeXi(expected, c.T, c.N);
}

TEST_P(KernelsBaum, BaumWelchFitsTheSameModel) {
    const Case &c = GetParam();
    const Model start = random_model(c.N, c.M, rng, c.kind);
    std::vector<int> O = random_sequence(c.T, c.M, rng);

    Model expected(start);
    Matrix ealpha(c.T, c.N), ebeta(c.T, c.N), egamma(c.T, c.N);
    int eniter = 0;
    double einit = 0.0, efinal = 0.0;
    reference::BaumWelch(&expected.hmm, c.T, O.data(), ealpha.get(), ebeta.get(), egamma.get(),
                         &eniter, &einit, &efinal);

    for (simd::Isa isa : runnable_isas()) {
        SCOPED_TRACE(testing::Message() << "isa " << simd::use_isa(isa));
        Model fitted(start);
        Matrix alpha(c.T, c.N), beta(c.T, c.N), gamma(c.T, c.N);
        int niter = 0;
        double init = 0.0, final = 0.0;
        BaumWelch(&fitted.hmm, c.T, O.data(), alpha.get(), beta.get(), gamma.get(), &niter,
                  &init, &final);
        EXPECT_EQ(eniter, niter);
        EXPECT_TRUE(same_bits(einit, init)) << einit << " vs " << init;
        EXPECT_TRUE(same_bits(efinal, final)) << efinal << " vs " << final;
        EXPECT_EQ("", diff("pi", fitted.pi.get(), expected.pi.get(), 1, c.N));
        EXPECT_EQ("", diff("A", fitted.hmm.A, expected.hmm.A, c.N, c.N));
        EXPECT_EQ("", diff("B", fitted.hmm.B, expected.hmm.B, c.N, c.M));
        EXPECT_EQ("", diff("gamma", gamma.get(), egamma.get(), c.T, c.N));
        EXPECT_EQ("", diff("alpha", alpha.get(), ealpha.get(), c.T, c.N));
        EXPECT_EQ("", diff("beta", beta.get(), ebeta.get(), c.T, c.N));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, KernelsBaum, testing::ValuesIn(cases()), case_name);

}  // namespace
