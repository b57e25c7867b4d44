// What several test programs build their cases from: owners of the library's
// 1-based models, matrices, vectors and sequences, bitwise comparisons, text
// streams, and (in fixtures::kernel) the scattered matrices and drawn
// entries of the kernel tests.
#ifndef HMM_TESTS_HMM_FIXTURES_H
#define HMM_TESTS_HMM_FIXTURES_H

#include <gtest/gtest.h>

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "hmm.h"
#include "nrutil.h"

namespace fixtures {

using Rows = std::vector<std::vector<double>>;

const double kNaN = NAN;

// A model owned by the test: literal rows, or drawn by InitHMM.
struct Model {
    HMM h{};
    Model(int N, int M, const std::vector<double> &pi, const Rows &A, const Rows &B) {
        h.N = N;
        h.M = M;
        h.pi = dvector(1, N);
        h.A = dmatrix(1, N, 1, N);
        h.B = dmatrix(1, N, 1, M);
        for (int i = 1; i <= N; i++) {
            h.pi[i] = pi[i - 1];
            for (int j = 1; j <= N; j++) h.A[i][j] = A[i - 1][j - 1];
            for (int k = 1; k <= M; k++) h.B[i][k] = B[i - 1][k - 1];
        }
    }
    Model(int N, int M, int seed) { InitHMM(&h, N, M, seed); }
    ~Model() { FreeHMM(&h); }
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;
};

struct Matrix {
    int rows, cols;
    double **m;
    Matrix(int r, int c, double fill = 0.0) : rows(r), cols(c), m(dmatrix(1, r, 1, c)) {
        for (int t = 1; t <= rows; t++)
            for (int i = 1; i <= cols; i++) m[t][i] = fill;
    }
    ~Matrix() { free_dmatrix(m, 1, rows, 1, cols); }
    Matrix(const Matrix &) = delete;
    Matrix &operator=(const Matrix &) = delete;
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
};

uint64_t bits(double x);

// For EXPECT_PRED_FORMAT2: a and b hold the same 64 bits.
::testing::AssertionResult SameBits(const char *ea, const char *eb, double a, double b);

void ExpectSameRows(double **got, double **want, int rows, int cols, const char *what);

void ExpectRows(double **got, const Rows &want, const char *what);

// A stream positioned at the start of text.
FILE *stream_of(const std::string &text);

// Everything fp still holds.
std::string rest_of(FILE *fp);

namespace kernel {

// A row-pointer matrix [1..rows][1..cols] whose rows are spread over one
// block with gaps and odd offsets: not contiguous, not aligned.
class Matrix {
public:
    Matrix(int rows, int cols, double fill = 0.0)
        : store_((size_t)rows * (cols + 3) + 8, fill), rows_(rows + 1) {
        for (int r = 1; r <= rows; r++)
            rows_[r] = store_.data() + (size_t)(r - 1) * (cols + 3) + r % 3 - 1;
    }
    double **get() { return rows_.data(); }
    double *row(int r) { return rows_[r] + 1; }

private:
    std::vector<double> store_;
    std::vector<double *> rows_;
};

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
