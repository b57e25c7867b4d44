/*
 * Builds models and matrices in chosen memory layouts and compares results with expected ones,
 * mostly bit by bit. A matrix either comes from dmatrix or lives in its own padded store, and a
 * model either owns its arrays through the library or borrows them from three such matrices; the
 * destructors tell the cases apart. The comparisons funnel into one routine that counts differing
 * entries and describes the first. Vectors and rows are indexed from 1, while the nested vectors
 * given as input start at 0.
 */
#include "hmm_fixtures.h"

#include <string.h>

namespace fixtures {

// Entry 0 is padding so that symbols keep their positions 1 to T. A symbol must fit in a byte,
// since the cast would wrap a larger one.
std::vector<unsigned char> as_bytes(const int *O, int T) {
    std::vector<unsigned char> b(T + 1, 0);
    for (int t = 1; t <= T; t++) b[t] = (unsigned char)O[t];
    return b;
}

Matrix::Matrix(int r, int c, double fill, Layout layout) : rows(r), cols(c) {
    if (layout == Layout::kOwnBlocks) {
        m = dmatrix(1, r, 1, c);
    } else {
        // Row r starts r % 3 - 1 doubles into a stretch of c + 3: gaps between
        // rows, and row starts at every offset modulo 3.
        store_.assign((size_t)r * (c + 3) + 8, fill);
        // For c = 2 the stretch is 5 doubles: rows 1, 2 and 3 point at offsets 0, 6 and 9, so
        // their entries 1 and 2 lie at 1-2, 7-8 and 10-11.
        rows_.assign(r + 1, nullptr);
        for (int t = 1; t <= r; t++)
            rows_[t] = store_.data() + (size_t)(t - 1) * (c + 3) + t % 3 - 1;
        m = rows_.data();
    }
    for (int t = 1; t <= rows; t++)
        for (int i = 1; i <= cols; i++) m[t][i] = fill;
}

Matrix::~Matrix() {
    // rows_ stays empty only when dmatrix made the storage; otherwise the vectors release it
    // themselves.
    if (rows_.empty()) free_dmatrix(m, 1, rows, 1, cols);
}

Model::Model(int N, int M, const std::vector<double> &pi, const Rows &A, const Rows &B) {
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

Model::Model(int N, int M, int seed) { InitHMM(&h, N, M, seed); }

Model::Model(int N, int M, Layout layout)
    : A_(new Matrix(N, N, 0.0, layout)), B_(new Matrix(N, M, 0.0, layout)),
      pi_(new Matrix(1, N, 0.0, layout)), layout_(layout) {
    // h only borrows the matrices' pointers, so they must live as long as h. pi is the single row
    // of a 1 by N matrix.
    h = HMM{N, M, A_->m, B_->m, pi_->m[1]};
}

Model::Model(const Model &other) {
    // Without A_ the arrays belong to h, and CopyHMM fills the new h. With it, fresh matrices of
    // the same layout are needed, because copying the pointers would leave both models sharing
    // storage.
    if (!other.A_) {
        CopyHMM(const_cast<HMM *>(&other.h), &h);
        return;
    }
    int N = other.h.N, M = other.h.M;
    layout_ = other.layout_;
    A_.reset(new Matrix(N, N, 0.0, layout_));
    B_.reset(new Matrix(N, M, 0.0, layout_));
    pi_.reset(new Matrix(1, N, 0.0, layout_));
    h = HMM{N, M, A_->m, B_->m, pi_->m[1]};
    for (int i = 1; i <= N; i++) {
        h.pi[i] = other.h.pi[i];
        for (int j = 1; j <= N; j++) h.A[i][j] = other.h.A[i][j];
        for (int k = 1; k <= M; k++) h.B[i][k] = other.h.B[i][k];
    }
}

Model::~Model() {
    // When A_ is set, the matrices free the arrays, and FreeHMM would release them a second time.
    if (!A_) FreeHMM(&h);
}

// Comparing the bits tells 0.0 from -0.0 and lets a NaN match an identical NaN, neither of which
// == does.
uint64_t bits(double x) {
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

::testing::AssertionResult SameBits(const char *ea, const char *eb, double a, double b) {
    if (bits(a) == bits(b)) return ::testing::AssertionSuccess();
    char text[200];
    snprintf(text, sizeof text, "%s = %.17g (0x%016llx) and %s = %.17g (0x%016llx) differ in their bits",
             ea, a, (unsigned long long)bits(a), eb, b, (unsigned long long)bits(b));
    return ::testing::AssertionFailure() << text;
}

namespace {

// Counts the differing entries of got[1..n] against want[1..n] into
// *count, and describes the first of them (entry named by `where` and its
// index) into *first when it is still empty.
void compare(const double *got, const double *want, int n, const char *where, long *count,
             std::string *first) {
    for (int i = 1; i <= n; i++) {
        if (bits(got[i]) == bits(want[i])) continue;
        // *count carries over from earlier calls, so only the first difference of a whole matrix
        // is described, not one per row.
        if (++*count == 1) {
            char text[200];
            snprintf(text, sizeof text, "[%d]: got %.17g (0x%016llx), want %.17g (0x%016llx)", i,
                     got[i], (unsigned long long)bits(got[i]), want[i],
                     (unsigned long long)bits(want[i]));
            *first = std::string(where) + text;
        }
    }
}

::testing::AssertionResult verdict(long count, const std::string &first) {
    if (count == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << count << " entries differ in their bits, the first "
                                         << first;
}

}  // namespace

::testing::AssertionResult SameValues(const double *got, const double *want, int n) {
    long count = 0;
    std::string first;
    compare(got, want, n, "", &count, &first);
    return verdict(count, first);
}

::testing::AssertionResult SameRows(double *const *got, double *const *want, int rows, int cols) {
    long count = 0;
    std::string first;
    for (int t = 1; t <= rows; t++) {
        char where[24];
        snprintf(where, sizeof where, "[%d]", t);
        compare(got[t], want[t], cols, where, &count, &first);
    }
    return verdict(count, first);
}

void ExpectSameRows(double **got, double **want, int rows, int cols, const char *what) {
    EXPECT_TRUE(SameRows(got, want, rows, cols)) << what;
}

// Receives rows t0 to t1 of g, indexed by absolute position, and checks that they follow on from
// the previous call. With L = 4 and 10 rows the blocks must be 1-4, 5-8 and 9-10, the last one cut
// short at the end. A mismatch is recorded but does not stop the collection.
int CollectedGamma::take(void *arg, int t0, int t1, double *const *g) {
    CollectedGamma *c = static_cast<CollectedGamma *>(arg);
    EXPECT_EQ(t0, c->next);
    if (c->L > 0) {
        EXPECT_EQ(t1, t0 + c->L - 1 < c->gamma.rows ? t0 + c->L - 1 : c->gamma.rows);
    }
    for (int t = t0; t <= t1; t++) memcpy(c->gamma.m[t] + 1, g[t] + 1, sizeof(double) * c->gamma.cols);
    c->next = t1 + 1;
    return HMM_OK;
}

void ExpectSameCounts(const HMMCounts &got, const HMMCounts &want) {
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(got.nseq, want.nseq);
    EXPECT_PRED_FORMAT2(SameBits, got.logprob, want.logprob);
    size_t n = HMMCountsSize(want.N, want.M);
    // SameValues compares [1..n].
    EXPECT_TRUE(SameValues(got.block - 1, want.block - 1, (int)n));
}

void ExpectSameModel(const HMM &got, const HMM &want) {
    // The sizes come first because the loops below run to want's sizes and would read past a
    // smaller got.
    ASSERT_EQ(got.N, want.N);
    ASSERT_EQ(got.M, want.M);
    EXPECT_TRUE(SameValues(got.pi, want.pi, want.N)) << "pi";
    EXPECT_TRUE(SameRows(got.A, want.A, want.N, want.N)) << "A";
    EXPECT_TRUE(SameRows(got.B, want.B, want.N, want.M)) << "B";
}

// Compares by value, not bits: 0.0 equals -0.0 and a NaN never matches. The extent is that of
// want, so further rows or columns of got go unchecked.
void ExpectRows(double **got, const Rows &want, const char *what) {
    for (size_t t = 0; t < want.size(); t++)
        for (size_t i = 0; i < want[t].size(); i++)
            EXPECT_EQ(got[t + 1][i + 1], want[t][i]) << what << "[" << t + 1 << "][" << i + 1 << "]";
}

// Rewinding makes the reader start at the first byte. The caller owns the stream and closes it.
FILE *stream_of(const std::string &text) {
    FILE *fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    rewind(fp);
    return fp;
}

std::string rest_of(FILE *fp) {
    std::string text;
    // c is an int so that a byte of 0xff stays distinct from EOF.
    for (int c; (c = getc(fp)) != EOF;) text += (char)c;
    return text;
}

namespace kernel {

double bits_to_double(uint64_t bits) {
    double x;
    memcpy(&x, &bits, sizeof x);
    return x;
}

double draw_entry(std::mt19937_64 &rng, Kind kind, double positive_low) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Both numbers are drawn whatever the kind: p picks the special case and x gives the value.
    // For kZeros, p = 0.35 gives -0.0 and p = 0.5 gives x.
    double p = u(rng), x = u(rng);
    switch (kind) {
    case kPositive: return x + positive_low;
    case kZeros: return p < 0.3 ? 0.0 : p < 0.4 ? -0.0 : x;
    case kNegative: return 2.0 * x - 1.0;
    case kInfinite:
        if (p < 0.02) return bits_to_double(0xfff8000000000000ull);
        if (p < 0.04) return x < 0.5 ? INFINITY : -INFINITY;
        return x;
    case kNan: return p < 0.02 ? bits_to_double(0x7ff8000000000000ull) : x;
    }
    // Reached only by a kind that none of the cases lists.
    return x;
}

}  // namespace kernel

}  // namespace fixtures
