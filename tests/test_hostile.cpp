// Hostile input for both programs: broken, binary, oversized and absurd files
// and arguments.  Each must end in a clear refusal with status 1 (a message
// on standard error, nothing but the usage text on standard output) or, where
// the input is merely odd, in a complete run with a table of T lines; never
// in a crash, a hang or a read outside an array (the sanitizer build runs the
// same table).
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "nrutil.h"
#include "testutil.h"

using testutil::Outcome;
using testutil::TempDir;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator zero-fills a block of many gigabytes by touching
// every page, where the C library's maps it untouched or refuses it.  A cap
// of 8 GiB per block (the programs run as children and inherit it) keeps a
// 16 GiB request a quick allocation failure, as it is without the sanitizer.
const bool kBlocksCapped = [] {
    const char *options = getenv("ASAN_OPTIONS");
    std::string capped = std::string(options ? options : "") + ":max_allocation_size_mb=8192";
    return setenv("ASAN_OPTIONS", capped.c_str(), 1) == 0;
}();
#endif

enum class Out { Empty, Usage, Table };

struct Hostile {
    std::string what;
    std::vector<std::string> args;  // after the program name
    int status;
    Out out;
    std::string err_has;  // a piece of standard error
    int table_lines = 0;  // for Out::Table
};

size_t count_lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Runs every case under both programs and checks status, standard output
// and a piece of standard error.
void expect_outcomes(const std::vector<Hostile> &cases) {
    for (const std::string &program : {testutil::evalpost(), testutil::trainpost()}) {
        for (const Hostile &c : cases) {
            SCOPED_TRACE(program + ": " + c.what);
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            Outcome o = testutil::run_program(argv);
            EXPECT_EQ(o.status, c.status) << o.err.substr(0, 2000);
            switch (c.out) {
            case Out::Empty:
                EXPECT_EQ(o.out, "");
                break;
            case Out::Usage:
                EXPECT_EQ(o.out.rfind("Usage error. \n", 0), 0u) << o.out.substr(0, 200);
                EXPECT_EQ(count_lines(o.out), 10u);
                break;
            case Out::Table:
                EXPECT_EQ(count_lines(o.out), (size_t)c.table_lines);
                break;
            }
            EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err.substr(0, 2000);
        }
    }
}

std::string model_2x2(const std::string &a_row1, const std::string &b_row1, const std::string &pi) {
    return "M= 2\nN= 2\nA:\n" + a_row1 + "\n0.5 0.5\nB:\n" + b_row1 + "\n0.5 0.5\npi:\n" + pi + "\n";
}

const std::string kGoodModel = model_2x2("0.9 0.1", "0.7 0.3", "0.5 0.5");
const std::string kGoodSequence = "T= 4\n1 2 2 1\n";

// Every byte value once, starting like an object file.
std::string binary_bytes() {
    std::string bytes = "\x7f" "ELF\x02\x01\x01";
    for (int b = 0; b < 256; b++) bytes.push_back((char)b);
    return bytes;
}

TEST(Hostile, SequenceFiles) {
    TempDir dir;
    const std::string model = dir.write("model.hmm", kGoodModel);
    const std::string subdir = dir.path() + "/a-directory";
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    std::string million = "T= 1000000\n";
    for (int t = 0; t < 1000000; t++) million += t % 3 ? "1 " : "2 ";
    million += "\n";

    auto seq = [&](const std::string &name, const std::string &content) {
        return std::vector<std::string>{"-I", model, dir.write(name, content)};
    };
    const std::vector<Hostile> cases = {
        {"empty file", seq("empty.seq", ""), 1, Out::Empty, "Error: " + dir.path() + "/empty.seq"},
        // fopen succeeds on a directory; the first read fails with EISDIR,
        // so the header cannot be read.
        {"a directory", {"-I", model, subdir}, 1, Out::Empty, "Error: " + subdir},
        {"binary bytes", seq("binary.seq", binary_bytes()), 1, Out::Empty, "Error: "},
        {"binary after a header", seq("binbody.seq", "T= 3\n" + binary_bytes()), 1, Out::Empty, "position 1"},
        {"NUL in the header", seq("nulhead.seq", std::string("T=\0 3\n1 2 1\n", 12)), 1, Out::Empty, "Error: "},
        {"NUL among the symbols", seq("nul.seq", std::string("T= 3\n1\0 2 1\n", 12)), 1, Out::Empty,
         "position 2"},
        {"length 2147483647, short body", seq("huge.seq", "T= 2147483647\n1 2 1\n"), 1, Out::Empty,
         "position 4"},
        {"length -1", seq("minus.seq", "T= -1\n1\n"), 1, Out::Empty, "allocation failure in ivector()"},
        {"length beyond int", seq("wide.seq", "T= 4294967297\n1\n"), 1, Out::Empty, "Error: "},
        // A numeral too large for an int is a failed conversion: the symbol
        // stays 0 and is refused, rather than wrapping to 1.
        {"symbol 4294967297", seq("wrap.seq", "T= 2\n1 4294967297\n"), 1, Out::Empty, "position 2"},
        {"symbol -2147483648", seq("intmin.seq", "T= 2\n1 -2147483648\n"), 1, Out::Empty, "position 2"},
        {"10^6 symbols on one line", seq("million.seq", million), 0, Out::Table, "", 1000000},
        {"a numeral of 10^6 digits", seq("digits.seq", "T= 3\n1 " + std::string(1000000, '7') + " 1\n"), 1,
         Out::Empty, "position 2"},
    };
    expect_outcomes(cases);
}

TEST(Hostile, ModelFiles) {
    TempDir dir;
    const std::string sequence = dir.write("s.seq", kGoodSequence);
    const std::string subdir = dir.path() + "/a-directory";
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);

    auto model = [&](const std::string &name, const std::string &content) {
        return std::vector<std::string>{"-I", dir.write(name, content), sequence};
    };
    const std::vector<Hostile> cases = {
        {"empty file", model("empty.hmm", ""), 1, Out::Empty, "Error: " + dir.path() + "/empty.hmm"},
        {"a directory", {"-I", subdir, sequence}, 1, Out::Empty, "Error: " + subdir},
        {"binary bytes", model("binary.hmm", binary_bytes()), 1, Out::Empty, "Error: "},
        {"NUL among the values", model("nul.hmm", model_2x2(std::string("0.9\0 0.1", 8), "0.7 0.3", "0.5 0.5")),
         1, Out::Empty, "A[1][2]"},
        {"M= beyond int", model("wide.hmm", "M= 4294967298\nN= 2\n"), 1, Out::Empty, "Error: "},
        // Odd values are used as they are read: NaN and infinities flow on
        // into the table, and the run still succeeds.
        {"nan", model("nan.hmm", model_2x2("nan nan", "nan 0.5", "nan nan")), 0, Out::Table, "", 4},
        {"inf", model("inf.hmm", model_2x2("inf 0", "0.5 inf", "0.5 0.5")), 0, Out::Table, "", 4},
        {"1e400", model("e400.hmm", model_2x2("1e400 0.1", "0.7 0.3", "0.5 0.5")), 0, Out::Table, "", 4},
        {"negative entries", model("neg.hmm", model_2x2("-0.5 1.5", "1.5 -0.5", "-1 2")), 0, Out::Table, "", 4},
        {"rows far from 1", model("far.hmm", model_2x2("7 9", "100 3", "40 0.001")), 0, Out::Table, "", 4},
        // Every digit of a value counts to its rounding, however many.
        {"a value of 10^6 digits", model("digits.hmm", model_2x2("0." + std::string(1000000, '4') + " 0.6", "0.7 0.3",
                                                                   "0.5 0.5")),
         0, Out::Table, "", 4},
    };
    expect_outcomes(cases);
}

// Headers that ask for a huge transition matrix in files that end long
// before it.  The refusal must come at once: reading such a header once
// allocated the whole matrix first (N = 10^6 grew past 20 GB).
TEST(Hostile, ModelFilesNamingHugeModels) {
    TempDir dir;
    const std::string sequence = dir.write("s.seq", kGoodSequence);
    auto model = [&](const std::string &name, const std::string &content) {
        return std::vector<std::string>{"-I", dir.write(name, content), sequence};
    };
    auto start = std::chrono::steady_clock::now();
    expect_outcomes({
        {"N= 100000", model("n5.hmm", "M= 2\nN= 100000\nA:\n0.5 0.5\n"), 1, Out::Empty, "A[1][3]"},
        {"N= 1000000", model("n6.hmm", "M= 2\nN= 1000000\nA:\n"), 1, Out::Empty, "A[1][1]"},
        {"N= 2147483647", model("maxn.hmm", "M= 2\nN= 2147483647\nA:\n0.5\n"), 1, Out::Empty, "A[1][2]"},
        {"M= 2147483647", model("maxm.hmm", "M= 2147483647\nN= 1\nA:\n1\nB:\n0.5\n"), 1, Out::Empty,
         "B[1][2]"},
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);
}

TEST(Hostile, Arguments) {
    TempDir dir;
    const std::string sequence = dir.write("s.seq", kGoodSequence);
    const std::string long_name(5000, 'x');
    const std::string many_nines(5000, '9');
    const std::string padded_two = std::string(5000, '0') + "2";
    const std::vector<Hostile> cases = {
        {"-N 2147483647", {"-N", "2147483647", "-M", "2", sequence}, 1, Out::Empty, "allocation failure"},
        {"-N 2147483648", {"-N", "2147483648", "-M", "2", sequence}, 1, Out::Usage, ""},
        {"a sequence file name of 5000 bytes", {"-N", "2", "-M", "2", long_name}, 1, Out::Empty,
         "Error: File " + long_name + " not found \n"},
        {"a model file name of 5000 bytes", {"-I", long_name, sequence}, 1, Out::Empty,
         "Error: File " + long_name + " not found \n"},
        {"-N of 5000 digits", {"-N", many_nines, "-M", "2", sequence}, 1, Out::Usage, ""},
        {"-S of 5000 digits", {"-S", many_nines, "-N", "2", "-M", "2", sequence}, 1, Out::Usage, ""},
        {"-M of 5000 zeros and a 2", {"-S", "1", "-N", "2", "-M", padded_two, sequence}, 0, Out::Table, "", 4},
        {"an unknown option of 5000 bytes", {("-" + long_name).c_str(), sequence}, 1, Out::Usage, ""},
    };
    expect_outcomes(cases);
}

// Bounds handed to the library directly: a view over rows INT_MAX..INT_MIN
// has a negative count, which must be the allocation failure, not an int
// difference that wraps to a view of two rows.
TEST(Hostile, ViewBoundsWhoseDifferenceOverflowsAnInt) {
    auto o = testutil::run_in_child([] {
        float **a = matrix(1, 2, 1, 2);
        submatrix(a, INT_MAX, INT_MIN, 1, 2, 1, 1);
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Run-time error...\nallocation failure in submatrix()\n...now exiting to system...\n");
}

}  // namespace
