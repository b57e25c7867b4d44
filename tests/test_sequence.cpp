// Observation sequences: the sequence file, and drawing states and symbols
// from a model by cumulative selection.
#include <gtest/gtest.h>

#include <stdio.h>

#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "nrutil.h"
#include "testutil.h"
#include "textscan.h"

namespace {

using fixtures::rest_of;
using fixtures::stream_of;

std::vector<int> symbols(const int *O, int T) { return std::vector<int>(O + 1, O + 1 + T); }

TEST(ReadSequence, ReadsTheHeaderAndSymbolsAsFormattedInputDoes) {
    struct Case {
        const char *text;
        int T;                  // the length read (or the 2 it held before)
        std::vector<int> O;
        const char *rest;       // what the stream still holds
    };
    const Case cases[] = {
        {"T= 3\n1 2 3\n", 3, {1, 2, 3}, "\n"},
        {"T=3\n1 2 3", 3, {1, 2, 3}, ""},
        {"T=  \n\n 3 1\n2\t\t3", 3, {1, 2, 3}, ""},
        {"T= 3\n1\n\n2\n   3\n", 3, {1, 2, 3}, "\n"},
        {"T= +3\r\n\t1\t2\r\n3 ", 3, {1, 2, 3}, " "},
        {"T= 3\n1 2", 3, {1, 2, 0}, ""},
        {"T= 3\n1 two 3", 3, {1, 0, 0}, "two 3"},
        {"T= 3\n1.5 2 3", 3, {1, 0, 0}, ".5 2 3"},
        {"T= 2\n1 2 3\n", 2, {1, 2}, " 3\n"},
        {"T= 4\n-1 0 +7 99\n", 4, {-1, 0, 7, 99}, "\n"},
        {"T= 3\n-2147483648 2147483647 2147483648\n", 3, {INT_MIN, INT_MAX, 0}, "\n"},
        // A numeral too large for an int is consumed up to the character
        // after it and fails; reading goes on.
        {"T= 3\n1 99999999999 3", 3, {1, 0, 3}, ""},
        {"T= 4\n-2147483649 4294967296 00000000000000000002147483647 -0", 4, {0, 0, INT_MAX, 0}, ""},
        {"T= 3\n99999999999999999999x 3", 3, {0, 0, 0}, "x 3"},
        {"T= 3\n1 99999999999999999999 3 4", 3, {1, 0, 3}, " 4"},
        // A sign without a digit after it is consumed and fails, but what
        // follows it may be read; a letter after it stops the reading.
        {"T= 3\n1 - 2 3", 3, {1, 0, 2}, " 3"},
        {"T= 3\n-\n+7 8", 3, {0, 7, 8}, ""},
        {"T= 3\n+\n4 5", 3, {0, 4, 5}, ""},
        {"T= 4\n1 +-5 2", 4, {1, 0, -5, 2}, ""},
        {"T= 3\n++7 8", 3, {0, 7, 8}, ""},
        {"T= 3\n1 +", 3, {1, 0, 0}, ""},
        {"T= 3\n1 -x 2", 3, {1, 0, 0}, "x 2"},
        // Every white-space character separates; the one that ends the last
        // symbol stays unread.
        {"T= 2\n\v\f\r1\r\n 2\t", 2, {1, 2}, "\t"},
        {"T= 0\n", 0, {}, ""},
        // Headers that do not match leave the length as it was.
        {"T = 3\n1 2 3", 2, {0, 0}, "= 3\n1 2 3"},
        {" T= 3\n1 2 3", 2, {0, 0}, "T= 3\n1 2 3"},
        {"\nT= 3\n1 2 3", 2, {0, 0}, "T= 3\n1 2 3"},
        {"t= 3\n1 2 3", 2, {0, 0}, "t= 3\n1 2 3"},
        {"T= x\n1 2", 2, {0, 0}, "x\n1 2"},
        {"T= 99999999999\n5 6", 2, {5, 6}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        FILE *fp = stream_of(c.text);
        int T = 2, *O = nullptr;
        ReadSequence(fp, &T, &O);
        ASSERT_EQ(T, c.T);
        ASSERT_NE(O, nullptr);
        EXPECT_EQ(symbols(O, T), c.O);
        EXPECT_EQ(rest_of(fp), c.rest);
        fclose(fp);
        free_ivector(O, 1, T);
    }
}

// The largest header with a short body ends as soon as the body does; the
// entries that were never read keep their zero fill, and the character that
// stopped the reading is still in the stream.  (Reading for each of the
// 2^31 - 1 entries one by one would take minutes.)
TEST(ReadSequence, AShortBodyUnderTheLargestHeaderEndsTheReading) {
    for (const char *text : {"T= 2147483647\n3 1 2", "T= 2147483647\n3 1 2 end"}) {
        SCOPED_TRACE(text);
        FILE *fp = stream_of(text);
        int T = 0, *O = nullptr;
        ReadSequence(fp, &T, &O);
        ASSERT_EQ(T, INT_MAX);
        EXPECT_EQ(O[1], 3);
        EXPECT_EQ(O[3], 2);
        EXPECT_EQ(O[4], 0);
        EXPECT_EQ(O[INT_MAX], 0);
        EXPECT_EQ(rest_of(fp), std::string(text).find("end") == std::string::npos ? "" : "end");
        fclose(fp);
        free_ivector(O, 1, T);
    }
}

// Long bodies go through the bulk scanner a window at a time; every read
// must come out as the reads done one by one give it, wherever a numeral,
// a sign or a stopping character falls relative to a window or to the
// stream's buffer, and wherever the length ends the reading.
TEST(ReadSequence, LongBodiesReadAsTheReadsOneByOne) {
    struct Mix {
        const char *what;
        int max_digits;       // of a plain numeral
        int odd_per_mille;    // signs, long or overflowing numerals, odd white space
        bool stopper;         // a character no numeral can begin with, near the end
    };
    const Mix mixes[] = {
        {"one digit, one blank", 1, 0, false},
        {"two digits", 2, 0, false},
        {"up to eight digits", 8, 0, false},
        {"odd pieces now and then", 3, 30, false},
        {"odd pieces often", 8, 300, false},
        {"a stopping character", 2, 5, true},
    };
    const std::vector<std::string> odd = {"-",        "+",       "-17",    "+4",       "000000000012",
                                          "123456789", "2147483647", "2147483648", "99999999999999999999",
                                          "\t",       "\r\n",    "\v\f",   std::string(70, ' '),
                                          std::string(130, '7')};
    const std::vector<std::string> stoppers = {"x", ".", std::string(1, '\0'), "\xff", "1.5"};
    std::mt19937 rng(20261222);
    for (const Mix &mix : mixes) {
        SCOPED_TRACE(mix.what);
        for (int trial = 0; trial < 40; trial++) {
            std::string body;
            int numerals = 200 + (int)(rng() % 6000);
            for (int k = 0; k < numerals; k++) {
                if ((int)(rng() % 1000) < mix.odd_per_mille) {
                    body += odd[rng() % odd.size()];
                } else {
                    int digits = 1 + (int)(rng() % mix.max_digits);
                    body += (char)('1' + rng() % 9);
                    for (int d = 1; d < digits; d++) body += (char)('0' + rng() % 10);
                }
                body += rng() % 8 ? " " : rng() % 2 ? "\n" : "  ";
                if (mix.stopper && k == numerals - 20) body += stoppers[rng() % stoppers.size()];
            }
            // Lengths short of the body, at it, and past it.
            long long length = trial % 3 == 0 ? 1 + rng() % numerals : trial % 3 == 1 ? numerals : numerals + 50;
            std::string text = "T= " + std::to_string(length) + "\n" + body;
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", length " << length);

            FILE *fp = stream_of(text);
            int T = 0, *O = nullptr;
            ReadSequence(fp, &T, &O);
            ASSERT_EQ(T, length);
            std::string rest = rest_of(fp);
            fclose(fp);

            fp = stream_of(text);
            int header = 0;
            ASSERT_TRUE(textscan::scan_header(fp, "T=", &header));
            std::vector<int> want(length + 1, 0);
            {
                textscan::StreamReader in(fp);
                for (long long i = 1; i <= length; i++)
                    if (textscan::scan_int_status(in, &want[i]) == textscan::IntScan::stuck) break;
            }
            std::string want_rest = rest_of(fp);
            fclose(fp);

            ASSERT_EQ(symbols(O, T), std::vector<int>(want.begin() + 1, want.end()));
            ASSERT_EQ(rest, want_rest);
            free_ivector(O, 1, T);
        }
    }
}

TEST(ReadSequence, ANegativeLengthIsAnAllocationFailure) {
    for (const char *text : {"T= -5\n1 2 3\n", "T=-1\n"}) {
        SCOPED_TRACE(text);
        auto o = testutil::run_in_child([text] {
            FILE *fp = stream_of(text);
            int T = 0, *O = nullptr;
            ReadSequence(fp, &T, &O);
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Run-time error...\nallocation failure in ivector()\n...now exiting to system...\n");
    }
}

std::string printed(std::vector<int> O) {
    FILE *fp = tmpfile();
    O.insert(O.begin(), -999);  // index 0 is never written
    PrintSequence(fp, (int)O.size() - 1, O.data());
    rewind(fp);
    std::string text = rest_of(fp);
    fclose(fp);
    return text;
}

TEST(PrintSequence, WritesTheHeaderAndEverySymbolWithABlank) {
    EXPECT_EQ(printed({1, 2, 3}), "T= 3\n1 2 3 \n");
    EXPECT_EQ(printed({}), "T= 0\n\n");
    EXPECT_EQ(printed({-4, 0, INT_MAX, INT_MIN}), "T= 4\n-4 0 2147483647 -2147483648 \n");
}

TEST(PrintSequence, ReadsBackUnchanged) {
    std::vector<int> O;
    for (int t = 0; t < 500; t++) O.push_back((t * 7919) % 23 - 5);
    for (size_t length : {size_t{1}, size_t{2}, O.size()}) {
        std::vector<int> part(O.begin(), O.begin() + length);
        FILE *fp = stream_of(printed(part));
        int T = 0, *back = nullptr;
        ReadSequence(fp, &T, &back);
        fclose(fp);
        ASSERT_EQ(T, (int)length);
        EXPECT_EQ(symbols(back, T), part);
        free_ivector(back, 1, T);
    }
}

// A model whose rows the tests set one by one.
class Rows : public testing::Test {
protected:
    static constexpr int N = 3, M = 5;
    void SetUp() override {
        h.N = N;
        h.M = M;
        h.A = dmatrix(1, N, 1, N);
        h.B = dmatrix(1, N, 1, M);
        h.pi = dvector(1, N);
    }
    void TearDown() override { FreeHMM(&h); }

    enum Routine { Initial, Next, Symbol };
    // Puts p into the row that the routine walks (row 2 of A or B) and draws.
    int draw(Routine r, const std::vector<double> &p) {
        double *row = r == Initial ? h.pi : r == Next ? h.A[2] : h.B[2];
        for (size_t k = 0; k < p.size(); k++) row[k + 1] = p[k];
        return r == Initial ? GenInitalState(&h) : r == Next ? GenNextState(&h, 2) : GenSymbol(&h, 2);
    }
    HMM h{};
};

TEST_F(Rows, ARowThatNeverPassesTheDrawFallsBackToTheLastIndex) {
    const double nan = std::nan("");
    struct Case {
        Routine routine;
        std::vector<double> p;
        int always;
    };
    const Case cases[] = {
        {Initial, {0, 0, 0}, N},
        {Next, {0, 0, 0}, N},
        {Symbol, {0, 0, 0, 0, 0}, M},
        {Symbol, {-1, 0.5, 0.25, 0.25, 0}, M},   // never passes: the running sum ends at 0
        {Initial, {nan, 1, 1}, N},               // a NaN fails every later comparison
        {Symbol, {nan, 1, 1, 1, 1}, M},
        {Initial, {0, 1, 0}, 2},                 // zeros are skipped
        {Next, {0, 0, 1}, 3},
        {Symbol, {0, 0, 0, 1, 0}, 4},
    };
    hmmsetseed(5);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        for (int k = 0; k < 300; k++) ASSERT_EQ(draw(c.routine, c.p), c.always);
    }
}

// The rule replayed: the draw a routine will take is read first from the
// same seed, and the outcome for that draw is stated per row.
TEST_F(Rows, EachRoutineTakesOneDrawAndChoosesWhereTheRunningSumPassesIt) {
    const double nan = std::nan("");
    struct Case {
        const char *what;
        Routine routine;
        std::function<std::vector<double>(double)> row;  // may depend on the draw
        std::function<int(double)> expected;
    };
    const Case cases[] = {
        {"ascending row", Initial, [](double) { return std::vector<double>{0.2, 0.3, 0.5}; },
         [](double v) { return v < 0.2 ? 1 : v < 0.5 ? 2 : 3; }},
        {"a sum equal to the draw does not pass it", Initial,
         [](double v) { return std::vector<double>{v, 0.5, 0}; }, [](double) { return 2; }},
        {"equal sums through zeros", Symbol,
         [](double v) { return std::vector<double>{0, v, 0, 0, 0}; }, [](double) { return M; }},
        {"a row summing to less than the draw", Next, [](double) { return std::vector<double>{0.1, 0.1, 0}; },
         [](double v) { return v < 0.1 ? 1 : v < 0.2 ? 2 : 3; }},
        {"a row summing over one", Next, [](double) { return std::vector<double>{0.7, 0.7, 0.7}; },
         [](double v) { return v < 0.7 ? 1 : 2; }},
        {"a NaN after the first entry", Initial, [nan](double) { return std::vector<double>{0.5, nan, 0.5}; },
         [](double v) { return v < 0.5 ? 1 : 3; }},
        {"zeros between entries", Symbol, [](double) { return std::vector<double>{0, 0.3, 0, 0.7, 0}; },
         [](double v) { return v < 0.3 ? 2 : 4; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int seed = 1; seed <= 200; seed++) {
            hmmsetseed(seed);
            double val = hmmgetrand(), next = hmmgetrand();
            std::vector<double> p = c.row(val);
            hmmsetseed(seed);
            ASSERT_EQ(draw(c.routine, p), c.expected(val)) << "seed " << seed << " draw " << val;
            ASSERT_EQ(hmmgetrand(), next) << "more than one draw";
        }
    }
}

// Cumulative selection as stated, used to replay a generated sequence.
int cumulative(const double *p, int K, double val) {
    double accum = 0.0;
    for (int idx = 1; idx <= K; idx++) {
        if (accum + p[idx] > val) return idx;
        accum = accum + p[idx];
    }
    return K;
}

class Generation : public testing::Test {
protected:
    static constexpr int N = 3, M = 4;
    void SetUp() override {
        const double A[N][N] = {{0.1, 0.6, 0.3}, {0.5, 0.2, 0.3}, {0.3, 0.3, 0.4}};
        const double B[N][M] = {{0.7, 0.1, 0.1, 0.1}, {0.1, 0.1, 0.2, 0.6}, {0.25, 0.25, 0.4, 0.1}};
        const double pi[N] = {0.2, 0.5, 0.3};
        h.N = N;
        h.M = M;
        h.A = dmatrix(1, N, 1, N);
        h.B = dmatrix(1, N, 1, M);
        h.pi = dvector(1, N);
        for (int i = 1; i <= N; i++) {
            h.pi[i] = pi[i - 1];
            for (int j = 1; j <= N; j++) h.A[i][j] = A[i - 1][j - 1];
            for (int k = 1; k <= M; k++) h.B[i][k] = B[i - 1][k - 1];
        }
    }
    void TearDown() override { FreeHMM(&h); }

    struct Run {
        std::vector<int> q, O;
        bool operator==(const Run &) const = default;
    };
    Run generate(int seed, int T) {
        std::vector<int> q(T + 2, -7), O(T + 2, -7);  // index T + 1 must stay untouched
        GenSequenceArray(&h, seed, T, O.data(), q.data());
        EXPECT_EQ(q[T + 1], -7);
        EXPECT_EQ(O[T + 1], -7);
        return {std::vector<int>(q.begin() + 1, q.begin() + 1 + T),
                std::vector<int>(O.begin() + 1, O.begin() + 1 + T)};
    }
    HMM h{};
};

TEST_F(Generation, DrawsEachPositionsStateBeforeItsSymbol) {
    for (int seed : {1, 99, -3}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const int T = 80;
        hmmsetseed(seed);
        Run want;
        for (int t = 1; t <= T; t++) {
            const double *row = t == 1 ? h.pi : h.A[want.q.back()];
            want.q.push_back(cumulative(row, N, hmmgetrand()));
            want.O.push_back(cumulative(h.B[want.q.back()], M, hmmgetrand()));
        }
        double after = hmmgetrand();
        hmmsetseed(seed + 1);
        EXPECT_EQ(generate(seed, T), want);
        EXPECT_EQ(hmmgetrand(), after) << "not exactly 2 T draws";
    }
}

TEST_F(Generation, ASmallerLengthGivesThePrefixOfTheLongerRun) {
    Run full = generate(2024, 60);
    EXPECT_EQ(generate(2024, 60), full);
    for (int T : {1, 2, 17, 59}) {
        Run part = generate(2024, T);
        EXPECT_EQ(part.q, std::vector<int>(full.q.begin(), full.q.begin() + T)) << "T=" << T;
        EXPECT_EQ(part.O, std::vector<int>(full.O.begin(), full.O.begin() + T)) << "T=" << T;
    }
}

}  // namespace
