// The vectorised passes against their straightforward forms, bit for bit,
// on every instruction-set path this processor can run, whole and in
// pieces.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "estep.h"
#include "hmm.h"
#include "reference_hmm.h"
#include "simd.h"
#include "test_kernels.h"

namespace {

using namespace kernel_tests;

struct Case {
    Kind kind;
    int N, M, T;
    Model model;
    std::vector<int> O;

    Case(Kind kind_, int N_, int T_, std::mt19937_64 &rng)
        : kind(kind_), N(N_), M(5), T(T_), model(N, M, Layout::kScattered), O(T + 1) {
        HMM &h = model.h;
        for (int i = 1; i <= N; i++) {
            for (int j = 1; j <= N; j++) h.A[i][j] = fixtures::kernel::draw_entry(rng, kind);
            for (int k = 1; k <= M; k++) h.B[i][k] = fixtures::kernel::draw_entry(rng, kind);
            // Symbol M is impossible in the zeros model: a zero scale factor.
            if (kind == kZeros) h.B[i][M] = 0.0;
            h.pi[i] = fixtures::kernel::draw_entry(rng, kind);
        }
        std::uniform_int_distribution<int> symbol(1, M);
        for (int t = 1; t <= T; t++) O[t] = symbol(rng);
    }
    HMM *hmm() { return &model.h; }
    std::string name() const {
        return std::string(kind_name(kind)) + " N=" + std::to_string(N) + " T=" +
               std::to_string(T);
    }
};

// Lengths of one position, of one transition, around twice the number of
// states (above it the passes keep their copy of A in the rows they write
// last), and a long one; the widest models get one fewer.
std::set<int> lengths(int N) {
    if (N > 70) return {1, 2, 20, 2 * N, 2 * N + 1, 300};
    return {1, 2, 2 * N - 1, 2 * N, 2 * N + 1, 300};
}

// Runs check(case) for every instruction set this processor has, every
// model kind, N = 1..70 (every remainder of every vector loop, and both
// sides of the largest model whose transposed A goes on the stack) and
// N = 126..133 (blocks of eight vectors of eight, with each remainder).
// Stops at the first case that fails.
template <typename Check>
void for_every_path_and_model(Check check) {
    simd::for_each_supported_isa([&](simd::Isa isa) {
        std::mt19937_64 rng(20240601);
        for (int kind = kPositive; kind <= kNan; kind++)
            for (int N = 1; N <= 133; N = N < 70 ? N + 1 : N < 126 ? 126 : N + 1)
                for (int T : lengths(N)) {
                    if (::testing::Test::HasFailure()) return;
                    Case c((Kind)kind, N, T, rng);
                    SCOPED_TRACE(std::string(simd::isa_name(isa)) + " " + c.name());
                    check(c);
                }
    });
}

// A working array [1..T][1..N] in one block, rows one after the other, as
// the programs allocate theirs: the passes then keep their copies of A in
// the rows they write last.
struct OneBlock {
    std::vector<double> values;
    std::vector<double *> rows;
    double **m;
    OneBlock(int T, int N, double fill) : values((size_t)T * N, fill), rows(T + 1, nullptr) {
        for (int t = 1; t <= T; t++) rows[t] = values.data() + (size_t)(t - 1) * N - 1;
        m = rows.data();
    }
};

TEST(KernelPasses, ForwardWithScaleMatchesStraightForm) {
    for_every_path_and_model([](Case &c) {
        Matrix got(c.T, c.N, 7.0), want(c.T, c.N, -7.0);
        OneBlock got_block(c.T, c.N, 7.0);
        std::vector<double> got_scale(c.T + 1, 7.0), want_scale(c.T + 1, -7.0);
        double got_prob = 7.0, want_prob = -7.0;
        reference::ForwardWithScale(c.hmm(), c.T, c.O.data(), want.m, want_scale.data(),
                                    &want_prob);
        for (double **alpha : {got.m, got_block.m}) {
            SCOPED_TRACE(alpha == got.m ? "rows in blocks of their own" : "rows in one block");
            ForwardWithScale(c.hmm(), c.T, c.O.data(), alpha, got_scale.data(), &got_prob);
            EXPECT_TRUE(SameRows(alpha, want.m, c.T, c.N)) << "alpha";
            EXPECT_TRUE(SameValues(got_scale.data(), want_scale.data(), c.T)) << "scale";
            EXPECT_PRED_FORMAT2(SameBits, got_prob, want_prob);
        }
    });
}

TEST(KernelPasses, BackwardWithScaleMatchesStraightForm) {
    for_every_path_and_model([](Case &c) {
        Matrix alpha(c.T, c.N), got(c.T, c.N, 7.0), want(c.T, c.N, -7.0);
        OneBlock got_block(c.T, c.N, 7.0);
        std::vector<double> scale(c.T + 1);
        double prob;
        reference::ForwardWithScale(c.hmm(), c.T, c.O.data(), alpha.m, scale.data(), &prob);
        reference::BackwardWithScale(c.hmm(), c.T, c.O.data(), want.m, scale.data());
        for (double **beta : {got.m, got_block.m}) {
            SCOPED_TRACE(beta == got.m ? "rows in blocks of their own" : "rows in one block");
            BackwardWithScale(c.hmm(), c.T, c.O.data(), beta, scale.data());
            EXPECT_TRUE(SameRows(beta, want.m, c.T, c.N)) << "beta";
        }
    });
}

TEST(KernelPasses, UnscaledPassesMatchStraightForms) {
    for_every_path_and_model([](Case &c) {
        Matrix got(c.T, c.N, 7.0), want(c.T, c.N, -7.0);
        double got_prob = 7.0, want_prob = -7.0;
        Forward(c.hmm(), c.T, c.O.data(), got.m, &got_prob);
        reference::Forward(c.hmm(), c.T, c.O.data(), want.m, &want_prob);
        EXPECT_TRUE(SameRows(got.m, want.m, c.T, c.N)) << "unscaled alpha";
        EXPECT_PRED_FORMAT2(SameBits, got_prob, want_prob) << "probability";

        Backward(c.hmm(), c.T, c.O.data(), got.m, &got_prob);
        reference::Backward(c.hmm(), c.T, c.O.data(), want.m, &want_prob);
        EXPECT_TRUE(SameRows(got.m, want.m, c.T, c.N)) << "unscaled beta";
        EXPECT_PRED_FORMAT2(SameBits, got_prob, want_prob) << "sum of beta row 1";
    });
}

// The passes run over consecutive ranges of positions, each call carrying
// on from the row the previous one left, give the bits of one whole pass:
// cuts after the first row, inside and at the end of the sequence, and
// pieces shorter and longer than twice the number of states, in arrays of
// one block (where a piece keeps its copy of A in its own last rows), and
// pieces that are lent room of their own for the copy.
TEST(KernelPasses, PassesInPiecesGiveTheWholePass) {
    simd::for_each_supported_isa([](simd::Isa isa) {
        std::mt19937_64 rng(99);
        for (int N : {3, 8, 38, 39, 64, 130})
            for (const std::vector<int> &cuts : std::vector<std::vector<int>>{
                     {0, 1, 300}, {0, 7, 150, 151, 300}, {0, 299, 300}, {0, 100, 200, 300}})
                for (bool lent : {false, true}) {
                    Case c(kPositive, N, 300, rng);
                    SCOPED_TRACE(std::string(simd::isa_name(isa)) + " N=" + std::to_string(N) +
                                 " first cut " + std::to_string(cuts[1]) +
                                 (lent ? ", room lent" : ""));
                    std::vector<double> spare(estep::spare_doubles(N), 7.0);
                    OneBlock alpha(c.T, c.N, 0.0), beta(c.T, c.N, 0.0);
                    Matrix want_alpha(c.T, c.N), want_beta(c.T, c.N);
                    std::vector<double> scale(c.T + 1), want_scale(c.T + 1);
                    double want_prob;
                    ForwardWithScale(c.hmm(), c.T, c.O.data(), want_alpha.m, want_scale.data(),
                                     &want_prob);
                    BackwardWithScale(c.hmm(), c.T, c.O.data(), want_beta.m, want_scale.data());

                    double log_sum = 0.0;
                    for (size_t k = 0; k + 1 < cuts.size(); k++)
                        estep::forward_rows(c.hmm(), c.O.data(), alpha.m, scale.data(), cuts[k],
                                            cuts[k + 1], &log_sum, lent ? spare.data() : nullptr);
                    // Backward from the end: pieces [cut + 1, next cut + 1).
                    for (size_t k = cuts.size() - 1; k > 0; k--)
                        estep::backward_rows(c.hmm(), c.T, c.O.data(), beta.m, scale.data(),
                                             cuts[k - 1] + 1, cuts[k] + 1,
                                             lent ? spare.data() : nullptr);
                    EXPECT_TRUE(SameRows(alpha.m, want_alpha.m, c.T, c.N)) << "alpha";
                    EXPECT_TRUE(SameValues(scale.data(), want_scale.data(), c.T)) << "scale";
                    EXPECT_PRED_FORMAT2(SameBits, log_sum, want_prob);
                    EXPECT_TRUE(SameRows(beta.m, want_beta.m, c.T, c.N)) << "beta";
                }
    });
}

// Sums of small models start from their first term instead of from 0.0
// while no factor has its sign bit set; an emission column of -0.0 met in
// the middle of a sequence (a zero scale factor that must come out +0.0,
// as 0.0 + -0.0 does) sends the rest of the pass back to sums from 0.0.
// The column comes at a position of each parity, after a stretch of
// positive factors and before more of them.
TEST(KernelPasses, NegativeZeroEmissionMidSequenceKeepsTheBits) {
    simd::for_each_supported_isa([](simd::Isa isa) {
        std::mt19937_64 rng(5);
        for (int N : {1, 2, 3, 4, 5, 8, 9, 15})
            for (int at : {150, 151}) {
                Case c(kPositive, N, 300, rng);
                for (int i = 1; i <= N; i++) c.model.h.B[i][c.M] = -0.0;
                for (int t = 1; t <= c.T; t++) c.O[t] = t == at ? c.M : 1 + t % (c.M - 1);
                SCOPED_TRACE(std::string(simd::isa_name(isa)) + " N=" + std::to_string(N) +
                             " at " + std::to_string(at));
                Matrix got(c.T, c.N, 7.0), want(c.T, c.N, -7.0);
                std::vector<double> got_scale(c.T + 1, 7.0), want_scale(c.T + 1, -7.0);
                double got_prob = 7.0, want_prob = -7.0;
                ForwardWithScale(c.hmm(), c.T, c.O.data(), got.m, got_scale.data(), &got_prob);
                reference::ForwardWithScale(c.hmm(), c.T, c.O.data(), want.m, want_scale.data(),
                                            &want_prob);
                EXPECT_TRUE(SameRows(got.m, want.m, c.T, c.N)) << "alpha";
                EXPECT_TRUE(SameValues(got_scale.data(), want_scale.data(), c.T)) << "scale";
                EXPECT_PRED_FORMAT2(SameBits, got_prob, want_prob);
                Forward(c.hmm(), c.T, c.O.data(), got.m, &got_prob);
                reference::Forward(c.hmm(), c.T, c.O.data(), want.m, &want_prob);
                EXPECT_TRUE(SameRows(got.m, want.m, c.T, c.N)) << "unscaled alpha";
            }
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
