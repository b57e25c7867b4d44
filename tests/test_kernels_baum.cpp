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

#include "estep.h"
#include "hmm.h"
#include "reference_hmm.h"
#include "simd.h"
#include "test_kernels.h"

namespace {

using namespace kernel_tests;

// The positive kind draws from [0.01, 1.01); fill scales its rows into
// distributions.
constexpr Kind kStochastic = kPositive;

void fill(double **m, int rows, int cols, std::mt19937_64 &rng, Kind kind) {
    for (int r = 1; r <= rows; r++) {
        double total = 0.0;
        for (int c = 1; c <= cols; c++) total += m[r][c] = fixtures::kernel::draw_entry(rng, kind, 0.01);
        // Rows that are distributions, so that training runs for a while.
        if (kind == kStochastic || kind == kZeros)
            for (int c = 1; c <= cols && total > 0.0; c++) m[r][c] /= total;
    }
}

// A model in scattered rows, like every matrix of these tests.
Model random_model(int N, int M, std::mt19937_64 &rng, Kind kind) {
    Model m(N, M, Layout::kScattered);
    fill(m.h.A, N, N, rng, kind);
    fill(m.h.B, N, M, rng, kind);
    double *pi_row[2] = {nullptr, m.h.pi};
    fill(pi_row, 1, N, rng, kind);
    return m;
}

std::vector<int> random_sequence(int T, int M, std::mt19937_64 &rng) {
    std::vector<int> O(T + 1, 0);
    for (int t = 1; t <= T; t++) O[t] = 1 + (int)(rng() % (uint64_t)M);
    return O;
}

struct Case {
    Kind kind;
    int N, M, T;
};

std::string case_name(const testing::TestParamInfo<Case> &info) {
    const Case &c = info.param;
    return std::string(kind_name(c.kind)) + "_N" + std::to_string(c.N) + "_M" +
           std::to_string(c.M) + "_T" + std::to_string(c.T);
}

// State counts below, at and between the vector widths 2, 4 and 8 (so that
// every remainder of a vector loop occurs, and the slices of the posterior
// sums fall into runs within rows, across rows and short of one vector),
// lengths with one position and one transition, lengths that leave partial
// blocks of positions, and one model wider than the pieces in which ComputeXi
// gathers a column of B and than the models whose slices the sums keep.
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

class KernelsBaum : public testing::TestWithParam<Case> {
protected:
    std::mt19937_64 rng{(uint64_t)GetParam().N * 1000003u + GetParam().T * 101u +
                        GetParam().kind};
};

TEST_P(KernelsBaum, GammaMatchesStraightforwardForm) {
    const Case &c = GetParam();
    Matrix alpha(c.T, c.N, 0.0, Layout::kScattered), beta(c.T, c.N, 0.0, Layout::kScattered),
        expected(c.T, c.N, 0.0, Layout::kScattered);
    fill(alpha.m, c.T, c.N, rng, c.kind);
    fill(beta.m, c.T, c.N, rng, c.kind);
    // A position whose products all vanish gives NaN throughout its row.
    if (c.T >= 2)
        for (int j = 1; j <= c.N; j++) alpha.m[2][j] = 0.0;
    Model model(c.N, 1, Layout::kScattered);
    reference::ComputeGamma(&model.h, c.T, alpha.m, beta.m, expected.m);

    simd::for_each_supported_isa([&](simd::Isa isa) {
        SCOPED_TRACE(simd::isa_name(isa));
        Matrix gamma(c.T, c.N, 0.0, Layout::kScattered);
        fill(gamma.m, c.T, c.N, rng, kInfinite);  // every entry is overwritten
        ComputeGamma(&model.h, c.T, alpha.m, beta.m, gamma.m);
        EXPECT_TRUE(SameRows(gamma.m, expected.m, c.T, c.N)) << "gamma";

        // Over alpha itself, as the one-array passes form it, asking
        // meanwhile for runs of memory (beta's first row and the expected
        // rows) that the kernel must only fetch, never write.
        Matrix over(c.T, c.N, 0.0, Layout::kScattered);
        for (int t = 1; t <= c.T; t++) memcpy(over.m[t] + 1, alpha.m[t] + 1, sizeof(double) * c.N);
        estep::Ahead ahead;
        ahead.start[0] = beta.m[1] + 1;
        ahead.bytes[0] = sizeof(double) * c.N;
        ahead.start[1] = expected.m[c.T] + 1;
        ahead.bytes[1] = sizeof(double) * c.N;
        estep::gamma_rows(c.N, c.T, over.m, beta.m, over.m, ahead);
        EXPECT_TRUE(SameRows(over.m, expected.m, c.T, c.N)) << "gamma over alpha";
    });
}

TEST_P(KernelsBaum, XiMatchesStraightforwardForm) {
    const Case &c = GetParam();
    Model model = random_model(c.N, c.M, rng, c.kind);
    std::vector<int> O = random_sequence(c.T, c.M, rng);
    Matrix alpha(c.T, c.N, 0.0, Layout::kScattered), beta(c.T, c.N, 0.0, Layout::kScattered);
    fill(alpha.m, c.T, c.N, rng, c.kind);
    fill(beta.m, c.T, c.N, rng, c.kind);
    double ***expected = AllocXi(c.T, c.N);
    reference::ComputeXi(&model.h, c.T, O.data(), alpha.m, beta.m, expected);

    simd::for_each_supported_isa([&](simd::Isa isa) {
        SCOPED_TRACE(simd::isa_name(isa));
        double ***xi = AllocXi(c.T, c.N);
        ComputeXi(&model.h, c.T, O.data(), alpha.m, beta.m, xi);
        for (int t = 1; t <= c.T - 1; t++)
            EXPECT_TRUE(SameRows(xi[t], expected[t], c.N, c.N)) << "xi, position " << t;
        // The last slice is never written.
        Matrix zeros(c.N, c.N);
        EXPECT_TRUE(SameRows(xi[c.T], zeros.m, c.N, c.N)) << "xi, last position";
        FreeXi(xi, c.T, c.N);
    });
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
    reference::BaumWelch(&expected.h, c.T, O.data(), ealpha.m, ebeta.m, egamma.m, &eniter,
                         &einit, &efinal);

    simd::for_each_supported_isa([&](simd::Isa isa) {
        SCOPED_TRACE(simd::isa_name(isa));
        Model fitted(start);
        Matrix alpha(c.T, c.N, 0.0, Layout::kScattered), beta(c.T, c.N, 0.0, Layout::kScattered),
            gamma(c.T, c.N, 0.0, Layout::kScattered);
        int niter = 0;
        double init = 0.0, final = 0.0;
        BaumWelch(&fitted.h, c.T, O.data(), alpha.m, beta.m, gamma.m, &niter, &init, &final);
        EXPECT_EQ(eniter, niter);
        EXPECT_PRED_FORMAT2(SameBits, init, einit);
        EXPECT_PRED_FORMAT2(SameBits, final, efinal);
        EXPECT_TRUE(SameValues(fitted.h.pi, expected.h.pi, c.N)) << "pi";
        EXPECT_TRUE(SameRows(fitted.h.A, expected.h.A, c.N, c.N)) << "A";
        EXPECT_TRUE(SameRows(fitted.h.B, expected.h.B, c.N, c.M)) << "B";
        EXPECT_TRUE(SameRows(gamma.m, egamma.m, c.T, c.N)) << "gamma";
        EXPECT_TRUE(SameRows(alpha.m, ealpha.m, c.T, c.N)) << "alpha";
        EXPECT_TRUE(SameRows(beta.m, ebeta.m, c.T, c.N)) << "beta";
    });
}

INSTANTIATE_TEST_SUITE_P(Models, KernelsBaum, testing::ValuesIn(cases()), case_name);

// The sweep of the expectation step over consecutive ranges of positions,
// the sums carried from call to call, gives the bits of one whole sweep:
// ranges of one position, ranges that end inside and at the end of a block
// of positions, and a range of the last position alone.
TEST(KernelsBaumPieces, PosteriorSumsInPiecesGiveTheWholeSweep) {
    const std::vector<std::vector<int>> cut_lists = {
        {0, 1, 300}, {0, 5, 6, 7, 151, 300}, {0, 299, 300}, {0, 8, 16, 100, 300}};
    simd::for_each_supported_isa([&](simd::Isa isa) {
        std::mt19937_64 rng(31);
        for (int N : {1, 3, 4, 9, 16, 33, 64})
            for (const std::vector<int> &cuts : cut_lists) {
                SCOPED_TRACE(std::string(simd::isa_name(isa)) + " N=" + std::to_string(N) +
                             " first cut " + std::to_string(cuts[1]));
                const int T = 300, M = 6;
                Model model = random_model(N, M, rng, kStochastic);
                std::vector<int> O = random_sequence(T, M, rng);
                Matrix alpha(T, N), beta(T, N), gamma(T, N), want_gamma(T, N);
                fill(alpha.m, T, N, rng, kStochastic);
                fill(beta.m, T, N, rng, kStochastic);

                size_t count = estep::posterior_sums_doubles(N, M);
                std::vector<double> storage(count), want_storage(count);
                estep::PosteriorSums sums, want;
                estep::place_posterior_sums(&sums, N, M, storage.data());
                estep::place_posterior_sums(&want, N, M, want_storage.data());
                estep::posterior_sums(&model.h, T, O.data(), alpha.m, beta.m, want_gamma.m, &want);

                estep::clear_posterior_sums(&sums);
                for (size_t k = 0; k + 1 < cuts.size(); k++)
                    estep::add_posterior_sums(&model.h, T, O.data(), alpha.m, beta.m, gamma.m,
                                              &sums, cuts[k] + 1, cuts[k + 1]);
                EXPECT_TRUE(SameRows(gamma.m, want_gamma.m, T, N)) << "gamma";
                EXPECT_TRUE(SameValues(sums.numeratorA - 1, want.numeratorA - 1, N * N))
                    << "numeratorA";
                EXPECT_TRUE(SameValues(sums.denominatorA - 1, want.denominatorA - 1, N))
                    << "denominatorA";
                EXPECT_TRUE(SameValues(sums.numeratorB - 1, want.numeratorB - 1, M * N))
                    << "numeratorB";
            }
    });
}

}  // namespace
