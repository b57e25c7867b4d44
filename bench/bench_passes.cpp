// The scaled forward and backward passes, per instruction-set path, beside
// the straightforward forms (the tests' oracle, operation for operation the
// passes as they were before vectorisation) at the same sizes in the same
// run.  Argument isa: -1 the straightforward form, 0 generic, 1 AVX2,
// 2 AVX-512.  Argument rows: how alpha and beta are laid out, 0 every row a
// block of its own (as dmatrix gives them), 1 one aligned block (as the
// programs allocate them).  Counters: terms/s counts the N*N inner-sum
// terms per position; flop/s counts every multiplication, addition and
// division.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "estep.h"
#include "hmm.h"
#include "simd.h"
#include "reference_hmm.h"

namespace {

// A random model with stochastic rows, a sequence drawn uniformly, and
// the arrays of the passes; rows of A and B are separate blocks, rows of
// alpha and beta too unless they share one block.
struct Problem {
    int T, N, M = 8;
    std::vector<std::vector<double>> a_rows, b_rows, alpha_rows, beta_rows;
    std::vector<double> alpha_block, beta_block;
    std::vector<double *> A, B, alpha, beta;
    std::vector<double> pi, scale;
    std::vector<int> O;
    HMM hmm;

    static void make(std::vector<std::vector<double>> &rows, std::vector<double *> &ptr, int n,
                     int m) {
        rows.assign(n, std::vector<double>(m));
        ptr.assign(n + 1, nullptr);
        for (int r = 0; r < n; r++) ptr[r + 1] = rows[r].data() - 1;
    }
    // Row r at block + (r - 1) * m, the first row 64-byte aligned.
    static void make_block(std::vector<double> &block, std::vector<double *> &ptr, int n, int m) {
        block.assign((size_t)n * m + 8, 0.0);
        double *first = block.data() + (-(uintptr_t)block.data() / 8 & 7);
        ptr.assign(n + 1, nullptr);
        for (int r = 0; r < n; r++) ptr[r + 1] = first + (size_t)r * m - 1;
    }
    Problem(int T_, int N_, bool one_block)
        : T(T_), N(N_), pi(N_ + 1), scale(T_ + 1), O(T_ + 1) {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(0.1, 1.0);
        make(a_rows, A, N, N);
        make(b_rows, B, N, M);
        if (one_block) {
            make_block(alpha_block, alpha, T, N);
            make_block(beta_block, beta, T, N);
        } else {
            make(alpha_rows, alpha, T, N);
            make(beta_rows, beta, T, N);
        }
        for (auto *rows : {&a_rows, &b_rows}) {
            for (auto &row : *rows) {
                double sum = 0.0;
                for (double &x : row) sum += x = u(rng);
                for (double &x : row) x /= sum;
            }
        }
        double sum = 0.0;
        for (int i = 1; i <= N; i++) sum += pi[i] = u(rng);
        for (int i = 1; i <= N; i++) pi[i] /= sum;
        std::uniform_int_distribution<int> symbol(1, M);
        for (int t = 1; t <= T; t++) O[t] = symbol(rng);
        hmm = HMM{N, M, A.data(), B.data(), pi.data()};
    }
};

// Selects the path of argument 2; false if this processor lacks it.
bool select_path(benchmark::State &state) {
    int isa = (int)state.range(2);
    if (isa >= 0 && simd::use_isa((simd::Isa)isa) != isa) {
        state.SkipWithError("instruction set not available here");
        return false;
    }
    return true;
}

void count(benchmark::State &state, const Problem &p, double per_term, double per_state) {
    double terms = (double)(p.T - 1) * p.N * p.N;
    state.counters["terms/s"] =
        benchmark::Counter(terms * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["flop/s"] = benchmark::Counter(
        (terms * per_term + per_state * (p.T - 1) * p.N) * state.iterations(),
        benchmark::Counter::kIsRate);
}

void BM_ForwardWithScale(benchmark::State &state) {
    Problem p((int)state.range(0), (int)state.range(1), state.range(3) != 0);
    if (!select_path(state)) return;
    double prob;
    for (auto _ : state) {
        if (state.range(2) < 0)
            reference::ForwardWithScale(&p.hmm, p.T, p.O.data(), p.alpha.data(), p.scale.data(),
                                        &prob);
        else
            ForwardWithScale(&p.hmm, p.T, p.O.data(), p.alpha.data(), p.scale.data(), &prob);
        benchmark::DoNotOptimize(prob);
    }
    count(state, p, 2.0, 3.0);  // per term a product and a sum; per state the
                               // emission product, the scale sum, the division
}

void BM_BackwardWithScale(benchmark::State &state) {
    Problem p((int)state.range(0), (int)state.range(1), state.range(3) != 0);
    if (!select_path(state)) return;
    double prob;
    reference::ForwardWithScale(&p.hmm, p.T, p.O.data(), p.alpha.data(), p.scale.data(), &prob);
    for (auto _ : state) {
        if (state.range(2) < 0)
            reference::BackwardWithScale(&p.hmm, p.T, p.O.data(), p.beta.data(), p.scale.data());
        else
            BackwardWithScale(&p.hmm, p.T, p.O.data(), p.beta.data(), p.scale.data());
        benchmark::ClobberMemory();
    }
    count(state, p, 3.0, 1.0);  // per term two products and a sum; per state
                               // the division
}

void sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"T", "N", "isa", "rows"});
    const int shapes[][2] = {{100000, 2}, {1000000, 4}, {200000, 8}, {100000, 16}, {20000, 64}, {5000, 128}};
    for (auto &s : shapes)
        for (int isa = -1; isa <= 2; isa++)
            for (int rows : {0, 1}) b->Args({s[0], s[1], isa, rows});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ForwardWithScale)->Apply(sizes);
BENCHMARK(BM_BackwardWithScale)->Apply(sizes);

}  // namespace

// The passes as the posterior program runs them: alpha whole in one block,
// formed 256 positions a call; then, from the last block down, beta of the
// block in a block of 257 rows (its last row the boundary from the block
// above) and gamma of the block from its rows of alpha and beta.  stage 0
// times the forward calls, 1 the backward calls, 2 ComputeGamma of each
// block.
constexpr int kProgramBlock = 256;

struct ProgramBlocks {
    Problem p;
    std::vector<double> beta_values, gamma_values;
    std::vector<double *> beta_rows, gamma_rows;

    ProgramBlocks(int T, int N) : p(T, N, true) {
        Problem::make_block(beta_values, beta_rows, kProgramBlock + 1, N);
        Problem::make_block(gamma_values, gamma_rows, kProgramBlock, N);
    }
    int blocks() const { return (p.T + kProgramBlock - 1) / kProgramBlock; }
    int first(int b) const { return b * kProgramBlock + 1; }
    int last(int b) const { return first(b) + kProgramBlock - 1 < p.T ? first(b) + kProgramBlock - 1 : p.T; }
    // beta[t] of block b for t = first..last+1.
    double **beta(int b) { return beta_rows.data() - (first(b) - 1); }

    // The gamma block, written after the passes, lends them its room.
    double *spare() {
        bool fits = (size_t)kProgramBlock * p.N >= estep::spare_doubles(p.N);
        return fits ? gamma_rows[1] + 1 : nullptr;
    }
    double forward() {
        double log_sum = 0.0;
        for (int b = 0; b < blocks(); b++)
            estep::forward_rows(&p.hmm, p.O.data(), p.alpha.data(), p.scale.data(),
                                b == 0 ? 0 : first(b) - 1, last(b), &log_sum, spare());
        return log_sum;
    }
    void backward(int b) {
        int s = first(b), e = last(b);
        if (e == p.T) {
            estep::backward_rows(&p.hmm, p.T, p.O.data(), beta(b), p.scale.data(), s, p.T + 1,
                                 spare());
        } else {
            memcpy(beta_rows[kProgramBlock + 1] + 1, beta_rows[1] + 1, sizeof(double) * p.N);
            estep::backward_rows(&p.hmm, p.T, p.O.data(), beta(b), p.scale.data(), s, e + 1,
                                 spare());
        }
    }
    void gamma(int b) {
        int s = first(b), n = last(b) - s + 1;
        ComputeGamma(&p.hmm, n, p.alpha.data() + (s - 1), beta(b) + (s - 1), gamma_rows.data());
    }
};

void BM_ProgramBlocks(benchmark::State &state) {
    ProgramBlocks k((int)state.range(0), (int)state.range(1));
    if (!select_path(state)) return;
    int stage = (int)state.range(3);
    double log_sum = k.forward();
    k.backward(k.blocks() - 1);  // gamma reads the last block's beta throughout
    for (auto _ : state) {
        if (stage == 0) {
            log_sum = k.forward();
        } else if (stage == 1) {
            for (int b = k.blocks() - 1; b >= 0; b--) k.backward(b);
        } else {
            for (int b = k.blocks() - 1; b >= 0; b--) k.gamma(b);
        }
        benchmark::DoNotOptimize(log_sum);
        benchmark::ClobberMemory();
    }
    state.counters["s/position"] = benchmark::Counter(
        k.p.T, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void program_sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"T", "N", "isa", "stage"});
    for (int N : {16, 32, 64})
        for (int stage = 0; stage <= 2; stage++)
            for (int isa = 1; isa <= 2; isa++) b->Args({20000, N, isa, stage});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ProgramBlocks)->Apply(program_sizes);
