// The vectorised passes against their straightforward forms, bit for bit,
// on every instruction-set path this processor can run.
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
using fixtures::kernel::kPositive;
using fixtures::kernel::kZeros;
using fixtures::kernel::Matrix;
const char *const kKindNames[] = {"positive", "zeros", "negative", "infinite", "nan"};

double draw(std::mt19937_64 &rng, Kind kind) { return fixtures::kernel::draw_entry(rng, kind); }

struct Case {
    Kind kind;
    int N, M, T;
    Matrix A, B;
    std::vector<double> pi;
    std::vector<int> O;
    HMM hmm;

    Case(Kind kind_, int N_, int T_, std::mt19937_64 &rng)
        : kind(kind_), N(N_), M(5), T(T_), A(N, N), B(N, M), pi(N + 1), O(T + 1) {
        for (int i = 1; i <= N; i++) {
            for (int j = 1; j <= N; j++) A.get()[i][j] = draw(rng, kind);
            for (int k = 1; k <= M; k++) B.get()[i][k] = draw(rng, kind);
            // Symbol M is impossible in the zeros model: a zero scale factor.
            if (kind == kZeros) B.get()[i][M] = 0.0;
            pi[i] = draw(rng, kind);
        }
        std::uniform_int_distribution<int> symbol(1, M);
        for (int t = 1; t <= T; t++) O[t] = symbol(rng);
        hmm = HMM{N, M, A.get(), B.get(), pi.data()};
    }
    std::string name() const {
        return std::string(kKindNames[kind]) + " N=" + std::to_string(N) + " T=" +
               std::to_string(T);
    }
};

// Bitwise comparison, so that NaN payloads and the sign of zero count.
void expect_same_bits(const double *got, const double *want, int n, const char *what, int row) {
    for (int i = 0; i < n; i++) {
        if (memcmp(&got[i], &want[i], sizeof(double)) != 0) {
            uint64_t g, w;
            memcpy(&g, &got[i], sizeof g);
            memcpy(&w, &want[i], sizeof w);
            ADD_FAILURE() << what << " row " << row << " entry " << i + 1 << ": got " << got[i]
                          << std::hex << " (0x" << g << "), want " << want[i] << " (0x" << w
                          << ")";
            return;
        }
    }
}

void expect_same_rows(Matrix &got, Matrix &want, int T, int N, const char *what) {
    for (int t = 1; t <= T; t++) expect_same_bits(got.row(t), want.row(t), N, what, t);
}

// The unscaled recursions as their contracts state them.
void straight_forward(HMM *m, int T, int *O, double **alpha, double *pprob) {
    for (int i = 1; i <= m->N; i++) alpha[1][i] = m->pi[i] * m->B[i][O[1]];
    for (int t = 1; t <= T - 1; t++)
        for (int j = 1; j <= m->N; j++) {
            double sum = 0.0;
            for (int i = 1; i <= m->N; i++) sum = sum + alpha[t][i] * m->A[i][j];
            alpha[t + 1][j] = sum * m->B[j][O[t + 1]];
        }
    *pprob = 0.0;
    for (int i = 1; i <= m->N; i++) *pprob = *pprob + alpha[T][i];
}

void straight_backward(HMM *m, int T, int *O, double **beta, double *pprob) {
    for (int i = 1; i <= m->N; i++) beta[T][i] = 1.0;
    for (int t = T - 1; t >= 1; t--)
        for (int i = 1; i <= m->N; i++) {
            double sum = 0.0;
            for (int j = 1; j <= m->N; j++)
                sum = sum + (m->A[i][j] * m->B[j][O[t + 1]]) * beta[t + 1][j];
            beta[t][i] = sum;
        }
    *pprob = 0.0;
    for (int i = 1; i <= m->N; i++) *pprob = *pprob + beta[1][i];
}

// Runs check(case) for every instruction set this processor has, every
// model kind, N = 1..70 and T = 1, 2 and 300; then N around 128, where the
// backward pass stops copying A transposed, with T = 1, 2 and 20.
template <typename Check>
void for_every_path_and_model(Check check) {
    const simd::Isa paths[] = {simd::kGeneric, simd::kAvx2, simd::kAvx512};
    const char *const path_names[] = {"generic", "avx2", "avx512"};
    for (simd::Isa isa : paths) {
        if (simd::use_isa(isa) != isa) continue;
        std::mt19937_64 rng(20240601);
        for (int kind = kPositive; kind <= kNan; kind++)
            for (int N = 1; N <= 133; N = N < 70 ? N + 1 : N < 126 ? 126 : N + 1)
                for (int T : {1, 2, N <= 70 ? 300 : 20}) {
                    Case c((Kind)kind, N, T, rng);
                    SCOPED_TRACE(std::string(path_names[isa]) + " " + c.name());
                    check(c);
                    if (::testing::Test::HasFailure()) {
                        simd::use_isa(simd::kAvx512);
                        return;
                    }
                }
    }
    simd::use_isa(simd::kAvx512);
}

TEST(KernelPasses, ForwardWithScaleMatchesStraightForm) {
    for_every_path_and_model([](Case &c) {
        Matrix got(c.T, c.N, 7.0), want(c.T, c.N, -7.0);
        std::vector<double> got_scale(c.T + 1, 7.0), want_scale(c.T + 1, -7.0);
        double got_prob = 7.0, want_prob = -7.0;
        ForwardWithScale(&c.hmm, c.T, c.O.data(), got.get(), got_scale.data(), &got_prob);
        reference::ForwardWithScale(&c.hmm, c.T, c.O.data(), want.get(), want_scale.data(),
                                    &want_prob);
        expect_same_rows(got, want, c.T, c.N, "alpha");
        expect_same_bits(&got_scale[1], &want_scale[1], c.T, "scale", 0);
        expect_same_bits(&got_prob, &want_prob, 1, "log-likelihood", 0);
    });
}

TEST(KernelPasses, BackwardWithScaleMatchesStraightForm) {
    for_every_path_and_model([](Case &c) {
        Matrix alpha(c.T, c.N), got(c.T, c.N, 7.0), want(c.T, c.N, -7.0);
        std::vector<double> scale(c.T + 1);
        double prob;
        reference::ForwardWithScale(&c.hmm, c.T, c.O.data(), alpha.get(), scale.data(), &prob);
        BackwardWithScale(&c.hmm, c.T, c.O.data(), got.get(), scale.data());
        reference::BackwardWithScale(&c.hmm, c.T, c.O.data(), want.get(), scale.data());
        expect_same_rows(got, want, c.T, c.N, "beta");
    });
}

TEST(KernelPasses, UnscaledPassesMatchStraightForms) {
    for_every_path_and_model([](Case &c) {
        Matrix got(c.T, c.N, 7.0), want(c.T, c.N, -7.0);
        double got_prob = 7.0, want_prob = -7.0;
        Forward(&c.hmm, c.T, c.O.data(), got.get(), &got_prob);
        straight_forward(&c.hmm, c.T, c.O.data(), want.get(), &want_prob);
        expect_same_rows(got, want, c.T, c.N, "unscaled alpha");
        expect_same_bits(&got_prob, &want_prob, 1, "probability", 0);

        Backward(&c.hmm, c.T, c.O.data(), got.get(), &got_prob);
        straight_backward(&c.hmm, c.T, c.O.data(), want.get(), &want_prob);
        expect_same_rows(got, want, c.T, c.N, "unscaled beta");
        expect_same_bits(&got_prob, &want_prob, 1, "sum of beta row 1", 0);
    });
}

// The block transposition is the one piece whose shuffles differ with the
// width; the 8-wide form is checked here too, on any processor.
template <int W>
void check_transpose() {
    typename simd::Vec<W>::type v[W];
    for (int r = 0; r < W; r++)
        for (int c = 0; c < W; c++) v[r][c] = 10 * r + c;
    simd::transpose<W>(v);
    for (int r = 0; r < W; r++)
        for (int c = 0; c < W; c++) EXPECT_EQ(v[r][c], 10 * c + r) << W << "-wide, " << r << "," << c;
}

TEST(KernelPasses, TransposeSwapsRowsAndColumns) {
    check_transpose<1>();
    check_transpose<2>();
    check_transpose<4>();
    check_transpose<8>();
}

}  // namespace
