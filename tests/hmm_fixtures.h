// What several test programs build their cases from: owners of the library's
// 1-based models, matrices, vectors and sequences, the bitwise comparisons,
// text streams, and (in fixtures::kernel) the drawn entries of the kernel
// tests.
#ifndef HMM_TESTS_HMM_FIXTURES_H
#define HMM_TESTS_HMM_FIXTURES_H

#include <gtest/gtest.h>

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"

namespace fixtures {

using Rows = std::vector<std::vector<double>>;

const double kNaN = NAN;

// A model file of 2 states and 3 symbols: every transition 0.5; symbol 1
// likelier in state 1, symbol 2 in state 2, symbol 3 alike in both, so that
// a run of 3s has posteriors 0.5 and 0.5.
inline const char *const kEvenModelText =
    "M= 3\nN= 2\nA:\n0.5 0.5\n0.5 0.5\nB:\n0.6 0.2 0.2\n0.2 0.6 0.2\npi:\n0.5 0.5\n";

// How a Matrix lays out its rows: each row a block of its own, as dmatrix
// gives them, or all rows spread over one block with gaps and odd offsets,
// neither contiguous nor aligned, so that a kernel that assumes either
// is caught.
enum class Layout { kOwnBlocks, kScattered };

// A row-pointer matrix [1..rows][1..cols] owned by the test.
struct Matrix {
    int rows, cols;
    double **m;
    Matrix(int r, int c, double fill = 0.0, Layout layout = Layout::kOwnBlocks);
    ~Matrix();
    Matrix(const Matrix &) = delete;
    Matrix &operator=(const Matrix &) = delete;

private:
    std::vector<double> store_;   // the rows, when scattered
    std::vector<double *> rows_;  // their pointers, when scattered
};

// A model owned by the test: literal rows or drawn by InitHMM, in the
// library's own arrays; or zeros with A, B and pi in Matrix rows of a
// chosen layout, filled by the test.  A copy has the same values in the
// same layout.
struct Model {
    HMM h{};
    Model(int N, int M, const std::vector<double> &pi, const Rows &A, const Rows &B);
    Model(int N, int M, int seed);
    Model(int N, int M, Layout layout);
    Model(const Model &other);
    ~Model();
    Model &operator=(const Model &) = delete;

private:
    std::unique_ptr<Matrix> A_, B_, pi_;  // set for a chosen layout
    Layout layout_ = Layout::kOwnBlocks;
};

struct Vector {
    int n;
    double *v;
    explicit Vector(int len, double fill = 0.0) : n(len), v(dvector(1, len)) {
        for (int t = 1; t <= n; t++) v[t] = fill;
    }
    ~Vector() { free_dvector(v, 1, n); }
    Vector(const Vector &) = delete;
    Vector &operator=(const Vector &) = delete;
};

struct Sequence {
    int T;
    int *O;
    explicit Sequence(const std::vector<int> &symbols)
        : T((int)symbols.size()), O(ivector(1, T)) {
        for (int t = 1; t <= T; t++) O[t] = symbols[t - 1];
    }
    Sequence(HMM *phmm, int seed, int length) : T(length), O(ivector(1, length)) {
        int *q = ivector(1, T);
        GenSequenceArray(phmm, seed, T, O, q);
        free_ivector(q, 1, T);
    }
    ~Sequence() { free_ivector(O, 1, T); }
    Sequence(const Sequence &) = delete;
    Sequence &operator=(const Sequence &) = delete;

    // The sequence as the workflow routines take it.
    HMMSequence view() const { return HMMSequence{T, O, nullptr, nullptr}; }
};

// The same symbols held one byte per symbol.
struct ByteSequence {
    std::vector<unsigned char> O8;  // O8[1..T]
    explicit ByteSequence(const Sequence &s) : O8(s.T + 1) {
        for (int t = 1; t <= s.T; t++) O8[t] = (unsigned char)s.O[t];
    }
    HMMSequence view() const {
        return HMMSequence{(int)O8.size() - 1, nullptr, O8.data(), nullptr};
    }
};

// O[1..T] one byte each, at the same indices.
std::vector<unsigned char> as_bytes(const int *O, int T);

// A count record and exact totals of a model's sizes, released with the
// test's scope.
struct Record {
    HMMCounts c{};
    Record(int N, int M) { EXPECT_EQ(HMMCountsAlloc(&c, N, M), HMM_OK); }
    ~Record() { HMMCountsFree(&c); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    size_t size() const { return HMMCountsSize(c.N, c.M); }
};
struct Totals {
    HMMTotals *t = nullptr;
    Totals(int N, int M) { EXPECT_EQ(HMMTotalsAlloc(&t, N, M), HMM_OK); }
    ~Totals() { HMMTotalsFree(t); }
    Totals(const Totals &) = delete;
    Totals &operator=(const Totals &) = delete;
};

// A set over sequences that the test owns, for the routines that take a
// set; it releases nothing.
struct SetOf {
    std::vector<HMMSequence> seq;
    HMMSequenceSet set{};
    SetOf() = default;
    template <typename Range>
    explicit SetOf(const Range &sequences) {
        for (const auto &s : sequences) add(s->view());
    }
    void add(const HMMSequence &s) { seq.push_back(s); }
    const HMMSequenceSet *get() {
        set = HMMSequenceSet{(int)seq.size(), seq.data(), (int)seq.size()};
        return &set;
    }
};

uint64_t bits(double x);

// The bitwise comparisons: NaN payloads and signs, and the sign of zero,
// count.  A failure names the first entry that differs, with its bits,
// and how many differ in all.
//
// For EXPECT_PRED_FORMAT2: a and b hold the same 64 bits.
::testing::AssertionResult SameBits(const char *ea, const char *eb, double a, double b);
// got[1..n] and want[1..n].
::testing::AssertionResult SameValues(const double *got, const double *want, int n);
// got[1..rows][1..cols] and want[1..rows][1..cols].
::testing::AssertionResult SameRows(double *const *got, double *const *want, int rows, int cols);

void ExpectSameRows(double **got, double **want, int rows, int cols, const char *what);

// The same sizes, and pi, A and B the same bits.
void ExpectSameModel(const HMM &got, const HMM &want);

// Gamma rows as HMMStreamPosteriors hands them over (pass take and the
// object), checked to come in consecutive ascending blocks of `block` rows
// (0: of any length).
struct CollectedGamma {
    Matrix gamma;
    int next = 1, L;
    CollectedGamma(int T, int N, int block = 0) : gamma(T, N, NAN), L(block) {}
    static int take(void *arg, int t0, int t1, double *const *g);
};

// The same number of sequences, and every value of the records the same
// bits.
void ExpectSameCounts(const HMMCounts &got, const HMMCounts &want);

// Equality to literal rows, which the worked examples give exactly.
void ExpectRows(double **got, const Rows &want, const char *what);

// A stream positioned at the start of text.
FILE *stream_of(const std::string &text);

// Everything fp still holds.
std::string rest_of(FILE *fp);

namespace kernel {

// Which of two NaNs an operation passes on depends on the operand order
// the compiler picks, which the source does not fix; so each model holds
// NaNs of one bit pattern only: the processor's default NaN (the one that
// 0/0 and inf - inf give) beside infinities, or the positive quiet NaN on
// its own (no infinities, so no NaN of the other sign can arise).
enum Kind { kPositive, kZeros, kNegative, kInfinite, kNan };

double bits_to_double(uint64_t bits);

// One entry of a model of the given kind; a positive entry is uniform on
// [positive_low, positive_low + 1).  Every kind takes two draws from rng.
double draw_entry(std::mt19937_64 &rng, Kind kind, double positive_low = 0.0);

}  // namespace kernel

}  // namespace fixtures

#endif
