// The fit of a model to many sequences.
//
// One sequence must give BaumWelch's fit bit for bit; several must give the
// loop over the records added in sequence order, for every number of
// threads; the cap, the callback and the refusals end the fit as stated.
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

// Sequences drawn from a model, with the lengths given.
struct SequenceSet {
    std::vector<std::unique_ptr<Sequence>> seqs;
    SetOf view;
    SequenceSet(HMM *source, int seed, const std::vector<int> &lengths) {
        for (size_t k = 0; k < lengths.size(); k++) {
            seqs.push_back(std::make_unique<Sequence>(source, seed + (int)k, lengths[k]));
            view.add(seqs.back()->view());
        }
    }
    int K() const { return (int)seqs.size(); }
    const HMMSequenceSet *all() { return view.get(); }
};

HMMFitOptions options(int threads, int max_iter = 0) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.rule = HMM_RULE_CLASSIC;
    opt.threads = threads;
    opt.max_iter = max_iter;
    return opt;
}

TEST(HMMFit, DefaultOptions) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    EXPECT_EQ(opt.tolerance, 0.0001);
    EXPECT_EQ(opt.max_iter, 1000);
    EXPECT_EQ(opt.threads, 0);
    EXPECT_EQ(opt.memory, 0u);
    EXPECT_EQ(opt.callback, nullptr);
}

struct OneSequenceCase {
    const char *what;
    int N, M, T, seed;
};

// One sequence: BaumWelch's model, iterations and log-likelihoods, on
// models that converge, a single observation (A becomes NaN) and a
// sequence the start model barely explains.
TEST(HMMFit, OneSequenceIsBaumWelch) {
    const OneSequenceCase cases[] = {{"tiny", 2, 2, 10, 3},
                                     {"single observation", 3, 2, 1, 5},
                                     {"two observations", 2, 3, 2, 7},
                                     {"one state", 1, 4, 30, 9},
                                     {"medium", 4, 3, 200, 11},
                                     {"wide", 9, 5, 150, 13},
                                     {"wider", 17, 4, 80, 15}};
    for (const OneSequenceCase &c : cases) {
        SCOPED_TRACE(c.what);
        Model fitted(c.N, c.M, c.seed), reference(c.N, c.M, c.seed);
        Model source(3, c.M, c.seed + 100);
        Sequence s(&source.h, c.seed + 1, c.T);
        Matrix alpha(c.T, c.N), beta(c.T, c.N), gamma(c.T, c.N);
        int niter;
        double init, final;
        BaumWelch(&reference.h, c.T, s.O, alpha.m, beta.m, gamma.m, &niter, &init, &final);

        HMMFitOptions opt = options(1);
        HMMFitResult r;
        SetOf one;
        one.add(s.view());
        ASSERT_EQ(HMMFit(&fitted.h, one.get(), &opt, &r), HMM_OK);
        EXPECT_EQ(r.niter, niter);
        EXPECT_PRED_FORMAT2(SameBits, r.logprobinit, init);
        EXPECT_PRED_FORMAT2(SameBits, r.logprobfinal, final);
        EXPECT_EQ(r.reached_max_iter, 0);
        EXPECT_EQ(r.stopped_by_callback, 0);
        ExpectSameModel(fitted.h, reference.h);
    }
}

// A state that no path reaches: its rows become 0/0 and the NaN
// log-likelihood ends both loops after one iteration.
TEST(HMMFit, OneSequenceNaNEndsAsBaumWelchDoes) {
    const std::vector<double> pi = {0.5, 0.5, 0.0};
    const Rows A = {{0.5, 0.5, 0.0}, {0.5, 0.5, 0.0}, {0.3, 0.3, 0.4}};
    const Rows B = {{0.9, 0.1}, {0.2, 0.8}, {0.5, 0.5}};
    Model fitted(3, 2, pi, A, B), reference(3, 2, pi, A, B);
    Sequence s({1, 2, 2, 1, 1, 2});
    Matrix alpha(6, 3), beta(6, 3), gamma(6, 3);
    int niter;
    double init, final;
    BaumWelch(&reference.h, 6, s.O, alpha.m, beta.m, gamma.m, &niter, &init, &final);
    ASSERT_TRUE(isnan(final));

    HMMFitOptions opt = options(1);
    HMMFitResult r;
    SetOf one;
    one.add(s.view());
    ASSERT_EQ(HMMFit(&fitted.h, one.get(), &opt, &r), HMM_OK);
    EXPECT_EQ(r.niter, niter);
    EXPECT_PRED_FORMAT2(SameBits, r.logprobinit, init);
    EXPECT_PRED_FORMAT2(SameBits, r.logprobfinal, final);
    ExpectSameModel(fitted.h, reference.h);
}

// The loop written out over the library's own pieces, which the count tests
// hold to the plain sums.
void fit_by_hand(HMM *phmm, const SequenceSet &set, int max_iter, int *niter, double *init,
                 double *final) {
    HMMCounts total, record;
    ASSERT_EQ(HMMCountsAlloc(&total, phmm->N, phmm->M), HMM_OK);
    ASSERT_EQ(HMMCountsAlloc(&record, phmm->N, phmm->M), HMM_OK);
    auto step = [&] {
        HMMCountsClear(&total);
        for (int k = 0; k < set.K(); k++) {
            ASSERT_EQ(ExpectedCounts(phmm, set.seqs[k]->T, set.seqs[k]->O, nullptr, &record),
                      HMM_OK);
            ASSERT_EQ(HMMCountsAdd(&total, &record), HMM_OK);
        }
    };
    step();
    *init = total.logprob;
    double prev = total.logprob, gain;
    int l = 0;
    do {
        HMMFitOptions classic = options(1);
        ASSERT_EQ(HMMReestimate(phmm, nullptr, &total, &classic), HMM_OK);
        step();
        gain = total.logprob - prev;
        prev = total.logprob;
        l++;
    } while (gain > 0.0001 && (max_iter < 1 || l < max_iter));
    *niter = l;
    *final = prev;
    HMMCountsFree(&record);
    HMMCountsFree(&total);
}

// Many sequences of mixed lengths: more than the ring of records holds, a
// long one among short ones so that workers wait on the reduction, and
// models narrower and wider than a vector.  Every thread count gives the
// loop's bits.
TEST(HMMFit, ManySequencesSameBitsForEveryThreadCount) {
    std::vector<int> lengths;
    for (int k = 0; k < 41; k++) lengths.push_back(k == 5 ? 900 : 1 + (k * 37) % 60);
    struct Size {
        int N, M;
    } sizes[] = {{2, 3}, {4, 3}, {9, 5}};
    for (const Size &z : sizes) {
        Model source(z.N, z.M, 21);
        SequenceSet set(&source.h, 500, lengths);
        Model by_hand(z.N, z.M, 22);
        int niter;
        double init, final;
        fit_by_hand(&by_hand.h, set, 15, &niter, &init, &final);
        ASSERT_GT(niter, 3);

        for (int threads : {1, 2, 3, 8, 64, 0}) {
            SCOPED_TRACE("N=" + std::to_string(z.N) + " threads=" + std::to_string(threads));
            Model fitted(z.N, z.M, 22);
            HMMFitOptions opt = options(threads, 15);
            HMMFitResult r;
            ASSERT_EQ(HMMFit(&fitted.h, set.all(), &opt, &r), HMM_OK);
            EXPECT_EQ(r.niter, niter);
            EXPECT_PRED_FORMAT2(SameBits, r.logprobinit, init);
            EXPECT_PRED_FORMAT2(SameBits, r.logprobfinal, final);
            ExpectSameModel(fitted.h, by_hand.h);
        }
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
// the cap's doing.
TEST(HMMFit, CapAndCallbackEndTheLoop) {
    Model source(3, 4, 31);
    SequenceSet set(&source.h, 40, {120, 80, 200});
    Model free_run(3, 4, 32);
    HMMFitOptions opt = options(2);
    Progress all;
    opt.callback = Progress::record;
    opt.callback_arg = &all;
    HMMFitResult full;
    ASSERT_EQ(HMMFit(&free_run.h, set.all(), &opt, &full), HMM_OK);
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
        ASSERT_EQ(HMMFit(&fitted.h, set.all(), &o, &r), HMM_OK);
        EXPECT_EQ(r.niter, c.niter);
        EXPECT_EQ(r.reached_max_iter, c.reached);
        EXPECT_EQ(r.stopped_by_callback, c.stopped);
        EXPECT_PRED_FORMAT2(SameBits, r.logprobfinal, all.logprob[c.niter - 1]);
        HMMFitOptions plain = options(1, c.niter);
        ASSERT_EQ(HMMFit(&capped.h, set.all(), &plain, nullptr), HMM_OK);
        ExpectSameModel(fitted.h, capped.h);
    }
}

// Refusals come before any work and leave the model as it was.
TEST(HMMFit, RefusesBadInputLeavingTheModel) {
    Model m(2, 3, 41), start(2, 3, 41);
    Sequence good({1, 2, 3, 1}), zero({1, 0, 2}), beyond({3, 4});
    ByteSequence beyond_bytes(beyond);
    HMMSequence empty = good.view(), missing = good.view();
    empty.T = 0;
    missing.O = nullptr;
    struct Case {
        const char *what;
        HMM *phmm;
        std::vector<HMMSequence> seq;
        int status;
    } cases[] = {
        {"symbol 0 in the second", &m.h, {good.view(), zero.view()}, HMM_ERR_SYMBOL},
        {"symbol M + 1", &m.h, {good.view(), beyond.view()}, HMM_ERR_SYMBOL},
        {"symbol M + 1 in bytes", &m.h, {good.view(), beyond_bytes.view()}, HMM_ERR_SYMBOL},
        {"length 0", &m.h, {good.view(), empty}, HMM_ERR_ARG},
        {"no sequences", &m.h, {}, HMM_ERR_ARG},
        {"a missing sequence", &m.h, {good.view(), missing}, HMM_ERR_ARG},
        {"no model", nullptr, {good.view(), good.view()}, HMM_ERR_ARG},
    };
    for (Case &c : cases) {
        HMMFitResult r;
        HMMSequenceSet set{(int)c.seq.size(), c.seq.data(), (int)c.seq.size()};
        EXPECT_EQ(HMMFit(c.phmm, &set, nullptr, &r), c.status) << c.what;
        ExpectSameModel(m.h, start.h);
    }
    HMMFitResult r;
    EXPECT_EQ(HMMFit(&m.h, nullptr, nullptr, &r), HMM_ERR_ARG) << "no set";
}

}  // namespace
