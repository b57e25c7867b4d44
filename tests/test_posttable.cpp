// The posterior table formatter against the C library's printf, field by
// field, as a whole table and a piece at a time, and the table's write
// failure.
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nrutil.h"
#include "postrun.h"
#include "posttable.h"
#include "simd.h"
#include "table.h"
#include "testutil.h"

namespace {

std::string printf_field(const char *format, double value) {
    char text[400];
    int n = snprintf(text, sizeof text, format, value);
    return std::string(text, n);
}

std::string formatted_posterior(double value) {
    char text[HMM_TABLE_FIELD_MAX];
    return std::string(text, FormatPosteriorField(text, value) - text);
}

std::string formatted_position(int t) {
    char text[HMM_TABLE_FIELD_MAX];
    return std::string(text, FormatPositionField(text, t) - text);
}

double from_bits(uint64_t bits) { return std::bit_cast<double>(bits); }

// Checks every value and its negation, and stops after a few mismatches so
// that a broken formatter reports readable failures.
class PosteriorFieldTest : public ::testing::Test {
protected:
    void check(double value) {
        for (double v : {value, -value}) {
            std::string expected = printf_field("%12.8f", v);
            std::string got = formatted_posterior(v);
            if (got != expected && ++mismatches_ <= 10)
                ADD_FAILURE() << "value " << printf_field("%a", v) << ": printf gives \"" << expected
                              << "\", the formatter \"" << got << "\"";
        }
    }
    void check_with_neighbours(double value) {
        check(value);
        check(nextafter(value, INFINITY));
        check(nextafter(value, -INFINITY));
    }
    std::mt19937_64 rng_{20261222};
    int mismatches_ = 0;
};

TEST_F(PosteriorFieldTest, RandomProbabilities) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 1000000; k++) check(unit(rng_));
    // Every bit pattern in [0, 1], so that small exponents are as common as large.
    uint64_t one = std::bit_cast<uint64_t>(1.0);
    for (int k = 0; k < 1000000; k++) check(from_bits(rng_() % (one + 1)));
}

// With v = k/512 and k odd, v * 10^8 ends in exactly one half: the ties of
// the eighth decimal, at which rounding goes to the even digit.  k/2^20 lands
// on sixteenths of the last digit, next to the ties.
TEST_F(PosteriorFieldTest, TiesAndNearTies) {
    for (int k = 0; k <= 4 * 512; k++) check_with_neighbours(k / 512.0);
    for (int k = 0; k <= (1 << 20); k++) check(k / 1048576.0);
    for (double whole : {1.0, 7.0, 12345.0, 99999999.0, 2147483647.0, 4294967295.0})
        for (int k = 1; k < 512; k += 2) check_with_neighbours(whole + k / 512.0);
    // The double nearest to each decimal midpoint, just above or below it.
    std::uniform_int_distribution<int> digits(0, 99999999);
    for (int k = 0; k < 200000; k++) check_with_neighbours((digits(rng_) + 0.5) / 1e8);
}

TEST_F(PosteriorFieldTest, BoundariesOfTheDigits) {
    for (double v : {0.0, 1e-8, 0.5e-8, 0.49999999e-8, 0.99999999, 0.999999995, 0.9999999949999999,
                     1.0, 9.999999995, 10.0, 99.999999995, 1e8, 4294967295.999999995})
        check_with_neighbours(v);
    for (int p = -1074; p < 64; p++) check_with_neighbours(ldexp(1.0, p));
}

TEST_F(PosteriorFieldTest, TinySubnormalHugeAndSpecial) {
    for (double v : {DBL_MIN, DBL_TRUE_MIN, 1e-300, 1e-9, 4.9e-9, 5.1e-9, 1e20, 1e300, DBL_MAX,
                     4294967296.0, 4294967295.5, 9007199254740993.0, 1.5e16})
        check_with_neighbours(v);
    for (int k = 0; k < 10000; k++) check(from_bits(rng_() & ((uint64_t(1) << 52) - 1)));
    for (int k = 0; k < 200000; k++) check(from_bits(rng_()));  // every exponent, NaNs among them
    for (double v : {(double)INFINITY, (double)NAN, -(double)NAN, from_bits(0x7ff0000000000001),
                     from_bits(0xfff8000000000123)})
        check(v);
    EXPECT_EQ(formatted_posterior(-NAN), "        -nan");
    EXPECT_EQ(formatted_posterior(-0.0), " -0.00000000");
    EXPECT_EQ(formatted_posterior(-4e-9), " -0.00000000");
}

TEST(PositionField, MatchesPrintfAtEveryWidth) {
    for (int t : {0, 1, 9, 10, 99999, 100000, 123456, 1000000, INT_MAX, -1, -9999, -10000, INT_MIN}) {
        char expected[32];
        snprintf(expected, sizeof expected, "%5d", t);
        EXPECT_EQ(formatted_position(t), expected) << t;
    }
}

// Rows of storage held contiguously, addressed [1..T][1..N] like the
// working arrays: storage[0] is not used, so that row t starts at
// storage[(t - 1) * N + 1] and its pointer stays inside the vector.
struct Table {
    int T, N;
    std::vector<double> storage;
    std::vector<double *> rows;
    Table(int T_, int N_) : T(T_), N(N_), storage((size_t)T_ * N_ + 1), rows(T_ + 1) {
        for (int t = 1; t <= T; t++) rows[t] = storage.data() + (size_t)(t - 1) * N;
    }
    std::string printed() const {
        std::string text;
        char field[400];
        for (int t = 1; t <= T; t++) {
            text.append(field, snprintf(field, sizeof field, "%5d", t));
            for (int i = 1; i <= N; i++)
                text.append(field, snprintf(field, sizeof field, "%12.8f", rows[t][i]));
            text += '\n';
        }
        return text;
    }
    // Entries uniform in [0, 1), but special(k) at every k-th entry when
    // every is not 0.
    template <class Special>
    void fill(std::mt19937_64 &rng, size_t every, Special special) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (size_t k = 0; k < storage.size(); k++)
            storage[k] = every && k % every == 0 ? special(k) : unit(rng);
    }
    void fill(std::mt19937_64 &rng) {
        fill(rng, 0, [](size_t) { return 0.0; });
    }
    std::string written() const { return written_in_pieces(1, std::max(T, 1)); }
    // Rows first..T written in pieces of `piece` rows.
    std::string written_in_pieces(int first, int piece) const {
        char *text = nullptr;
        size_t length = 0;
        FILE *fp = open_memstream(&text, &length);
        for (int t0 = first; t0 <= T; t0 += piece)
            EXPECT_EQ(HMMWriteTableRows(fp, t0, std::min(T, t0 + piece - 1), N, rows.data()), HMM_OK);
        fclose(fp);
        std::string result(text, length);
        free(text);
        return result;
    }
    // Rows first..T formatted into a buffer of `size` bytes at a time; the
    // bytes after the buffer must stay untouched.
    std::string formatted(int first, size_t size) const {
        const size_t guard = 256;
        std::vector<char> buffer(size + guard, '#');
        std::string result;
        for (long long t = first; t <= T;) {
            long long before = t;
            size_t n = HMMFormatTableRows(buffer.data(), size, &t, T, N, rows.data());
            EXPECT_GT(t, before);
            if (t == before) break;
            EXPECT_LE(n, size);
            result.append(buffer.data(), n);
        }
        EXPECT_EQ(std::string(buffer.data() + size, guard), std::string(guard, '#'));
        return result;
    }
    std::string printed_from(int first) const {
        std::string all = printed();
        size_t at = 0;
        for (int t = 1; t < first; t++) at = all.find('\n', at) + 1;
        return all.substr(at);
    }
};

// Several blocks' worth of lines, and lines longer than one block (wide
// fields of huge values) so that blocks end inside lines and inside rows.
TEST(PosteriorTable, SameBytesAsPrintfAcrossBlocks) {
    std::mt19937_64 rng(7);
    Table narrow(40000, 3);
    narrow.fill(rng);
    narrow.storage[5] = NAN;
    narrow.storage[7] = -1e-12;
    EXPECT_EQ(narrow.written(), narrow.printed());

    Table wide(3, 5000);
    wide.fill(rng, 7, [](size_t k) { return DBL_MAX / (1 + k); });
    EXPECT_EQ(wide.written(), wide.printed());

    Table empty_rows(4, 0);
    EXPECT_EQ(empty_rows.written(), empty_rows.printed());
}

// Empty when the texts agree, else the first line where they differ: a
// whole table in a failure message is unreadable (and slow to diff).
std::string first_difference(const std::string &got, const std::string &expected) {
    if (got == expected) return "";
    size_t at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), expected.size()),
                              expected.begin()).first - got.begin();
    size_t line = expected.rfind('\n', at == 0 ? 0 : at - 1);
    line = line == std::string::npos || at == 0 ? 0 : line + 1;
    return "at byte " + std::to_string(at) + ": got \"" + got.substr(line, 120) + "\", printf \"" +
           expected.substr(line, 120) + "\"";
}

// The table writer formats four or eight fields at a time where the
// processor allows; every path must give printf's bytes.
template <class Check>
void on_every_path(Check check) {
    simd::for_each_supported_isa([&](simd::Isa isa) {
        SCOPED_TRACE(simd::isa_name(isa));
        check();
    });
}

// Hard values laid out as rows of every width from 1 to 9, 12, 15 and 16
// (each mix of groups of eight and four and a last shorter group), in order
// (so that most groups are all common-case) and shuffled (so that groups mix
// the common case with values that need the exact path).
TEST(TableOnEveryPath, HardValuesSameBytesAsPrintf) {
    std::mt19937_64 rng(11);
    std::vector<double> values;
    auto with_neighbours = [&](double v) {
        for (double w : {v, nextafter(v, INFINITY), nextafter(v, -INFINITY)}) {
            values.push_back(w);
            values.push_back(-w);
        }
    };
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 100000; k++) values.push_back(unit(rng));
    uint64_t one = std::bit_cast<uint64_t>(1.0);
    for (int k = 0; k < 100000; k++) values.push_back(from_bits(rng() % (one + 1)));
    for (int k = 0; k <= 8 * 512; k++) with_neighbours(k / 512.0);
    std::uniform_int_distribution<int> digits(0, 99999999);
    for (int k = 0; k < 20000; k++) with_neighbours((digits(rng) + 0.5) / 1e8);
    for (int k = 0; k < 8; k++) {
        with_neighbours(k + 0.999999995);
        with_neighbours(k + 0.9999999949999999);
        with_neighbours(k + 1.0);
    }
    // Rounded products at the ends of each group of four decimals, where
    // the vector paths split them.
    for (int m = 0; m < 10000; m++)
        for (int k : {0, 7})
            for (int r : {0, 9999}) values.push_back((k * 1e8 + m * 1e4 + r) / 1e8);
    for (int p = -1074; p < 40; p++) with_neighbours(ldexp(1.0, p));
    for (double v : {DBL_MIN, DBL_TRUE_MIN, 1e-300, 4.9e-9, 5.1e-9, 1e20, DBL_MAX, 4294967296.0,
                     (double)INFINITY, (double)NAN, from_bits(0x7ff0000000000001)})
        with_neighbours(v);
    for (int k = 0; k < 20000; k++) values.push_back(from_bits(rng()));

    std::vector<double> shuffled = values;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const std::vector<double> *source : {&values, &shuffled})
        for (int N : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16}) {
            Table table((int)(source->size() / N), N);
            std::copy(source->begin(), source->begin() + (size_t)table.T * N, table.storage.begin() + 1);
            std::string expected = table.printed();
            on_every_path([&] { ASSERT_EQ(first_difference(table.written(), expected), "") << "N = " << N; });
        }
}

// A table written a piece of rows at a time, or formatted into a caller's
// buffer as small as one row's worst case, is the whole table's bytes; the
// position column widens inside and between pieces.
TEST(TableOnEveryPath, PiecesGiveTheBytesOfTheWhole) {
    std::mt19937_64 rng(5);
    Table narrow(100010, 3);
    narrow.fill(rng);
    narrow.storage[11] = NAN;
    Table wide(4, 701);
    wide.fill(rng, 3, [](size_t) { return -DBL_MAX; });
    std::string narrow_from_1 = narrow.printed(), narrow_from_99990 = narrow.printed_from(99990);
    std::string wide_expected = wide.printed();
    on_every_path([&] {
        for (int first : {1, 99990}) {
            const std::string &expected = first == 1 ? narrow_from_1 : narrow_from_99990;
            for (int piece : {1, 7, 4096}) EXPECT_EQ(narrow.written_in_pieces(first, piece), expected) << piece;
            for (size_t size : {HMMTableRowBytes(3), HMMTableRowBytes(3) + 100, (size_t)1 << 16})
                EXPECT_EQ(narrow.formatted(first, size), expected) << size;
        }
        EXPECT_EQ(wide.formatted(1, HMMTableRowBytes(701)), wide_expected);
        EXPECT_EQ(wide.written_in_pieces(2, 1), wide.printed_from(2));
    });
    long long t = 1;
    EXPECT_EQ(HMMFormatTableRows(nullptr, 0, &t, 4, 700, wide.rows.data()), 0u);
    EXPECT_EQ(t, 1);
}

// The position column counted up across the widths: 99999 to 100000 and
// 999999 to 1000000 widen the line; blocks end inside lines.
TEST(TableOnEveryPath, PositionsWidenPastFiveDigits) {
    Table positions_only(1000001, 0);
    Table with_fields(100003, 3);
    for (size_t k = 0; k < with_fields.storage.size(); k++) with_fields.storage[k] = k / 7e5;
    std::string positions_expected = positions_only.printed(), fields_expected = with_fields.printed();
    on_every_path([&] {
        EXPECT_EQ(first_difference(positions_only.written(), positions_expected), "");
        EXPECT_EQ(first_difference(with_fields.written(), fields_expected), "");
    });
}

TEST(PosteriorTable, WriteFailureIsReported) {
    Table table(100000, 2);
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    errno = 0;
    EXPECT_EQ(HMMWriteTableRows(full, 1, table.T, table.N, table.rows.data()), HMM_ERR_IO);
    EXPECT_EQ(errno, ENOSPC);
    fclose(full);

    testutil::Outcome outcome = testutil::run_in_child([&] {
        if (!freopen("/dev/full", "w", stdout)) exit(2);
        SetVoice(&kClassicVoice);
        PostRun run;
        run.T = table.T;
        run.hmm.N = table.N;
        run.gamma = table.rows.data();
        PrintPosteriorTable(&run);
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Error: cannot write the posterior table: No space left on device\n");
}

// The working arrays are zero-filled, one contiguous aligned block addressed
// [1..T][1..N], each separate from the others, and ReleaseRun takes them back.
TEST(WorkArrays, ContiguousZeroFilledAligned) {
    for (int N : {1, 3, 8, 16}) {
        PostRun run;
        run.T = 1000;
        run.O = ivector(1, run.T);
        InitHMM(&run.hmm, N, 2, 1);
        AllocWorkArrays(&run);
        for (double **m : {run.alpha, run.beta, run.gamma}) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(&m[1][1]) % 64, 0u) << N;
            for (int t = 1; t <= run.T; t++) {
                ASSERT_EQ(&m[t][1], &m[1][1] + (size_t)(t - 1) * N);
                for (int i = 1; i <= N; i++) ASSERT_EQ(m[t][i], 0.0);
            }
        }
        for (int t = 1; t <= run.T; t++)
            for (int i = 1; i <= N; i++) run.alpha[t][i] = run.beta[t][i] = t + i;
        for (int t = 1; t <= run.T; t++)
            for (int i = 1; i <= N; i++) ASSERT_EQ(run.gamma[t][i], 0.0);
        ReleaseRun(&run);
    }
}

}  // namespace
