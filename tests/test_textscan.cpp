// The model reader's "%lf" against the C library's own: for every input the
// same conversion or failure, the same double to the bit, the same number
// of characters consumed and the same end-of-file state.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "floatscan.h"
#include "hmm.h"
#include "hmm_fixtures.h"
#include "textscan.h"

namespace {

struct Scan {
    bool converted;
    uint64_t bits;  // of the double stored, or of the untouched target
    long consumed;
    bool at_end;
    bool operator==(const Scan &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Scan &s) {
    double x;
    memcpy(&x, &s.bits, sizeof x);
    return os << (s.converted ? "converted " : "failed ") << x << " (0x" << std::hex << s.bits << std::dec
              << "), consumed " << s.consumed << (s.at_end ? ", at end" : "");
}

const double kUntouched = -12345.6789;

// A memory stream over text: its buffer holds the whole text, as a file's
// holds its first block.
FILE *memory_stream(const std::string &text) {
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    EXPECT_NE(fp, nullptr);
    return fp;
}

Scan finish(FILE *fp, bool converted, double x) {
    Scan s{converted, 0, ftell(fp), feof(fp) != 0};
    memcpy(&s.bits, &x, sizeof x);
    fclose(fp);
    return s;
}

Scan by_fscanf(const std::string &text) {
    FILE *fp = memory_stream(text);
    double x = kUntouched;
    bool converted = fscanf(fp, "%lf", &x) == 1;
    return finish(fp, converted, x);
}

Scan by_reader(const std::string &text) {
    FILE *fp = memory_stream(text);
    double x = kUntouched;
    bool converted;
    {
        textscan::StreamReader in(fp);
        converted = floatscan::scan_double(in, &x);
    }
    return finish(fp, converted, x);
}

void expect_as_fscanf(const std::string &text) {
    // Alone (the numeral may run to the end of the stream) and followed by
    // characters that end it in different ways.
    for (const char *after : {"", " ", "x", "\n7", ".", "e", "p+", "(1)", "0"}) {
        std::string whole = text + after;
        ASSERT_EQ(by_reader(whole), by_fscanf(whole)) << '"' << whole << '"';
    }
}

TEST(ScanDouble, PrefixesAndFormsAsTheCLibraryReadsThem) {
    const char *const cases[] = {
        // Plain forms, signs, points and exponents.
        "0", "-0", "+0", "1", "00012", "12.5", ".5", "5.", "-.5", "+5.e3", "1e5", "1E+05", "1e-5", "1.5e3",
        "  \t\n\v\f\r 0.25", "0.900000", "123456789012345678", "9007199254740993", "1e22", "1e23",
        "4.9406564584124654e-324", "2.2250738585072011e-308", "1.7976931348623157e308", "1.7976931348623159e308",
        "1e400", "-1e400", "1e-400", "0e999999999999", "1e99999999999999999999",
        // Prefixes that are not numbers, or only in part.
        "", " ", "-", "+", "--1", "+-5", "-x", ".", "-.", ".e", "+.e5", "e5", "1e", "1e+", "1e+x", "1e+-5", "1..2",
        "1e5e", "1e5.5", "1e+5e-3",
        // Hexadecimal.
        "0x", "0X", "-0x", "0xg", "0x.", "-0x.", "0x.p1", "0x.8", "0x.g", "0xp1", "0x1p", "0x1p+", "0x1P+3",
        "0X1p-1", "0x1.8p1", "0x1.8.1", "0xAp0", "0XaP-1", "0x1e", "0x1e+5", "0xe", "0x1pe", "0x1pa", "0x1p1f",
        "00x1", "-0x1p3", "0x1.fffffffffffff8p1023", "0x1p-1075", "0x0.0000000000001p-1022",
        // Words.
        "nan", "NaN", "-nan", "+NAN", "nan(12)", "nan()", "na", "nax", "n", "-n", "-nx", "inf", "-inf", "+Inf",
        "infx", "infi", "infin", "infinx", "infinit", "infinity", "INFINITY", "-InFiNiTy", "infinityx", "in", "inx",
        "i", "-i", "-in",
        // Other characters where a numeral would begin.
        "x", "(", "\x80", "\xff",
    };
    for (const char *text : cases) expect_as_fscanf(text);

    // Digit strings longer than any buffer of the scanner, whose last
    // digits decide the rounding: the halfway point between 1 and the next
    // double, and just above and below it.
    const std::string half = "1.00000000000000011102230246251565404236316680908203125";
    for (const std::string &text :
         {half, half + "1", half.substr(0, half.size() - 1) + "4", half + std::string(5000, '0') + "1",
          std::string(3000, '0') + "7", "0." + std::string(4000, '9'), "-" + std::string(400, '1') + "e-300"})
        expect_as_fscanf(text);
}

// A text from the pieces of the numeral grammar and its neighbours.
std::string random_numeral(std::mt19937_64 &rng) {
    auto pick = [&rng](const std::string &set) { return set[rng() % set.size()]; };
    auto digits = [&rng](const std::string &set, int most) {
        std::string d;
        int n = (int)(rng() % (most + 1));
        for (int k = 0; k < n; k++) d += set[rng() % set.size()];
        return d;
    };
    std::string t;
    if (rng() % 4 == 0) t += digits(" \t\n", 3);
    if (rng() % 3 == 0) t += pick("+-");
    if (rng() % 20 == 0) t += pick("+-.");
    switch (rng() % 10) {
    case 0: {  // a word or part of one
        static const char *const words[] = {"nan", "inf", "infinity", "nan(0x7)"};
        std::string w = words[rng() % 4];
        w = w.substr(0, 1 + rng() % w.size());
        for (char &c : w)
            if (rng() % 2) c = (char)toupper(c);
        t += w;
        break;
    }
    case 1:
    case 2: {  // hexadecimal
        t += "0";
        t += pick("xX");
        t += digits("0123456789abcdefABCDEF", 16);
        if (rng() % 2) {
            t += '.';
            t += digits("0123456789abcdef", 14);
        }
        if (rng() % 2) t += std::string(1, pick("pP")) + (rng() % 2 ? std::string(1, pick("+-")) : "") +
                            digits("0123456789", 4);
        break;
    }
    case 3:  // characters in any order
        t += digits("0123456789.eE+-xXpPnNaAiIfF", 8);
        break;
    default: {  // decimal, usually short enough to be exact
        int most = rng() % 8 == 0 ? 40 : 19;
        t += digits("0123456789", most);
        if (rng() % 2) {
            t += '.';
            t += digits("0123456789", most);
        }
        if (rng() % 2) {
            t += pick("eE");
            if (rng() % 2) t += pick("+-");
            t += rng() % 10 == 0 ? digits("0123456789", 12) : std::to_string(rng() % 40);
        }
    }
    }
    return t;
}

// Decimal and hexadecimal renderings of doubles drawn over every exponent,
// their neighbours, and the points halfway between them.
std::string random_boundary(std::mt19937_64 &rng) {
    uint64_t bits = rng() & ~(1ULL << 63);
    double x;
    memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) x = DBL_MAX;
    char text[1200];
    switch (rng() % 7) {
    case 0:
        snprintf(text, sizeof text, "%.17g", x);
        break;
    case 1:
        snprintf(text, sizeof text, "%.*g", 1 + (int)(rng() % 16), x);
        break;
    case 2:
        snprintf(text, sizeof text, "%a", nextafter(x, rng() % 2 ? INFINITY : 0.0));
        break;
    case 3:
    case 4: {
        // The midpoint (long double holds it): its exact decimal value, or
        // rounded to 17 to 19 digits, a hair off the tie.
        long double mid = ((long double)x + (long double)nextafter(x, INFINITY)) / 2;
        snprintf(text, sizeof text, "%.*Lg", rng() % 2 ? 1100 : 17 + (int)(rng() % 3), mid);
        break;
    }
    case 5:  // up to 19 digits times any power of ten a double can reach
        snprintf(text, sizeof text, "%llue%d", (unsigned long long)(rng() >> (rng() % 64)),
                 (int)(rng() % 700) - 360);
        break;
    default:
        snprintf(text, sizeof text, "%.*e", (int)(rng() % 25), x);
    }
    return text;
}

// HMM_SCAN_CASES and HMM_SCAN_SEED set the number of random cases and the
// seed for a longer run by hand.
long long from_environment(const char *name, long long otherwise) {
    const char *value = getenv(name);
    return value ? atoll(value) : otherwise;
}

TEST(ScanDouble, RandomAndBoundaryTextsAsTheCLibraryReadsThem) {
    std::mt19937_64 rng(from_environment("HMM_SCAN_SEED", 0x5ca11ed));
    const char *const ends[] = {"", " ", "x", "e", ".", "+", "\n1"};
    const long long cases = from_environment("HMM_SCAN_CASES", 100000);
    for (long long k = 0; k < cases; k++) {
        std::string text = (k % 3 == 2 ? random_boundary(rng) : random_numeral(rng)) + ends[rng() % 7];
        if (text.empty()) continue;
        Scan want = by_fscanf(text);
        ASSERT_EQ(by_reader(text), want) << '"' << text << "\" (case " << k << ")";
    }
}

// Many values in one file stream, read one after another: numerals fall
// across the stream's buffer, and each read starts where the last one left
// the stream.
TEST(ScanDouble, ValueAfterValueInAFileAsTheCLibraryReadsThem) {
    std::mt19937_64 rng(77);
    for (int trial = 0; trial < 30; trial++) {
        std::string text;
        while (text.size() < 20000) text += (rng() % 4 ? random_boundary(rng) : random_numeral(rng)) + " ";
        FILE *theirs = fixtures::stream_of(text), *ours = fixtures::stream_of(text);
        for (int k = 0;; k++) {
            double a = kUntouched, b = kUntouched;
            int got = fscanf(theirs, "%lf", &a);
            bool converted;
            {
                textscan::StreamReader in(ours);
                converted = floatscan::scan_double(in, &b);
            }
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", value " << k);
            ASSERT_EQ(converted, got == 1);
            ASSERT_EQ(memcmp(&a, &b, sizeof a), 0) << a << " and " << b;
            ASSERT_EQ(ftell(ours), ftell(theirs));
            ASSERT_EQ(feof(ours) != 0, feof(theirs) != 0);
            if (got == EOF) break;
            if (got == 0) {  // past a character that stops both alike
                getc(theirs);
                getc(ours);
            }
        }
        fclose(theirs);
        fclose(ours);
    }
}

// The model reader as the formatted reads of the file format give it, one
// "%lf" after another, each failure leaving its entry at zero.
HMM read_by_fscanf(const std::string &text) {
    HMM h{};
    FILE *fp = fixtures::stream_of(text);
    if (fscanf(fp, "M= %d\n", &h.M) != 1 || fscanf(fp, "N= %d\n", &h.N) != 1) abort();
    h.A = dmatrix(1, h.N, 1, h.N);
    h.B = dmatrix(1, h.N, 1, h.M);
    h.pi = dvector(1, h.N);
    (void)!fscanf(fp, "A:\n");
    for (int i = 1; i <= h.N; i++) {
        for (int j = 1; j <= h.N; j++) (void)!fscanf(fp, "%lf", &h.A[i][j]);
        (void)!fscanf(fp, "\n");
    }
    (void)!fscanf(fp, "B:\n");
    for (int j = 1; j <= h.N; j++) {
        for (int k = 1; k <= h.M; k++) (void)!fscanf(fp, "%lf", &h.B[j][k]);
        (void)!fscanf(fp, "\n");
    }
    (void)!fscanf(fp, "pi:\n");
    for (int i = 1; i <= h.N; i++) (void)!fscanf(fp, "%lf", &h.pi[i]);
    fclose(fp);
    return h;
}

TEST(ReadHMM, ValuesOfEveryFormAsTheFormattedReadsGiveThem) {
    std::mt19937_64 rng(4242);
    for (int trial = 0; trial < 60; trial++) {
        const int N = 1 + (int)(rng() % 9), M = 1 + (int)(rng() % 9);
        std::string text = "M= " + std::to_string(M) + "\nN= " + std::to_string(N) + "\nA:\n";
        // Mostly values that read, now and then one that stops the reading.
        auto value = [&rng]() {
            std::string v = rng() % 3 ? random_boundary(rng) : random_numeral(rng);
            return v.empty() ? std::string("0") : v;
        };
        for (int k = 0; k < N * N; k++) text += value() + (k % N == N - 1 ? "\n" : " ");
        text += "B:\n";
        for (int k = 0; k < N * M; k++) text += value() + (k % M == M - 1 ? "\n" : " ");
        text += "pi:\n";
        for (int k = 0; k < N; k++) text += value() + " ";
        SCOPED_TRACE(text);

        HMM want = read_by_fscanf(text), got{};
        FILE *fp = fixtures::stream_of(text);
        ReadHMM(fp, &got);
        fclose(fp);
        ASSERT_EQ(got.N, want.N);
        ASSERT_EQ(got.M, want.M);
        fixtures::ExpectSameRows(got.A, want.A, N, N, "A");
        fixtures::ExpectSameRows(got.B, want.B, N, M, "B");
        double *got_pi[2] = {nullptr, got.pi}, *want_pi[2] = {nullptr, want.pi};
        fixtures::ExpectSameRows(got_pi, want_pi, 1, N, "pi");
        FreeHMM(&got);
        FreeHMM(&want);
    }
}

}  // namespace
