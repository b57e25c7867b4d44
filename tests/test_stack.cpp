// Stack use: the programs run under a 64 KiB stack limit, and the passes,
// the posteriors and BaumWelch run on a thread with a 64 KiB stack, using at
// most the 16 KiB that a library routine may take.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "nrutil.h"
#include "testutil.h"

namespace {

using fixtures::Matrix;
using fixtures::Model;
using fixtures::SameBits;
using fixtures::SameRows;
using fixtures::SameValues;
using fixtures::Sequence;

constexpr size_t kThreadStack = 64 * 1024;
constexpr size_t kRoutineBudget = 16 * 1024;

// ---------------------------------------------------------------------------
// The programs under `ulimit -s 64`.

// Runs the program through sh with the stack limit set, or without it.
testutil::Outcome run(const std::string &program, const std::vector<std::string> &args,
                      bool limited) {
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     std::string(limited ? "ulimit -s 64 || exit 99; " : "") +
                                         "exec \"$0\" \"$@\"",
                                     program};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run_program(argv);
}

// A model of `N` states and a sequence drawn from it, as files.
std::vector<std::string> drawn_model_files(const testutil::TempDir &dir, int N, int M, int T) {
    Model model(N, M, 3);
    Sequence s(&model.h, 4, T);
    std::string model_path = dir.path() + "/model.hmm", seq_path = dir.path() + "/seq.txt";
    FILE *fp = fopen(model_path.c_str(), "w");
    PrintHMM(fp, &model.h);
    fclose(fp);
    fp = fopen(seq_path.c_str(), "w");
    PrintSequence(fp, s.T, s.O);
    fclose(fp);
    return {"-I", model_path, seq_path};
}

TEST(StackLimit, ProgramsRunUnder64KiBWithTheSameOutput) {
    testutil::TempDir dir;
    std::string ex = testutil::examples_dir();
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"example model", {"-I", ex + "/model.hmm", ex + "/sample.seq"}},
        {"random model", {"-v", "-S", "7", "-N", "3", "-M", "3", ex + "/sample.seq"}},
        {"130 states", drawn_model_files(dir, 130, 5, 150)},
    };
    for (const std::string &program : {testutil::trainpost(), testutil::evalpost()})
        for (const auto &c : cases) {
            SCOPED_TRACE(program + ", " + c.name);
            testutil::Outcome limited = run(program, c.args, true), free = run(program, c.args, false);
            ASSERT_EQ(limited.status, 0) << limited.err;
            EXPECT_EQ(limited.out, free.out);
            EXPECT_EQ(limited.err, free.err);
        }
}

// ---------------------------------------------------------------------------
// The library routines on a thread with a 64 KiB stack.

// A thread stack of kThreadStack bytes above a guard page, painted with a
// pattern so that the depth the thread reached can be read off afterwards.
class PaintedStack {
public:
    PaintedStack() {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        base_ = (unsigned char *)mmap(nullptr, page_ + kThreadStack, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) base_ = nullptr;
        if (base_) mprotect(base_, page_, PROT_NONE);  // an overflow faults
    }
    ~PaintedStack() {
        if (base_) munmap(base_, page_ + kThreadStack);
    }
    bool ok() const { return base_ != nullptr; }

    // Runs body on a thread of this stack; returns the bytes of the stack
    // that the thread touched, its start-up and thread record included.
    size_t run(const std::function<void()> &body) {
        unsigned char *stack = base_ + page_;
        memset(stack, kPaint, kThreadStack);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack, kThreadStack);
        pthread_t thread;
        std::function<void()> copy = body;
        if (pthread_create(&thread, &attr, trampoline, &copy) != 0) return SIZE_MAX;
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        size_t untouched = 0;
        while (untouched < kThreadStack && stack[untouched] == kPaint) untouched++;
        return kThreadStack - untouched;
    }

private:
    static constexpr unsigned char kPaint = 0xa5;
    static void *trampoline(void *body) {
        (*(std::function<void()> *)body)();
        return nullptr;
    }
    size_t page_ = 0;
    unsigned char *base_ = nullptr;
};

// The arrays of one expectation step and a fit.
struct Arrays {
    Matrix alpha, beta, gamma;
    std::vector<double> scale;
    double ***xi;
    double logprob = 0.0, prob = 0.0, bsum = 0.0, init = 0.0, final = 0.0;
    int niter = 0;
    Arrays(int T, int N) : alpha(T, N), beta(T, N), gamma(T, N), scale(T + 1), xi(AllocXi(T, N)) {}
    ~Arrays() { FreeXi(xi, (int)scale.size() - 1, alpha.cols); }
};

struct Routine {
    const char *name;
    std::function<void(HMM *, Sequence &, Arrays &)> call;
};

// Each routine after the ones it needs; BaumWelch last, as it changes the
// model, and on the first half of the sequence, which converges in fewer
// iterations (its stack does not depend on the length).
const Routine kRoutines[] = {
    {"Forward", [](HMM *m, Sequence &s, Arrays &r) { Forward(m, s.T, s.O, r.alpha.m, &r.prob); }},
    {"Backward", [](HMM *m, Sequence &s, Arrays &r) { Backward(m, s.T, s.O, r.beta.m, &r.bsum); }},
    {"ForwardWithScale",
     [](HMM *m, Sequence &s, Arrays &r) {
         ForwardWithScale(m, s.T, s.O, r.alpha.m, r.scale.data(), &r.logprob);
     }},
    {"BackwardWithScale",
     [](HMM *m, Sequence &s, Arrays &r) { BackwardWithScale(m, s.T, s.O, r.beta.m, r.scale.data()); }},
    {"ComputeGamma",
     [](HMM *m, Sequence &s, Arrays &r) { ComputeGamma(m, s.T, r.alpha.m, r.beta.m, r.gamma.m); }},
    {"ComputeXi",
     [](HMM *m, Sequence &s, Arrays &r) { ComputeXi(m, s.T, s.O, r.alpha.m, r.beta.m, r.xi); }},
    {"BaumWelch",
     [](HMM *m, Sequence &s, Arrays &r) {
         BaumWelch(m, s.T / 2, s.O, r.alpha.m, r.beta.m, r.gamma.m, &r.niter, &r.init, &r.final);
     }},
};

void expect_same_run(Arrays &got, Arrays &want, int T, int N) {
    EXPECT_TRUE(SameRows(got.alpha.m, want.alpha.m, T, N)) << "alpha";
    EXPECT_TRUE(SameRows(got.beta.m, want.beta.m, T, N)) << "beta";
    EXPECT_TRUE(SameRows(got.gamma.m, want.gamma.m, T, N)) << "gamma";
    EXPECT_TRUE(SameValues(got.scale.data(), want.scale.data(), T)) << "scale";
    for (int t = 1; t < T; t++) EXPECT_TRUE(SameRows(got.xi[t], want.xi[t], N, N)) << "xi " << t;
    for (double Arrays::*v : {&Arrays::logprob, &Arrays::prob, &Arrays::bsum, &Arrays::init, &Arrays::final})
        EXPECT_PRED_FORMAT2(SameBits, got.*v, want.*v);
    EXPECT_EQ(got.niter, want.niter);
}

// Each routine on the small thread gives the bits it gives on the main
// thread, and the thread goes no deeper than its start-up and the budget.
// N = 45 and N = 130 take the backward pass past its stack copy of A.
TEST(StackLimit, RoutinesRunOnA64KiBThreadWithinTheBudget) {
    PaintedStack stack;
    ASSERT_TRUE(stack.ok());
    size_t start_up = stack.run([] {});
    ASSERT_LT(start_up, kThreadStack / 2);
    for (int N : {2, 8, 45, 130}) {
        const int M = 4, T = 300;
        Model on_main(N, M, 11), on_thread(N, M, 11), source(N, M, 12);
        Sequence s(&source.h, 13, T);
        Arrays want(T, N), got(T, N);
        for (const Routine &r : kRoutines) {
            SCOPED_TRACE(std::string(r.name) + ", N = " + std::to_string(N));
            r.call(&on_main.h, s, want);
            size_t depth = stack.run([&] { r.call(&on_thread.h, s, got); });
            ASSERT_NE(depth, SIZE_MAX) << "no thread";
#ifndef __SANITIZE_ADDRESS__  // its redzones and bookkeeping deepen every frame
            EXPECT_LE(depth - start_up, kRoutineBudget);
#endif
        }
        expect_same_run(got, want, T, N);
        EXPECT_TRUE(SameRows(on_thread.h.A, on_main.h.A, N, N)) << "fitted A";
    }
}

}  // namespace
