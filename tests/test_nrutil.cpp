// Offset-indexed vectors, matrices and views, and the fatal report that ends
// every failed allocation.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>

#include <climits>
#include <functional>
#include <string>

#include "nrutil.h"
#include "testutil.h"

namespace {

std::string fatal_report(const std::string &message) {
    return "Run-time error...\n" + message + "\n...now exiting to system...\n";
}

// The element at the lowest index must be the first element of a block of
// its own that holds the whole range: malloc_usable_size only accepts the
// address the allocator handed out.
template <typename T>
void expect_block_starts_at(const T *first, long count) {
    // The usable size may exceed the request through rounding, so this is a lower bound.
    EXPECT_GE(malloc_usable_size(const_cast<T *>(first)), count * sizeof(T));
}

// Both ends are inclusive, so the count is high - low + 1, and high = low - 1 is empty.
struct Range {
    int low, high;
};

TEST(OffsetVector, EveryIndexOfTheRangeIsZeroFilledAndDistinct) {
    // One element, a range across zero, one from zero, one wholly above it and one wholly below
    // it.
    for (Range r : {Range{1, 1}, Range{-2, 2}, Range{0, 4}, Range{5, 9}, Range{-7, -3}}) {
        SCOPED_TRACE(testing::Message() << "range " << r.low << ".." << r.high);
        long count = r.high - r.low + 1;
        double *d = dvector(r.low, r.high);
        int *iv = ivector(r.low, r.high);
        float *f = vector(r.low, r.high);
        // The returned pointer is shifted so that the lowest index lands on the block's start: for
        // 5..9, &d[5] must be the allocator's own address, with room for 5 elements.
        expect_block_starts_at(&d[r.low], count);
        expect_block_starts_at(&iv[r.low], count);
        expect_block_starts_at(&f[r.low], count);
        // Zero is checked before each write, so an element overlapping an earlier one would
        // already show that one's value. The second loop reads back only after all writes, which
        // catches later writes landing on earlier elements. The fractions .5 and .25 are exact in
        // binary, so equality is safe to test.
        for (int i = r.low; i <= r.high; i++) {
            EXPECT_EQ(d[i], 0.0);
            EXPECT_EQ(iv[i], 0);
            EXPECT_EQ(f[i], 0.0f);
            d[i] = i + 0.5;
            iv[i] = 3 * i;
            f[i] = i - 0.25f;
        }
        for (int i = r.low; i <= r.high; i++) {
            EXPECT_EQ(d[i], i + 0.5);
            EXPECT_EQ(iv[i], 3 * i);
            EXPECT_EQ(f[i], i - 0.25f);
        }
        // The bounds passed here must match the allocation, since the shifted pointer alone does
        // not tell where the block begins.
        free_dvector(d, r.low, r.high);
        free_ivector(iv, r.low, r.high);
        free_vector(f, r.low, r.high);
    }
}

TEST(OffsetMatrix, EveryRowIsAZeroFilledBlockOfItsOwn) {
    struct Bounds {
        int nrl, nrh, ncl, nch;
    };
    for (Bounds b : {Bounds{1, 3, 1, 2}, Bounds{-1, 1, 3, 5}, Bounds{0, 0, -4, 0}, Bounds{2, 5, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << "rows " << b.nrl << ".." << b.nrh << " columns "
                                        << b.ncl << ".." << b.nch);
        long rows = b.nrh - b.nrl + 1, cols = b.nch - b.ncl + 1;
        double **d = dmatrix(b.nrl, b.nrh, b.ncl, b.nch);
        int **im = imatrix(b.nrl, b.nrh, b.ncl, b.nch);
        float **f = matrix(b.nrl, b.nrh, b.ncl, b.nch);
        // The array of row pointers is a block too, shifted by the lowest row; each row is then a
        // separate block shifted by the lowest column.
        expect_block_starts_at(&d[b.nrl], rows);
        expect_block_starts_at(&im[b.nrl], rows);
        expect_block_starts_at(&f[b.nrl], rows);
        for (int i = b.nrl; i <= b.nrh; i++) {
            expect_block_starts_at(&d[i][b.ncl], cols);
            expect_block_starts_at(&im[i][b.ncl], cols);
            expect_block_starts_at(&f[i][b.ncl], cols);
            for (int j = b.ncl; j <= b.nch; j++) {
                EXPECT_EQ(d[i][j], 0.0);
                EXPECT_EQ(im[i][j], 0);
                EXPECT_EQ(f[i][j], 0.0f);
                // Columns span far fewer than 100 values, so every cell gets its own number: row
                // -1, column 3 holds -97 and row 0, column 3 holds 3.
                d[i][j] = 100 * i + j;
                im[i][j] = 100 * i + j;
                f[i][j] = 100.0f * i + j;
            }
        }
        for (int i = b.nrl; i <= b.nrh; i++)
            for (int j = b.ncl; j <= b.nch; j++) {
                EXPECT_EQ(d[i][j], 100 * i + j);
                EXPECT_EQ(im[i][j], 100 * i + j);
                EXPECT_EQ(f[i][j], 100.0f * i + j);
            }
        free_dmatrix(d, b.nrl, b.nrh, b.ncl, b.nch);
        free_imatrix(im, b.nrl, b.nrh, b.ncl, b.nch);
        free_matrix(f, b.nrl, b.nrh, b.ncl, b.nch);
    }
}

// Gives each test a fresh matrix whose values name their own position, so a[2][3] is 23 and a
// misplaced element is recognisable.
class FloatMatrix : public testing::Test {
protected:
    // a[i][j] = 10 i + j for rows 1..3 and columns 1..4.
    void SetUp() override {
        a = matrix(1, 3, 1, 4);
        for (int i = 1; i <= 3; i++)
            for (int j = 1; j <= 4; j++) a[i][j] = 10.0f * i + j;
    }
    void TearDown() override { free_matrix(a, 1, 3, 1, 4); }
    float **a = nullptr;
};

TEST_F(FloatMatrix, SubmatrixRenumbersAndWritesThrough) {
    struct Case {
        int oldrl, oldrh, oldcl, oldch, newrl, newcl;
    };
    for (Case c : {Case{2, 3, 2, 4, 1, 1}, Case{1, 2, 3, 4, -1, 0}, Case{1, 3, 1, 4, 5, 7}}) {
        SCOPED_TRACE(testing::Message() << "rows " << c.oldrl << ".." << c.oldrh << " from column "
                                        << c.oldcl << " as " << c.newrl << "," << c.newcl);
        float **view = submatrix(a, c.oldrl, c.oldrh, c.oldcl, c.oldch, c.newrl, c.newcl);
        // The view keeps the size of the old range. Rows 1..2 and columns 3..4 renumbered from -1,
        // 0 end at row -1 + 2 - 1 = 0 and column 0 + 4 - 3 = 1.
        int newrh = c.newrl + c.oldrh - c.oldrl, newch = c.newcl + c.oldch - c.oldcl;
        // Addresses are compared rather than values, which proves that the view shares storage
        // with the matrix. In the second case view[-1][0] must be a[1][3] itself.
        for (int i = c.newrl; i <= newrh; i++)
            for (int j = c.newcl; j <= newch; j++)
                EXPECT_EQ(&view[i][j], &a[c.oldrl + i - c.newrl][c.oldcl + j - c.newcl]);
        view[newrh][newch] = -1.0f;
        EXPECT_EQ(a[c.oldrh][c.oldch], -1.0f);
        // Puts the original value back, because the next case and the final sweep rely on the 10 i
        // + j pattern.
        a[c.oldrh][c.oldch] = 10.0f * c.oldrh + c.oldch;
        free_submatrix(view, c.newrl, newrh, c.newcl, newch);
    }
    // View element 1,1 is a[2][2] = 22, and 2,3 is a[3][4] = 34.
    float **view = submatrix(a, 2, 3, 2, 4, 1, 1);
    EXPECT_EQ(view[1][1], 22.0f);
    EXPECT_EQ(view[2][3], 34.0f);
    view[1][1] = 0.5f;
    free_submatrix(view, 1, 2, 1, 3);
    // Read after the view is freed: the matrix must outlive its views, and only the element
    // written through the view may differ.
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 4; j++)
            EXPECT_EQ(a[i][j], i == 2 && j == 2 ? 0.5f : 10.0f * i + j) << i << "," << j;
}

TEST(ConvertMatrix, ReadsAFlatArrayRowAfterRowAndWritesThrough) {
    float flat[6] = {0, 1, 2, 3, 4, 5};
    for (Range rows : {Range{1, 2}, Range{0, 1}, Range{-3, -2}}) {
        for (Range cols : {Range{1, 3}, Range{-1, 1}}) {
            SCOPED_TRACE(testing::Message() << "rows " << rows.low << " columns " << cols.low);
            float **m = convert_matrix(flat, rows.low, rows.high, cols.low, cols.high);
            // The flat array is two rows of three, so row r, column c is flat[3 * r + c] whatever
            // the numbering; the second row starts at flat[3].
            for (int r = 0; r < 2; r++)
                for (int c = 0; c < 3; c++) EXPECT_EQ(&m[rows.low + r][cols.low + c], &flat[3 * r + c]);
            // Second row, middle column: 3 * 1 + 1 = 4. The element is restored below for the next
            // numbering.
            m[rows.high][cols.low + 1] = 40.0f;
            EXPECT_EQ(flat[4], 40.0f);
            flat[4] = 4.0f;
            free_convert_matrix(m, rows.low, rows.high, cols.low, cols.high);
        }
    }
    float **m = convert_matrix(flat, 1, 2, 1, 3);
    EXPECT_EQ(m[1][1], 0.0f);
    EXPECT_EQ(m[1][3], 2.0f);
    EXPECT_EQ(m[2][1], 3.0f);
    free_convert_matrix(m, 1, 2, 1, 3);
    // The array is a local, so freeing the converted matrix must release only the row pointers and
    // leave the elements readable.
    EXPECT_EQ(flat[5], 5.0f);
}

TEST(EmptyRange, GivesAUsableEmptyArray) {
    // In a child: a refusal would end the whole test program.
    auto o = testutil::run_in_child([] {
        float pool[1] = {0};
        free_dvector(dvector(1, 0), 1, 0);
        free_ivector(ivector(5, 4), 5, 4);
        free_vector(vector(0, -1), 0, -1);
        // An empty range at the very top of int, where the lowest index has no successor.
        free_ivector(ivector(INT_MAX, INT_MAX - 1), INT_MAX, INT_MAX - 1);
        free_dmatrix(dmatrix(1, 0, 1, 3), 1, 0, 1, 3);
        // Rows exist here but hold no columns, so each row is itself an empty array.
        free_dmatrix(dmatrix(1, 2, 1, 0), 1, 2, 1, 0);
        free_dmatrix(dmatrix(1, 0, 1, -7), 1, 0, 1, -7);  // no row asks for the columns
        free_imatrix(imatrix(3, 2, 3, 2), 3, 2, 3, 2);
        free_matrix(matrix(1, 3, 2, 1), 1, 3, 2, 1);
        float **rows = matrix(1, 1, 1, 1);
        // A view of no rows still needs its own release, separate from that of the matrix it was
        // taken from.
        free_submatrix(submatrix(rows, 1, 0, 1, 1, 1, 1), 1, 0, 1, 1);
        free_matrix(rows, 1, 1, 1, 1);
        free_convert_matrix(convert_matrix(pool, 1, 0, 1, 1), 1, 0, 1, 1);
        free_convert_matrix(convert_matrix(pool, 1, 2, 1, 0), 1, 2, 1, 0);
    });
    // Status 0 with silent standard error shows that none of the calls above ended in the fatal
    // report.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
}

TEST(Nrerror, WritesThreeLinesToStandardErrorAndExitsWithStatusOne) {
    auto o = testutil::run_in_child([] {
        printf("before");  // still buffered: the exit must flush it
        nrerror("something went wrong");
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "before");
    EXPECT_EQ(o.err, fatal_report("something went wrong"));
}

// One call that must fail: a label for the trace, the call itself, and the message expected
// between the fixed first and last lines of the report.
struct Refusal {
    const char *what;
    std::function<void()> allocate;
    const char *message;
};

// The call runs in a child because a refusal exits the process. The exact comparison of standard
// error also pins which allocator, and which of its steps, gave the message.
void expect_refused(const Refusal &r) {
    SCOPED_TRACE(r.what);
    auto o = testutil::run_in_child(r.allocate);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, fatal_report(r.message));
}

// Counts below zero, including int bounds whose count wraps to a small
// positive number when formed in int.
TEST(Allocation, ANegativeCountIsAnAllocationFailure) {
    // Both are made in the parent and captured by the cases below, so they must stay alive until
    // the loop has run.
    float pool[4] = {0};
    float **rows = matrix(1, 2, 1, 2);
    // The smallest refused count is -1, as in ivector(3, 1); one higher would be an empty range.
    // For INT_MAX, INT_MIN the true count is -4294967294, which wraps to 2 in int, so the count
    // has to be formed in a wider type. In the matrix messages, 1 stands for the row pointers and
    // 2 for a row.
    const Refusal cases[] = {
        {"dvector(1, -5)", [] { dvector(1, -5); }, "allocation failure in dvector()"},
        {"dvector(INT_MAX, INT_MIN)", [] { dvector(INT_MAX, INT_MIN); }, "allocation failure in dvector()"},
        {"ivector(3, 1)", [] { ivector(3, 1); }, "allocation failure in ivector()"},
        {"ivector(INT_MAX, INT_MIN)", [] { ivector(INT_MAX, INT_MIN); }, "allocation failure in ivector()"},
        {"vector(0, -2)", [] { vector(0, -2); }, "allocation failure in vector()"},
        {"dmatrix rows", [] { dmatrix(1, -1, 1, 2); }, "allocation failure 1 in dmatrix()"},
        {"dmatrix wrapped rows", [] { dmatrix(INT_MAX, INT_MIN, 1, 1); }, "allocation failure 1 in dmatrix()"},
        {"dmatrix columns", [] { dmatrix(1, 2, 1, -1); }, "allocation failure 2 in dmatrix()"},
        {"dmatrix wrapped columns", [] { dmatrix(1, 1, INT_MAX, INT_MIN); }, "allocation failure 2 in dmatrix()"},
        {"imatrix rows", [] { imatrix(0, -2, 0, 0); }, "allocation failure 1 in imatrix()"},
        {"imatrix columns", [] { imatrix(0, 0, 0, -2); }, "allocation failure 2 in imatrix()"},
        {"matrix rows", [] { matrix(5, 3, 1, 1); }, "allocation failure 1 in matrix()"},
        {"matrix columns", [] { matrix(1, 1, 5, 3); }, "allocation failure 2 in matrix()"},
        {"submatrix", [rows] { submatrix(rows, 2, 0, 1, 2, 1, 1); }, "allocation failure in submatrix()"},
        {"convert_matrix", [&pool] { convert_matrix(pool, 3, 1, 1, 2); }, "allocation failure in convert_matrix()"},
    };
    for (const Refusal &r : cases) expect_refused(r);
    free_matrix(rows, 1, 2, 1, 2);
}

// Counts that fit the arithmetic but not the memory the child may have.
TEST(Allocation, ABlockTheAllocatorCannotGiveIsAnAllocationFailure) {
    // Wraps a call so that the limit is set only when the wrapper runs, inside the child; the test
    // program keeps its own address space. With 256 MiB of address space the allocator cannot
    // promise memory it does not have, so huge requests fail at once instead of depending on the
    // machine.
    auto limited = [](std::function<void()> allocate) {
        return [allocate] {
            struct rlimit limit = {256L << 20, 256L << 20};
            setrlimit(RLIMIT_AS, &limit);
            allocate();
        };
    };
    // Every request is several GiB. The full int range has 2^32 elements, a count that would wrap
    // to 0 in int and pass for an empty array. In the "dmatrix row" case two row pointers fit
    // easily, so the failure must come from the row itself, message 2; with 2^31 rows the pointer
    // array already fails, message 1.
    const Refusal cases[] = {
        {"ivector of 2^32 elements", limited([] { ivector(INT_MIN, INT_MAX); }), "allocation failure in ivector()"},
        {"dvector of 2^31 elements", limited([] { dvector(0, INT_MAX - 1); }), "allocation failure in dvector()"},
        {"vector of 2^31 elements", limited([] { vector(1, INT_MAX); }), "allocation failure in vector()"},
        {"dmatrix row pointers", limited([] { dmatrix(0, INT_MAX, 1, 1); }), "allocation failure 1 in dmatrix()"},
        {"dmatrix row", limited([] { dmatrix(1, 2, 0, INT_MAX); }), "allocation failure 2 in dmatrix()"},
        {"imatrix row", limited([] { imatrix(1, 1, INT_MIN, INT_MAX); }), "allocation failure 2 in imatrix()"},
    };
    for (const Refusal &r : cases) expect_refused(r);
}

}  // namespace
