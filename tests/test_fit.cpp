// The expectation step of a set and the fit of a model to many sequences.
//
// One sequence under the classic rule must give BaumWelch's fit bit for
// bit; several must give the loop over their exact totals, formed here on
// one thread in sequence order, for every number of threads, memory budget
// and symbol width; the rules, fixed parts, labels, the stop rule and the
// refusals end the fit as stated.
#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"

namespace {

using namespace fixtures;

// Sequences drawn from a model, with the lengths given, as int or as bytes,
// with labels when asked.
struct SequenceSet {
    std::vector<std::unique_ptr<Sequence>> seqs;
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<std::vector<int>> labels;
    std::vector<HMMSequence> entries;
    HMMSequenceSet set{};

    SequenceSet(HMM *source, int seed, const std::vector<int> &lengths, bool one_byte = false) {
        for (size_t k = 0; k < lengths.size(); k++) {
            seqs.push_back(std::make_unique<Sequence>(source, seed + (int)k, lengths[k]));
            HMMSequence s{lengths[k], seqs.back()->O, nullptr, nullptr};
            if (one_byte) {
                bytes.push_back(as_bytes(seqs.back()->O, lengths[k]));
                s.O = nullptr;
                s.O8 = bytes.back().data();
            }
            entries.push_back(s);
        }
        // Pointers into bytes are taken once every vector is in place.
        for (size_t k = 0; one_byte && k < entries.size(); k++) entries[k].O8 = bytes[k].data();
        set.count = (int)entries.size();
        set.seq = entries.data();
        set.capacity = set.count;
    }
    int K() const { return set.count; }
    const HMMSequenceSet *get() const { return &set; }
    // Labels of sequence k drawn as label(t): 0 unknown, 1..N a state.
    template <class Label>
    void label(int k, Label label) {
        labels.emplace_back(entries[k].T + 1, 0);
        for (int t = 1; t <= entries[k].T; t++) labels.back()[t] = label(t);
        entries[k].labels = labels.back().data();
    }
};

HMMFitOptions options(int threads, int max_iter = 0, int rule = HMM_RULE_CLASSIC) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.rule = rule;
    opt.threads = threads;
    opt.max_iter = max_iter;
    return opt;
}

// The totals of a set formed on one thread, sequence after sequence.
void totals_by_hand(const HMM *phmm, const SequenceSet &data, HMMCounts *out) {
    Totals t(phmm->N, phmm->M);
    Record r(phmm->N, phmm->M);
    for (int k = 0; k < data.K(); k++) {
        ASSERT_EQ(HMMExpectedCounts(phmm, &data.entries[k], nullptr, &r.c), HMM_OK);
        ASSERT_EQ(HMMTotalsAdd(t.t, &r.c), HMM_OK);
    }
    ASSERT_EQ(HMMTotalsRound(t.t, out), HMM_OK);
}

// The loop written out over the library's own pieces, which the count,
// totals and re-estimation tests hold to their plain forms.
void fit_by_hand(HMM *phmm, const SequenceSet &data, const HMMFitOptions &opt, int *niter,
                 double *init, double *final) {
    Model start(phmm->N, phmm->M, Layout::kOwnBlocks);
    for (int i = 1; i <= phmm->N; i++) {
        start.h.pi[i] = phmm->pi[i];
        for (int j = 1; j <= phmm->N; j++) start.h.A[i][j] = phmm->A[i][j];
        for (int k = 1; k <= phmm->M; k++) start.h.B[i][k] = phmm->B[i][k];
    }
    Record total(phmm->N, phmm->M);
    totals_by_hand(phmm, data, &total.c);
    *init = total.c.logprob;
    double prev = total.c.logprob, gain;
    int l = 0;
    do {
        ASSERT_EQ(HMMReestimate(phmm, &start.h, &total.c, &opt), HMM_OK);
        totals_by_hand(phmm, data, &total.c);
        gain = total.c.logprob - prev;
        prev = total.c.logprob;
        l++;
    } while (gain > 0.0001 && (opt.max_iter < 1 || l < opt.max_iter));
    *niter = l;
    *final = prev;
}

TEST(HMMFit, DefaultOptions) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    EXPECT_EQ(opt.rule, HMM_RULE_NORMALISED);
    EXPECT_EQ(opt.prior_A, 0.0);
    EXPECT_EQ(opt.prior_B, 0.0);
    EXPECT_EQ(opt.prior_pi, 0.0);
    EXPECT_EQ(opt.fix, 0);
    EXPECT_EQ(opt.tolerance, 0.0001);
    EXPECT_EQ(opt.rtol, 0.0);
    EXPECT_EQ(opt.max_iter, 1000);
    EXPECT_EQ(opt.threads, 0);
    EXPECT_EQ(opt.memory, 0u);
    EXPECT_EQ(opt.callback, nullptr);
}

struct OneSequenceCase {
    const char *what;
    int N, M, T, seed;
};

// One sequence under the classic rule: BaumWelch's model, iterations and
// log-likelihoods, on models that converge and a sequence the start model
// barely explains.
TEST(HMMFit, OneSequenceUnderTheClassicRuleIsBaumWelch) {
    const OneSequenceCase cases[] = {{"tiny", 2, 2, 10, 3},   {"two observations", 2, 3, 2, 7},
                                     {"one state", 1, 4, 30, 9}, {"medium", 4, 3, 200, 11},
                                     {"wide", 9, 5, 150, 13},  {"wider", 17, 4, 80, 15}};
    for (const OneSequenceCase &c : cases) {
        SCOPED_TRACE(c.what);
        Model fitted(c.N, c.M, c.seed), reference(c.N, c.M, c.seed);
        Model source(3, c.M, c.seed + 100);
        SequenceSet data(&source.h, c.seed + 1, {c.T});
        Matrix alpha(c.T, c.N), beta(c.T, c.N), gamma(c.T, c.N);
        int niter;
        double init, final;
        BaumWelch(&reference.h, c.T, data.seqs[0]->O, alpha.m, beta.m, gamma.m, &niter, &init,
                  &final);

        HMMFitOptions opt = options(1);
        HMMFitResult r;
        ASSERT_EQ(HMMFit(&fitted.h, data.get(), &opt, &r), HMM_OK);
        EXPECT_EQ(r.niter, niter);
        EXPECT_PRED_FORMAT2(SameBits, r.logprobinit, init);
        EXPECT_PRED_FORMAT2(SameBits, r.logprobfinal, final);
        EXPECT_EQ(r.reached_max_iter, 0);
        EXPECT_EQ(r.stopped_by_callback, 0);
        EXPECT_EQ(r.failure, HMM_FAILED_NONE);
        ExpectSameModel(fitted.h, reference.h);
    }
}

// Many sequences of mixed lengths, a long one among short ones, models
// narrower and wider than a vector, both rules, int and byte symbols:
// every thread count and budget gives the bits of the loop by hand.
TEST(HMMFit, ManySequencesSameBitsForEveryThreadCountAndBudget) {
    std::vector<int> lengths;
    for (int k = 0; k < 41; k++) lengths.push_back(k == 5 ? 900 : 1 + (k * 37) % 60);
    struct Size {
        int N, M, rule;
    } sizes[] = {{2, 3, HMM_RULE_CLASSIC}, {4, 3, HMM_RULE_NORMALISED}, {9, 5, HMM_RULE_NORMALISED}};
    for (const Size &z : sizes) {
        Model source(z.N, z.M, 21);
        SequenceSet ints(&source.h, 500, lengths), bytes(&source.h, 500, lengths, true);
        Model by_hand(z.N, z.M, 22);
        int niter;
        double init, final;
        HMMFitOptions opt = options(1, 15, z.rule);
        fit_by_hand(&by_hand.h, ints, opt, &niter, &init, &final);
        ASSERT_GT(niter, 3);

        struct Run {
            int threads;
            size_t memory;
            bool bytes;
        } runs[] = {{1, 0, false}, {2, 0, true},     {3, 0, false},    {8, 1, false},
                    {64, 0, true}, {0, 0, false},    {2, 1, true},     {3, 20000, false}};
        for (const Run &run : runs) {
            SCOPED_TRACE("N=" + std::to_string(z.N) + " threads=" + std::to_string(run.threads) +
                         " memory=" + std::to_string(run.memory) + (run.bytes ? " bytes" : ""));
            Model fitted(z.N, z.M, 22);
            HMMFitOptions o = options(run.threads, 15, z.rule);
            o.memory = run.memory;
            HMMFitResult r;
            ASSERT_EQ(HMMFit(&fitted.h, (run.bytes ? bytes : ints).get(), &o, &r), HMM_OK);
            EXPECT_EQ(r.niter, niter);
            EXPECT_PRED_FORMAT2(SameBits, r.logprobinit, init);
            EXPECT_PRED_FORMAT2(SameBits, r.logprobfinal, final);
            ExpectSameModel(fitted.h, by_hand.h);
        }
    }
}

// The expectation step alone: the totals by hand, whatever the threads and
// the budget; the totals it leaves replace what they held.
TEST(HMMExpectation, TotalsOfTheSetForEveryThreadCountAndBudget) {
    Model source(3, 4, 5), model(3, 4, 6);
    SequenceSet data(&source.h, 70, {300, 1, 45, 2, 120, 7, 7, 64, 250, 3});
    Record want(3, 4), got(3, 4);
    totals_by_hand(&model.h, data, &want.c);
    Totals t(3, 4);
    for (int threads : {1, 2, 3, 8})
        for (size_t memory : {(size_t)0, (size_t)1, (size_t)30000}) {
            SCOPED_TRACE("threads=" + std::to_string(threads) + " memory=" + std::to_string(memory));
            HMMFitOptions opt = options(threads);
            opt.memory = memory;
            ASSERT_EQ(HMMExpectation(&model.h, data.get(), &opt, t.t), HMM_OK);
            EXPECT_EQ(HMMTotalsCount(t.t), 10);
            ASSERT_EQ(HMMTotalsRound(t.t, &got.c), HMM_OK);
            EXPECT_PRED_FORMAT2(SameBits, got.c.logprob, want.c.logprob);
            for (size_t k = 0; k < HMMCountsSize(3, 4); k++)
                EXPECT_PRED_FORMAT2(SameBits, got.c.block[k], want.c.block[k]) << k;
        }
}

// The normalised rule keeps a left-to-right model's shape: its zeros stay
// zero and every row sums to 1; pseudo-counts only where the start is not
// zero.
TEST(HMMFit, NormalisedRuleKeepsTheStartsZeros) {
    const Rows A = {{0.6, 0.4, 0.0}, {0.0, 0.7, 0.3}, {0.0, 0.0, 1.0}};
    const Rows B = {{0.5, 0.4, 0.1}, {0.1, 0.5, 0.4}, {0.3, 0.3, 0.4}};
    const std::vector<double> pi = {1.0, 0.0, 0.0};
    Model source(3, 3, pi, A, B);
    SequenceSet data(&source.h, 80, {40, 55, 70});
    for (double prior : {0.0, 0.5}) {
        SCOPED_TRACE("prior " + std::to_string(prior));
        Model m(3, 3, pi, A, B);
        HMMFitOptions opt = options(2, 50, HMM_RULE_NORMALISED);
        opt.prior_A = opt.prior_B = opt.prior_pi = prior;
        ASSERT_EQ(HMMFit(&m.h, data.get(), &opt, nullptr), HMM_OK);
        double pisum = 0.0;
        for (int i = 1; i <= 3; i++) {
            pisum += m.h.pi[i];
            double asum = 0.0, bsum = 0.0;
            for (int j = 1; j <= 3; j++) {
                if (A[i - 1][j - 1] == 0.0) {
                    EXPECT_EQ(m.h.A[i][j], 0.0) << i << "," << j;
                } else {
                    EXPECT_GT(m.h.A[i][j], 0.0) << i << "," << j;
                }
                asum += m.h.A[i][j];
                bsum += m.h.B[i][j];
            }
            EXPECT_NEAR(asum, 1.0, 1e-15) << i;
            EXPECT_NEAR(bsum, 1.0, 1e-15) << i;
        }
        EXPECT_EQ(m.h.pi[1], 1.0);
        EXPECT_NEAR(pisum, 1.0, 1e-15);
    }
}

// Fixed parts stay the start's, bit for bit, for any threads; the rest is
// the fit by hand with the same options.
TEST(HMMFit, FixedPartsStayTheStarts) {
    Model source(3, 4, 91);
    SequenceSet data(&source.h, 92, {60, 80, 20, 5});
    for (int fix : {(int)HMM_FIX_PI, (int)HMM_FIX_A, (int)HMM_FIX_B, HMM_FIX_PI | HMM_FIX_B}) {
        SCOPED_TRACE("fix " + std::to_string(fix));
        Model start(3, 4, 93), fitted(start), by_hand(start);
        HMMFitOptions opt = options(3, 10, HMM_RULE_NORMALISED);
        opt.fix = fix;
        int niter;
        double init, final;
        fit_by_hand(&by_hand.h, data, opt, &niter, &init, &final);
        HMMFitResult r;
        ASSERT_EQ(HMMFit(&fitted.h, data.get(), &opt, &r), HMM_OK);
        EXPECT_EQ(r.niter, niter);
        ExpectSameModel(fitted.h, by_hand.h);
        EXPECT_TRUE(!(fix & HMM_FIX_PI) || SameValues(fitted.h.pi, start.h.pi, 3));
        EXPECT_TRUE(!(fix & HMM_FIX_A) || SameRows(fitted.h.A, start.h.A, 3, 3));
        EXPECT_TRUE(!(fix & HMM_FIX_B) || SameRows(fitted.h.B, start.h.B, 3, 4));
    }
}

// Sequences labelled in full, in part and not at all: every thread count,
// budget and symbol width gives the bits of the loop by hand.  A set
// labelled in full has one path per sequence, and one re-estimation gives
// the supervised estimate, its counts normalised.
TEST(HMMFit, LabelledSequencesInEveryFormAndTheSupervisedEstimate) {
    const int N = 3, M = 4;
    Model source(N, M, 61);
    std::vector<int> lengths = {50, 1, 400, 7, 90, 33};
    SequenceSet ints(&source.h, 62, lengths), bytes(&source.h, 62, lengths, true);
    for (SequenceSet *set : {&ints, &bytes}) {
        set->label(0, [](int t) { return 1 + t % 3; });
        set->label(2, [](int t) { return t % 4 == 0 ? 0 : 1 + (t / 7) % 3; });
        set->label(3, [](int t) { return t == 4 ? 2 : 0; });
    }
    Model by_hand(N, M, 63);
    int niter;
    double init, final;
    HMMFitOptions opt = options(1, 8, HMM_RULE_NORMALISED);
    fit_by_hand(&by_hand.h, ints, opt, &niter, &init, &final);
    for (int threads : {1, 3, 8})
        for (size_t memory : {(size_t)0, (size_t)1}) {
            SCOPED_TRACE("threads=" + std::to_string(threads) + " memory=" + std::to_string(memory));
            Model a(N, M, 63), b(N, M, 63);
            HMMFitOptions o = options(threads, 8, HMM_RULE_NORMALISED);
            o.memory = memory;
            HMMFitResult ra, rb;
            ASSERT_EQ(HMMFit(&a.h, ints.get(), &o, &ra), HMM_OK);
            ASSERT_EQ(HMMFit(&b.h, bytes.get(), &o, &rb), HMM_OK);
            EXPECT_EQ(ra.niter, niter);
            EXPECT_PRED_FORMAT2(SameBits, ra.logprobfinal, final);
            EXPECT_PRED_FORMAT2(SameBits, rb.logprobfinal, final);
            ExpectSameModel(a.h, by_hand.h);
            ExpectSameModel(b.h, by_hand.h);
        }

    SequenceSet known(&source.h, 70, {80, 120, 3});
    std::vector<double> nA(N * N, 0.0), nB(N * M, 0.0), n1(N, 0.0);
    for (int k = 0; k < known.K(); k++) {
        auto path = [k](int t) { return 1 + (t * (k + 2) + t / 3) % 3; };
        known.label(k, path);
        const int *O = known.entries[k].O;
        n1[path(1) - 1] += 1.0;
        for (int t = 1; t <= known.entries[k].T; t++) {
            nB[(path(t) - 1) * M + O[t] - 1] += 1.0;
            if (t < known.entries[k].T) nA[(path(t) - 1) * N + path(t + 1) - 1] += 1.0;
        }
    }
    // A start of no zeros: the estimate is the counts over their row sums.
    Model supervised(N, M, 71);
    HMMFitOptions once = options(2, 1, HMM_RULE_NORMALISED);
    ASSERT_EQ(HMMFit(&supervised.h, known.get(), &once, nullptr), HMM_OK);
    auto row_sum = [](const double *v, int n) {
        double s = 0.0;
        for (int j = 0; j < n; j++) s = s + v[j];
        return s;
    };
    for (int i = 1; i <= N; i++) {
        EXPECT_EQ(supervised.h.pi[i], n1[i - 1] / row_sum(n1.data(), N)) << i;
        for (int j = 1; j <= N; j++)
            EXPECT_EQ(supervised.h.A[i][j], nA[(i - 1) * N + j - 1] / row_sum(&nA[(i - 1) * N], N));
        for (int k = 1; k <= M; k++)
            EXPECT_EQ(supervised.h.B[i][k], nB[(i - 1) * M + k - 1] / row_sum(&nB[(i - 1) * M], M));
    }
}

struct Progress {
    std::vector<double> logprob, gain;
    std::vector<int> iteration;
    int stop_after = 0;  // 0: never
    static int record(void *arg, int iteration, double logprob, double gain) {
        Progress *p = static_cast<Progress *>(arg);
        p->iteration.push_back(iteration);
        p->logprob.push_back(logprob);
        p->gain.push_back(gain);
        return p->stop_after == 0 || iteration < p->stop_after;
    }
};

// The cap and the callback end the loop after their iteration, with the
// model of that iteration; convergence on the cap's own iteration is not
// the cap's doing.  rtol ends it after the first gain not above
// rtol * |log-likelihood|.
TEST(HMMFit, CapCallbackAndRelativeToleranceEndTheLoop) {
    Model source(3, 4, 31);
    SequenceSet data(&source.h, 40, {120, 80, 200});
    Model free_run(3, 4, 32);
    HMMFitOptions opt = options(2);
    Progress all;
    opt.callback = Progress::record;
    opt.callback_arg = &all;
    HMMFitResult full;
    ASSERT_EQ(HMMFit(&free_run.h, data.get(), &opt, &full), HMM_OK);
    ASSERT_GT(full.niter, 4);
    ASSERT_EQ((int)all.iteration.size(), full.niter);
    for (int i = 0; i < full.niter; i++) {
        EXPECT_EQ(all.iteration[i], i + 1);
        double prev = i == 0 ? full.logprobinit : all.logprob[i - 1];
        EXPECT_PRED_FORMAT2(SameBits, all.gain[i], all.logprob[i] - prev);
    }
    EXPECT_PRED_FORMAT2(SameBits, all.logprob.back(), full.logprobfinal);

    struct Case {
        const char *what;
        int max_iter, stop_after;
        int niter, reached, stopped;
    } cases[] = {
        {"cap", 3, 0, 3, 1, 0},
        {"callback", 0, 2, 2, 0, 1},
        {"callback before the cap", 4, 3, 3, 0, 1},
        {"cap on the converging iteration", full.niter, 0, full.niter, 0, 0},
        {"callback on the converging iteration", 0, full.niter, full.niter, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Model fitted(3, 4, 32), capped(3, 4, 32);
        HMMFitOptions o = options(1, c.max_iter);
        Progress p;
        p.stop_after = c.stop_after;
        o.callback = Progress::record;
        o.callback_arg = &p;
        HMMFitResult r;
        ASSERT_EQ(HMMFit(&fitted.h, data.get(), &o, &r), HMM_OK);
        EXPECT_EQ(r.niter, c.niter);
        EXPECT_EQ(r.reached_max_iter, c.reached);
        EXPECT_EQ(r.stopped_by_callback, c.stopped);
        EXPECT_PRED_FORMAT2(SameBits, r.logprobfinal, all.logprob[c.niter - 1]);
        HMMFitOptions plain = options(1, c.niter);
        ASSERT_EQ(HMMFit(&capped.h, data.get(), &plain, nullptr), HMM_OK);
        ExpectSameModel(fitted.h, capped.h);
    }

    // A relative tolerance between two of the gains stops at the first gain
    // below it.
    int stop = 2;
    double rtol = all.gain[stop] / fabs(all.logprob[stop]) * 1.0000001;
    for (int i = 0; i < stop; i++) ASSERT_GT(all.gain[i], rtol * fabs(all.logprob[i])) << i;
    Model relative(3, 4, 32);
    HMMFitOptions o = options(1);
    o.rtol = rtol;
    o.tolerance = 1e9;  // not used beside rtol
    HMMFitResult r;
    ASSERT_EQ(HMMFit(&relative.h, data.get(), &o, &r), HMM_OK);
    EXPECT_EQ(r.niter, stop + 1);
    EXPECT_PRED_FORMAT2(SameBits, r.logprobfinal, all.logprob[stop]);
}

// The stop rule on its own, as a distributed fit drives it: log-likelihoods
// after each iteration, and where and why the loop stops.
TEST(HMMLoop, StopRuleGainThenCallbackThenCap) {
    struct Case {
        const char *what;
        double tolerance, rtol;
        int max_iter, callback_stops_at;
        std::vector<double> logprob;  // the start, then one per iteration
        int niter, reached, stopped;
    } cases[] = {
        {"a gain of exactly the tolerance ends it", 0.25, 0, 0, 0, {-10, -9, -8.75, -1}, 2, 0, 0},
        {"a loss ends it", 1e-4, 0, 0, 0, {-10, -9, -9.5, -1}, 2, 0, 0},
        {"a NaN gain ends it", 1e-4, 0, 0, 0, {-10, NAN, -1}, 1, 0, 0},
        {"-inf ends it", 1e-4, 0, 0, 0, {-10, -INFINITY, -1}, 1, 0, 0},
        {"the cap", 1e-4, 0, 2, 0, {-10, -9, -8, -7}, 2, 1, 0},
        {"the callback before the cap", 1e-4, 0, 2, 2, {-10, -9, -8, -7}, 2, 0, 1},
        {"the gain before the callback and the cap", 1.5, 0, 2, 2, {-10, -9, -8, -7}, 1, 0, 0},
        {"rtol instead of the tolerance", 100, 0.1, 0, 0, {-100, -50, -46, -45}, 2, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HMMFitOptions opt = options(1, c.max_iter);
        opt.tolerance = c.tolerance;
        opt.rtol = c.rtol;
        Progress p;
        p.stop_after = c.callback_stops_at;
        opt.callback = c.callback_stops_at ? Progress::record : nullptr;
        opt.callback_arg = &p;
        HMMLoop loop;
        HMMLoopBegin(&loop, &opt, c.logprob[0]);
        size_t k = 1;
        while (k < c.logprob.size() && HMMLoopContinue(&loop, c.logprob[k])) k++;
        EXPECT_EQ(loop.result.niter, c.niter);
        EXPECT_EQ(loop.result.reached_max_iter, c.reached);
        EXPECT_EQ(loop.result.stopped_by_callback, c.stopped);
        EXPECT_PRED_FORMAT2(SameBits, loop.result.logprobinit, c.logprob[0]);
        EXPECT_PRED_FORMAT2(SameBits, loop.result.logprobfinal, c.logprob[c.niter]);
    }
}

// A start under which a sequence has probability 0 (a symbol no state
// emits), and fits whose model becomes non-finite (one observation: A is
// 0/0 under the classic rule; a state no path reaches), fail with their
// cause and leave the model as it was.
TEST(HMMFit, NonFiniteLogLikelihoodOrModelFailsWithItsCause) {
    const Rows A = {{0.9, 0.1}, {0.2, 0.8}}, B = {{0.5, 0.5, 0.0}, {0.3, 0.7, 0.0}};
    Model silent(2, 3, {0.5, 0.5}, A, B);
    Sequence fine({1, 2, 2, 1}), bad({1, 2, 1, 2, 2, 3, 1});
    std::vector<HMMSequence> entries = {{4, fine.O, nullptr, nullptr}, {4, fine.O, nullptr, nullptr},
                                        {7, bad.O, nullptr, nullptr}, {7, bad.O, nullptr, nullptr}};
    HMMSequenceSet set{(int)entries.size(), entries.data(), (int)entries.size()};
    for (int threads : {1, 3}) {
        Model m(silent);
        HMMFitOptions opt = options(threads, 0, HMM_RULE_NORMALISED);
        HMMFitResult r;
        EXPECT_EQ(HMMFit(&m.h, &set, &opt, &r), HMM_ERR_NOT_FINITE);
        EXPECT_EQ(r.failure, HMM_FAILED_LOGPROB);
        EXPECT_EQ(r.failed_iteration, 0);
        EXPECT_EQ(r.failed_sequence, 2);
        EXPECT_EQ(r.failed_position, 6);
        ExpectSameModel(m.h, silent.h);
    }

    Model one(3, 2, 5), one_start(3, 2, 5);
    Sequence single({2});
    HMMSequence s{1, single.O, nullptr, nullptr};
    HMMSequenceSet just_one{1, &s, 1};
    HMMFitOptions classic = options(1);
    HMMFitResult r;
    EXPECT_EQ(HMMFit(&one.h, &just_one, &classic, &r), HMM_ERR_NOT_FINITE);
    EXPECT_EQ(r.failure, HMM_FAILED_MODEL);
    EXPECT_EQ(r.failed_iteration, 1);
    ExpectSameModel(one.h, one_start.h);
    // The normalised rule keeps A's rows, which nothing counted.
    HMMFitOptions normalised = options(1, 0, HMM_RULE_NORMALISED);
    EXPECT_EQ(HMMFit(&one.h, &just_one, &normalised, &r), HMM_OK);
    EXPECT_TRUE(SameRows(one.h.A, one_start.h.A, 3, 3));

    // A state no path reaches: 0/0 rows under the classic rule.
    const Rows A3 = {{0.5, 0.5, 0.0}, {0.5, 0.5, 0.0}, {0.3, 0.3, 0.4}};
    const Rows B3 = {{0.9, 0.1}, {0.2, 0.8}, {0.5, 0.5}};
    Model unreachable(3, 2, {0.5, 0.5, 0.0}, A3, B3), before(unreachable);
    Sequence six({1, 2, 2, 1, 1, 2});
    HMMSequence s6{6, six.O, nullptr, nullptr};
    HMMSequenceSet set6{1, &s6, 1};
    EXPECT_EQ(HMMFit(&unreachable.h, &set6, &classic, &r), HMM_ERR_NOT_FINITE);
    EXPECT_EQ(r.failure, HMM_FAILED_MODEL);
    EXPECT_EQ(r.failed_iteration, 1);
    ExpectSameModel(unreachable.h, before.h);
}

// Refusals come before any work and leave the model as it was.
TEST(HMMFit, RefusesBadInputLeavingTheModel) {
    Model m(2, 3, 41), start(2, 3, 41);
    Sequence good({1, 2, 3, 1}), zero({1, 0, 2}), beyond({3, 4});
    std::vector<int> labels = {0, 1, 0, 3, 2};  // 3 is not a state
    HMMSequence g{4, good.O, nullptr, nullptr};
    struct Case {
        const char *what;
        std::vector<HMMSequence> seqs;
        void (*set)(HMMFitOptions *);
        int status;
    } cases[] = {
        {"symbol 0 in the second", {g, {3, zero.O, nullptr, nullptr}}, nullptr, HMM_ERR_SYMBOL},
        {"symbol M + 1", {g, {2, beyond.O, nullptr, nullptr}}, nullptr, HMM_ERR_SYMBOL},
        {"length 0", {g, {0, good.O, nullptr, nullptr}}, nullptr, HMM_ERR_ARG},
        {"no symbols", {g, {4, nullptr, nullptr, nullptr}}, nullptr, HMM_ERR_ARG},
        {"a label beyond N", {{4, good.O, nullptr, labels.data()}}, nullptr, HMM_ERR_ARG},
        {"no sequences", {}, nullptr, HMM_ERR_ARG},
        {"NaN tolerance", {g}, [](HMMFitOptions *o) { o->tolerance = NAN; }, HMM_ERR_ARG},
        {"NaN rtol", {g}, [](HMMFitOptions *o) { o->rtol = NAN; }, HMM_ERR_ARG},
        {"negative rtol", {g}, [](HMMFitOptions *o) { o->rtol = -1e-6; }, HMM_ERR_ARG},
        {"negative pseudo-count", {g}, [](HMMFitOptions *o) { o->prior_B = -1.0; }, HMM_ERR_ARG},
        {"pseudo-count under the classic rule", {g},
         [](HMMFitOptions *o) { o->rule = HMM_RULE_CLASSIC, o->prior_A = 1.0; }, HMM_ERR_ARG},
    };
    for (const Case &c : cases) {
        HMMSequenceSet set{(int)c.seqs.size(), const_cast<HMMSequence *>(c.seqs.data()),
                           (int)c.seqs.size()};
        HMMFitOptions opt;
        HMMFitOptionsInit(&opt);
        if (c.set) c.set(&opt);
        HMMFitResult r;
        EXPECT_EQ(HMMFit(&m.h, &set, &opt, &r), c.status) << c.what;
        ExpectSameModel(m.h, start.h);
    }
    std::vector<HMMSequence> one = {g};
    HMMSequenceSet set{1, one.data(), 1};
    EXPECT_EQ(HMMFit(nullptr, &set, nullptr, nullptr), HMM_ERR_ARG);
    EXPECT_EQ(HMMFit(&m.h, nullptr, nullptr, nullptr), HMM_ERR_ARG);
}

}  // namespace
