// The passes in blocks against the full-array passes: gamma, the expected
// counts and the log-likelihood must be the same bits for every block
// length (blocks of one position, a last block shorter than the others,
// one block for the whole sequence), on every instruction set, for int
// and byte symbols; and a fit under a tiny budget must be the fit under
// none.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "counts.h"
#include "flat.h"
#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "simd.h"
#include "viterbi.h"

namespace {

using namespace fixtures;

// What the full-array form gives for one sequence: the passes over
// row-pointer matrices, and the counts of BaumWelch's sweep over them.
struct FullForm {
    Matrix alpha, beta, gamma;
    double logprob = 0.0;
    HMMCounts counts{};

    FullForm(HMM *phmm, const Sequence &seq)
        : alpha(seq.T, phmm->N), beta(seq.T, phmm->N), gamma(seq.T, phmm->N) {
        Vector scale(seq.T);
        ForwardWithScale(phmm, seq.T, seq.O, alpha.m, scale.v, &logprob);
        BackwardWithScale(phmm, seq.T, seq.O, beta.m, scale.v);
        ComputeGamma(phmm, seq.T, alpha.m, beta.m, gamma.m);
        std::vector<double> storage(estep::posterior_sums_doubles(phmm->N, phmm->M));
        estep::PosteriorSums sums;
        estep::place_posterior_sums(&sums, phmm->N, phmm->M, storage.data());
        Matrix swept(seq.T, phmm->N);
        estep::posterior_sums(phmm, seq.T, seq.O, alpha.m, beta.m, swept.m, &sums);
        EXPECT_EQ(HMMCountsAlloc(&counts, phmm->N, phmm->M), HMM_OK);
        counts::store_counts(&sums, swept.m[1], swept.m[seq.T], logprob, &counts);
    }
    ~FullForm() { HMMCountsFree(&counts); }
};

template <typename Symbol>
void ExpectBlocksGiveFullForm(HMM *phmm, const Sequence &seq, int L, const FullForm &full) {
    std::vector<Symbol> symbols(seq.T + 1);
    for (int t = 1; t <= seq.T; t++) symbols[t] = (Symbol)seq.O[t];
    checkpoint::Observations<Symbol> obs{seq.T, symbols.data()};

    CollectedGamma rows(seq.T, phmm->N, L < seq.T ? L : seq.T);
    double logprob = NAN;
    ASSERT_EQ(checkpoint::posteriors(phmm, obs, L, CollectedGamma::take, &rows, &logprob), HMM_OK);
    EXPECT_EQ(rows.next, seq.T + 1);
    EXPECT_PRED_FORMAT2(SameBits, logprob, full.logprob);
    EXPECT_TRUE(SameRows(rows.gamma.m, full.gamma.m, seq.T, phmm->N));

    HMMCounts counts;
    ASSERT_EQ(HMMCountsAlloc(&counts, phmm->N, phmm->M), HMM_OK);
    ASSERT_EQ(checkpoint::counts(phmm, obs, L, &counts), HMM_OK);
    ExpectSameCounts(counts, full.counts);
    HMMCountsFree(&counts);

    double forward_only = NAN;
    ASSERT_EQ(checkpoint::log_likelihood(phmm, obs, &forward_only), HMM_OK);
    EXPECT_PRED_FORMAT2(SameBits, forward_only, full.logprob);
}

struct BlockCase {
    int T, N, M, L;
};

// Blocks of one position, last blocks shorter than the others, lengths
// that divide T, one block (L = T and L > T), models narrower and wider
// than a vector, and above 38 states (where the backward pass keeps its
// copy of A in rows of beta, or tiles A when a block is too short for it).
const BlockCase kCases[] = {
    {1, 3, 2, 1},    {2, 2, 2, 1},    {17, 3, 4, 1},   {17, 3, 4, 4},   {17, 3, 4, 5},
    {64, 5, 3, 8},   {100, 9, 6, 7},  {100, 9, 6, 99}, {50, 4, 8, 50},  {50, 4, 8, 1000},
    {130, 40, 5, 11}, {300, 40, 5, 90}, {1000, 2, 3, 32},
};

TEST(CheckpointedPasses, SameBitsAsTheFullArrays) {
    for (const BlockCase &c : kCases) {
        SCOPED_TRACE(::testing::Message() << "T " << c.T << ", N " << c.N << ", L " << c.L);
        Model model(c.N, c.M, 11 + c.T);
        Sequence seq(&model.h, 5 + c.N, c.T);
        simd::for_each_supported_isa([&](simd::Isa isa) {
            SCOPED_TRACE(simd::isa_name(isa));
            FullForm full(&model.h, seq);
            ExpectBlocksGiveFullForm<int>(&model.h, seq, c.L, full);
            ExpectBlocksGiveFullForm<unsigned char>(&model.h, seq, c.L, full);
        });
    }
}

// The passes over flat arrays reached through block views: gamma over
// alpha, from beta whole or formed a block at a time, and the sums of the
// sweep, with the passes over whole arrays in calls of the blocks' length
// (the classic programs' form) or of longer ones (the fit's).
TEST(FlatArrays, SameBitsAsTheFullArrays) {
    for (const BlockCase &c : kCases) {
        Model model(c.N, c.M, 11 + c.T);
        Sequence seq(&model.h, 5 + c.N, c.T);
        FullForm full(&model.h, seq);
        int L = c.L < c.T ? c.L : c.T;
        // Calls of the blocks' length, of longer ones, and of the whole
        // sequence through views placed beforehand.
        for (int pass_rows : {L, 3 * L + 1, -c.T}) {
            bool placed = pass_rows < 0;
            if (placed) pass_rows = c.T;
            for (bool whole_beta : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << "T " << c.T << ", N " << c.N << ", L " << c.L << ", passes of "
                             << pass_rows << (placed ? " placed" : "")
                             << (whole_beta ? ", beta whole" : ", beta in blocks"));
                std::vector<double> alpha((size_t)c.T * c.N), beta((size_t)c.T * c.N);
                Vector scale(c.T);
                Matrix beta_block(L + 1, c.N), gamma_block(L, c.N);
                std::vector<double *> views(2 * pass_rows + 4);
                double *beta_values = whole_beta ? beta.data() : nullptr;
                if (placed) flat::place_views(views.data(), pass_rows, alpha.data(), beta_values, c.N);
                flat::Arrays a{&model.h,     seq.T,        seq.O,        L,
                               alpha.data(), beta_values,  scale.v,      views.data(),
                               beta_block.m, gamma_block.m, pass_rows,   placed};
                EXPECT_PRED_FORMAT2(SameBits, flat::forward(a), full.logprob);
                if (whole_beta) {
                    flat::backward(a);
                    std::vector<double> sums_storage(estep::posterior_sums_doubles(c.N, c.M));
                    estep::PosteriorSums sums;
                    estep::place_posterior_sums(&sums, c.N, c.M, sums_storage.data());
                    Vector first(c.N), last(c.N);
                    flat::sums(a, &sums, first.v, last.v);
                    HMMCounts counts;
                    ASSERT_EQ(HMMCountsAlloc(&counts, c.N, c.M), HMM_OK);
                    counts::store_counts(&sums, first.v, last.v, full.logprob, &counts);
                    ExpectSameCounts(counts, full.counts);
                    HMMCountsFree(&counts);
                }
                flat::gamma_over_alpha(a);
                for (int t = 1; t <= c.T; t++)
                    ASSERT_TRUE(SameValues(alpha.data() + (size_t)(t - 1) * c.N - 1,
                                           full.gamma.m[t], c.N))
                        << "row " << t;
            }
        }
    }
}

// A symbol that no state emits at position 5 makes every later row NaN;
// the NaNs and the log-likelihood's must be the same bits too.
TEST(CheckpointedPasses, ZeroScaleFactorGivesTheSameNaNs) {
    Model model(2, 3, {0.5, 0.5}, {{0.5, 0.5}, {0.5, 0.5}}, {{0.75, 0.25, 0.0}, {0.25, 0.75, 0.0}});
    Sequence seq({1, 2, 2, 1, 3, 1, 2, 1, 1, 2, 2});
    FullForm full(&model.h, seq);
    ASSERT_TRUE(isnan(full.logprob));
    for (int L : {1, 3, 4, 11}) {
        SCOPED_TRACE(L);
        ExpectBlocksGiveFullForm<int>(&model.h, seq, L, full);
    }
}

// The expectation step's full arrays are alpha and beta whole (with the
// scale vector and, for a byte sequence, its symbols widened beside, but no
// row pointer per position), the posteriors' one array with row pointers;
// the budget chooses each form by its own size.
TEST(CheckpointedPasses, BudgetChoosesTheForm) {
    const size_t T = 10000, N = 8, kSmall = 64 << 10;
    size_t full = HMMPassFullFormBytes(T, N, 4);
    EXPECT_GE(full, 16 * T * N + T * sizeof(double) + T * sizeof(int));
    EXPECT_LT(full, 16 * T * N + T * sizeof(double) + T * sizeof(int) + kSmall);
    EXPECT_EQ(HMMPassBlockLength(T, N, 4, 0), 10000);
    EXPECT_EQ(HMMPassBlockLength(T, N, 4, full), 10000);
    EXPECT_EQ(HMMPassBlockLength(T, N, 4, full - 1), 100);
    EXPECT_LT(checkpoint::blocked_form_bytes(T, N, 4, 100), full / 30);
    EXPECT_EQ(HMMPassBlockLength(0, 8, 4, 0), 0);
    size_t one = HMMPosteriorFullFormBytes(T, N, 4);
    EXPECT_GE(one, 8 * T * N + T * sizeof(double *) + T * sizeof(int));
    EXPECT_LT(one, 8 * T * N + T * sizeof(double *) + T * sizeof(int) + kSmall);
    EXPECT_EQ(HMMPosteriorBlockLength(T, N, 4, one), 10000);
    EXPECT_EQ(HMMPosteriorBlockLength(T, N, 4, one - 1), 100);
    EXPECT_EQ(HMMPosteriorFullFormBytes(0, 8, 4), 0u);
    EXPECT_EQ(HMMThreadShare(0, 4), 0u);
    EXPECT_EQ(HMMThreadShare(1000, 4), 250u);
    EXPECT_EQ(HMMThreadShare(3, 4), 1u);
    EXPECT_EQ(HMMThreadShare(1000, 0), 1000u);
}

// The public routines choose the form from the budget and check their
// arguments.
TEST(CheckpointedPasses, StreamAndLogLikelihoodRoutines) {
    Model model(4, 5, 3);
    Sequence seq(&model.h, 9, 333);
    HMMSequence s = seq.view();
    FullForm full(&model.h, seq);
    for (size_t memory : {(size_t)0, (size_t)1024}) {
        SCOPED_TRACE(memory);
        CollectedGamma rows(seq.T, 4, HMMPassBlockLength(seq.T, 4, 5, memory));
        double logprob = NAN;
        ASSERT_EQ(HMMStreamPosteriors(&model.h, &s, memory, CollectedGamma::take, &rows, &logprob),
                  HMM_OK);
        EXPECT_PRED_FORMAT2(SameBits, logprob, full.logprob);
        EXPECT_TRUE(SameRows(rows.gamma.m, full.gamma.m, seq.T, 4));
    }
    double logprob = NAN;
    ASSERT_EQ(HMMLogLikelihood(&model.h, &s, &logprob), HMM_OK);
    EXPECT_PRED_FORMAT2(SameBits, logprob, full.logprob);

    // A failing receiver ends the pass with its status.
    HMMGammaRows refuse = [](void *, int, int, double *const *) -> int { return HMM_ERR_IO; };
    EXPECT_EQ(HMMStreamPosteriors(&model.h, &s, 1024, refuse, nullptr, &logprob), HMM_ERR_IO);

    Sequence bad_symbols({1, 2, 6});
    HMMSequence bad = bad_symbols.view(), empty = s;
    empty.T = 0;
    EXPECT_EQ(HMMLogLikelihood(&model.h, &bad, &logprob), HMM_ERR_SYMBOL);
    EXPECT_EQ(HMMStreamPosteriors(&model.h, &bad, 0, refuse, nullptr, &logprob), HMM_ERR_SYMBOL);
    EXPECT_EQ(HMMLogLikelihood(&model.h, &empty, &logprob), HMM_ERR_ARG);
    EXPECT_EQ(HMMLogLikelihood(&model.h, nullptr, &logprob), HMM_ERR_ARG);
    EXPECT_EQ(HMMStreamPosteriors(&model.h, &s, 0, nullptr, nullptr, &logprob), HMM_ERR_ARG);
}

// Posterior decoding's state of a row: the largest, the lowest on ties; a
// NaN never becomes the best, nor is a NaN best replaced.
TEST(MostProbableState, LargestLowestOnTiesNaNNeverLarger) {
    struct Case {
        std::vector<double> row;  // row[1..N]
        int want;
    };
    const Case cases[] = {{{0.7}, 1},           {{0.2, 0.5, 0.3}, 2},     {{0.4, 0.2, 0.4}, 1},
                          {{0.1, 0.45, 0.45}, 2}, {{NAN, 0.9, 0.1}, 1},   {{0.3, NAN, 0.7}, 3},
                          {{NAN, NAN}, 1},       {{0.0, -0.0}, 1}};
    for (const Case &c : cases) {
        std::vector<double> row(1, 0.0);  // row[0] unused
        row.insert(row.end(), c.row.begin(), c.row.end());
        EXPECT_EQ(HMMMostProbableState(row.data(), (int)c.row.size()), c.want);
    }
}

// The one-array passes: the table of the full arrays and BaumWelch's fit,
// for int and byte symbols, across the 256-row blocks they work in; and the
// table at 70 states, whose passes keep their copies of A in the gamma
// block.
TEST(OneArrayPasses, PosteriorsAndBaumWelchInPlace) {
    for (int N : {3, 70})
        for (int T : {1, 255, 256, 257, 700}) {
            SCOPED_TRACE(::testing::Message() << "N " << N << ", T " << T);
            Model model(N, 4, 60 + T);
            Sequence seq(&model.h, 7, T);
            ByteSequence bytes(seq);
            FullForm full(&model.h, seq);
            for (HMMSequence s : {seq.view(), bytes.view()}) {
                std::vector<double> values((size_t)T * N);
                std::vector<double *> rows(T + 1, nullptr);
                double logprob = NAN;
                ASSERT_EQ(HMMPosteriorsInPlace(&model.h, &s, values.data(), rows.data(), &logprob), HMM_OK);
                EXPECT_PRED_FORMAT2(SameBits, logprob, full.logprob);
                EXPECT_EQ(rows[0], nullptr);
                EXPECT_TRUE(SameRows(rows.data(), full.gamma.m, T, N));
                if (N > 3) continue;  // the larger model's fit would take seconds

                Model fitted(model), reference(model);
                Matrix alpha(T, N), beta(T, N), gamma(T, N);
                int niter;
                double init, final;
                BaumWelch(&reference.h, T, seq.O, alpha.m, beta.m, gamma.m, &niter, &init, &final);
                std::vector<double> a((size_t)T * N), b((size_t)T * N);
                HMMFitResult r;
                ASSERT_EQ(HMMBaumWelchInPlace(&fitted.h, &s, a.data(), b.data(), rows.data(), &r), HMM_OK);
                EXPECT_EQ(r.niter, niter);
                EXPECT_PRED_FORMAT2(SameBits, r.logprobinit, init);
                EXPECT_PRED_FORMAT2(SameBits, r.logprobfinal, final);
                ExpectSameModel(fitted.h, reference.h);
                EXPECT_TRUE(SameRows(rows.data(), gamma.m, T, N));
            }
        }
    Model model(2, 2, 1);
    Sequence bad_symbols({1, 3});
    HMMSequence bad = bad_symbols.view();
    double values[4], logprob;
    double *rows[3];
    EXPECT_EQ(HMMPosteriorsInPlace(&model.h, &bad, values, rows, &logprob), HMM_ERR_SYMBOL);
    EXPECT_EQ(HMMBaumWelchInPlace(&model.h, &bad, values, values, rows, nullptr), HMM_ERR_SYMBOL);
    HMMSequence good = bad;
    good.T = 1;
    EXPECT_EQ(HMMPosteriorsInPlace(&model.h, &good, nullptr, rows, &logprob), HMM_ERR_ARG);
    EXPECT_EQ(HMMBaumWelchInPlace(&model.h, &good, values, values, nullptr, nullptr), HMM_ERR_ARG);
}

// The path and its log-probability for back-pointers kept a block at a
// time are those of the back-pointers kept whole.  Near-ties between paths
// (a model of equal rows) make a wrong block boundary show.
TEST(CheckpointedViterbi, SamePathForEveryBlockLength) {
    Model flat(3, 2, {0.4, 0.3, 0.3}, {{0.5, 0.25, 0.25}, {0.25, 0.5, 0.25}, {0.25, 0.25, 0.5}},
               {{0.5, 0.5}, {0.5, 0.5}, {0.6, 0.4}});
    for (const BlockCase &c : kCases) {
        SCOPED_TRACE(::testing::Message() << "T " << c.T << ", N " << c.N << ", L " << c.L);
        Model drawn(c.N, c.M, 11 + c.T);
        for (HMM *phmm : {&drawn.h, &flat.h}) {
            Sequence seq(phmm, 5 + c.N, c.T);
            HMMSequence s = seq.view();
            std::vector<int> whole(c.T + 1), blocks(c.T + 1, -1);
            double want = NAN, got = NAN;
            ASSERT_EQ(HMMViterbi(phmm, &s, 0, whole.data(), &want), HMM_OK);
            ASSERT_EQ(viterbi::path(phmm, &s, c.L, blocks.data(), &got), HMM_OK);
            EXPECT_PRED_FORMAT2(SameBits, got, want);
            EXPECT_EQ(std::vector<int>(blocks.begin() + 1, blocks.end()),
                      std::vector<int>(whole.begin() + 1, whole.end()));
        }
    }
    EXPECT_EQ(HMMViterbiBlockLength(10000, 8, 80000), 10000);
    EXPECT_EQ(HMMViterbiBlockLength(10000, 8, 79999), 100);
}

// A fit whose every sequence runs in blocks is the fit of the full arrays:
// one sequence (BaumWelch's fit), and several on two threads, where the
// budget is shared between them and the short sequences still fit.
TEST(CheckpointedPasses, FitUnderATinyBudgetIsTheUnlimitedFit) {
    Model source(3, 4, 21);
    std::vector<int> lengths[] = {{400}, {250, 3, 90, 1}};
    for (const std::vector<int> &T : lengths) {
        SCOPED_TRACE(T.size());
        std::vector<std::unique_ptr<Sequence>> seqs;
        for (size_t k = 0; k < T.size(); k++)
            seqs.push_back(std::make_unique<Sequence>(&source.h, 40 + (int)k, T[k]));
        SetOf set(seqs);
        HMMFitResult results[2];
        Model start(3, 4, 8), unlimited(start), tiny(start);
        HMM *models[2] = {&unlimited.h, &tiny.h};
        for (int r = 0; r < 2; r++) {
            HMMFitOptions opt;
            HMMFitOptionsInit(&opt);
            opt.threads = 2;
            opt.memory = r == 0 ? 0 : 2 * HMMPassFullFormBytes(3, 3, 4);
            ASSERT_EQ(HMMFit(models[r], set.get(), &opt, &results[r]), HMM_OK);
        }
        EXPECT_GT(results[0].niter, 3);
        EXPECT_EQ(results[1].niter, results[0].niter);
        EXPECT_PRED_FORMAT2(SameBits, results[1].logprobinit, results[0].logprobinit);
        EXPECT_PRED_FORMAT2(SameBits, results[1].logprobfinal, results[0].logprobfinal);
        ExpectSameModel(tiny.h, unlimited.h);
    }
}

// Sequences held one byte per symbol: read as the int reader reads them,
// refused where a symbol falls outside the model, and giving every routine
// the bits of the int form.
TEST(ByteSequences, ReadCheckedAndSameBitsEverywhere) {
    Model model(3, 4, 5);
    std::string text;
    std::vector<std::unique_ptr<Sequence>> seqs;
    for (int T : {700, 1, 64}) {
        seqs.push_back(std::make_unique<Sequence>(&model.h, T, T));
        text += "T= " + std::to_string(T) + "\n";
        for (int t = 1; t <= T; t++) text += std::to_string(seqs.back()->O[t]) + (t % 7 ? " " : "\n");
    }
    HMMSequenceSet ints{}, bytes{};
    FILE *fp = stream_of(text);
    ASSERT_EQ(HMMReadSequenceSet(fp, 0, &ints, nullptr, 0), HMM_OK);
    fclose(fp);
    fp = stream_of(text);
    char fault[128];
    ASSERT_EQ(HMMReadSequenceSet(fp, 4, &bytes, fault, sizeof fault), HMM_OK) << fault;
    fclose(fp);
    ASSERT_EQ(bytes.count, 3);
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(bytes.seq[k].T, ints.seq[k].T);
        ASSERT_EQ(bytes.seq[k].O, nullptr);
        ASSERT_EQ(ints.seq[k].O8, nullptr);
        for (int t = 1; t <= ints.seq[k].T; t++)
            ASSERT_EQ(bytes.seq[k].O8[t], ints.seq[k].O[t]) << k << " " << t;
    }

    for (size_t memory : {(size_t)0, (size_t)1}) {
        SCOPED_TRACE(memory);
        for (int k = 0; k < 3; k++) {
            const HMMSequence *si = &ints.seq[k], *sb = &bytes.seq[k];
            int T = si->T;
            CollectedGamma from_ints(T, 3, HMMPassBlockLength(T, 3, 4, memory)),
                from_bytes(T, 3, HMMPassBlockLength(T, 3, 4, memory));
            double a = NAN, b = NAN;
            ASSERT_EQ(HMMStreamPosteriors(&model.h, si, memory, CollectedGamma::take, &from_ints, &a), HMM_OK);
            ASSERT_EQ(HMMStreamPosteriors(&model.h, sb, memory, CollectedGamma::take, &from_bytes, &b), HMM_OK);
            EXPECT_PRED_FORMAT2(SameBits, b, a);
            EXPECT_TRUE(SameRows(from_bytes.gamma.m, from_ints.gamma.m, T, 3));
            ASSERT_EQ(HMMLogLikelihood(&model.h, sb, &b), HMM_OK);
            EXPECT_PRED_FORMAT2(SameBits, b, a);
            std::vector<int> p(T + 1), q(T + 1);
            ASSERT_EQ(HMMViterbi(&model.h, si, memory, p.data(), &a), HMM_OK);
            ASSERT_EQ(HMMViterbi(&model.h, sb, memory, q.data(), &b), HMM_OK);
            EXPECT_PRED_FORMAT2(SameBits, b, a);
            EXPECT_EQ(q, p);
            std::vector<unsigned char> path(T + 1);
            ASSERT_EQ(HMMViterbiPathBytes(&model.h, sb, memory, path.data(), &b), HMM_OK);
            EXPECT_PRED_FORMAT2(SameBits, b, a);
            EXPECT_EQ(std::vector<int>(path.begin() + 1, path.end()), std::vector<int>(p.begin() + 1, p.end()));
        }
        Model from_ints(3, 4, 9), from_bytes(3, 4, 9);
        HMMFitOptions opt;
        HMMFitOptionsInit(&opt);
        opt.threads = 2;
        opt.max_iter = 20;
        opt.memory = memory;
        HMMFitResult r1, r2;
        ASSERT_EQ(HMMFit(&from_ints.h, &ints, &opt, &r1), HMM_OK);
        ASSERT_EQ(HMMFit(&from_bytes.h, &bytes, &opt, &r2), HMM_OK);
        EXPECT_EQ(r2.niter, r1.niter);
        EXPECT_PRED_FORMAT2(SameBits, r2.logprobfinal, r1.logprobfinal);
        ExpectSameModel(from_bytes.h, from_ints.h);
    }
    HMMFreeSequenceSet(&ints);
    HMMFreeSequenceSet(&bytes);

    for (auto [body, where] : std::vector<std::pair<std::string, std::string>>{
             {"T= 3\n1 5 2\n", "sequence 1: position 2 holds 5"},
             {"T= 2\n1 2\nT= 3\n3 0 1\n", "sequence 2: position 2 holds 0"},
             {"T= 2\n-1 2\n", "sequence 1: position 1 holds -1"},
             {"T= 2\n1 300\n", "sequence 1: position 2 holds 300"}}) {
        HMMSequenceSet set{};
        fp = stream_of(body);
        EXPECT_EQ(HMMReadSequenceSet(fp, 4, &set, fault, sizeof fault), HMM_ERR_SYMBOL) << body;
        EXPECT_EQ(std::string(fault), where + ", not a symbol of the model (1..4)");
        fclose(fp);
        HMMFreeSequenceSet(&set);
    }
    // Beyond 255 symbols the reader holds int and checks nothing.
    fp = stream_of("T= 2\n1 300\n");
    EXPECT_EQ(HMMReadSequenceSet(fp, 256, &bytes, nullptr, 0), HMM_OK);
    ASSERT_EQ(bytes.count, 1);
    EXPECT_EQ(bytes.seq[0].O8, nullptr);
    EXPECT_EQ(bytes.seq[0].O[2], 300);
    HMMFreeSequenceSet(&bytes);
    fclose(fp);
}

}  // namespace
