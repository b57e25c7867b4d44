// End-to-end tests of trainpost and evalpost: the built programs run as child
// processes, and their standard streams and exit status are compared byte for
// byte with what the command line, the input files and the arithmetic give.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "hmm.h"
#include "nrutil.h"
#include "reference_hmm.h"
#include "testutil.h"

using testutil::Outcome;
using testutil::TempDir;

namespace {

// The two-state example: every transition 0.5, symbol 1 likelier in state 1.
// For O = (1, 2) the posteriors are exact in binary.
const char *const kWorkedModel =
    "M= 2\nN= 2\nA:\n0.5 0.5\n0.5 0.5\nB:\n0.75 0.25\n0.25 0.75\npi:\n0.5 0.5\n";
const char *const kWorkedSequence = "T= 2\n1 2\n";
// At position 1 the scaled alpha is (0.75, 0.25) and beta is (2, 2); their products (1.5, 0.5),
// divided by their sum 2, give the first row. Position 2 mirrors it. A line is the position in
// five characters and twelve more for each state.
const char *const kWorkedTable = "    1  0.75000000  0.25000000\n    2  0.25000000  0.75000000\n";
// Both scale factors are 0.5, so the value is log(0.25) = -1.386294, in the form %E gives.
const char *const kWorkedLogProb = "#Log Prob: -1.386294E+00\n";

// name is the path the program was started with, not its bare name, because the text is compared
// with what a child process prints for its argv[0].
std::string usage_text(const std::string &name) {
    return "Usage error. \n"
           "Usage1: " + name + " [-v] -N <num_states> -M <num_symbols> <file.seq>\n"
           "Usage2: " + name + " [-v] -S <seed> -N <num_states> -M <num_symbols> <file.seq>\n"
           "Usage3: " + name + " [-v] -I <mod.hmm> <file.seq>\n"
           "  N - number of states\n"
           "  M - number of symbols\n"
           "  S - seed for random number genrator\n"
           "  I - mod.hmm is a file with the initial model parameters\n"
           "  file.seq - file containing the obs. seqence\n"
           "  v - prints out number of iterations and log prob\n";
}

// The search resumes after the text just put in, so a replacement that contains from is not
// replaced again. from must not be empty: an empty string is found at every position and the loop
// would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A newline ends a line rather than separating two: "a\n" gives one line, "a\nb" two, and empty
// text none. As an unterminated tail counts as a line as well, callers that need a final newline
// check for it separately.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // unterminated tail
    return lines;
}

std::vector<std::string> with_program(const std::string &program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
}

Outcome run(const std::string &program, const std::vector<std::string> &args) {
    return testutil::run_program(with_program(program, args));
}

// The table as "%5d" and "%12.8f" print gamma[1..T][1..N].
std::string format_table(double **gamma, int T, int N) {
    std::string table;
    char field[64];
    for (int t = 1; t <= T; t++) {
        snprintf(field, sizeof field, "%5d", t);
        table += field;
        for (int i = 1; i <= N; i++) {
            snprintf(field, sizeof field, "%12.8f", gamma[t][i]);
            table += field;
        }
        table += '\n';
    }
    return table;
}

std::string format_e(const char *prefix, double value) {
    char line[128];
    // The capital E matters for special values too: %E prints minus infinity as -INF where %e
    // gives -inf.
    snprintf(line, sizeof line, "%s%E\n", prefix, value);
    return line;
}

// What each program must print, computed in this process by the
// straightforward forms of the passes and of the re-estimation.
struct Expected {
    std::string table;
    std::string report;  // evalpost's log-likelihood line, or trainpost's -v report (no seed line)
};

// Owns a model, a sequence and the three work matrices, and works out in this process what a
// program should print for the same files. It must not be copied, since the destructor frees the
// arrays. The results are strings, so they outlive a temporary Problem, which is how the tests use
// it.
struct Problem {
    HMM hmm{};
    int T = 0;
    int *O = nullptr;
    double **alpha, **beta, **gamma;

    // Both files have to exist and be well formed. They are read before the matrices are
    // allocated, because T and hmm.N give the sizes.
    Problem(const std::string &model_path, const std::string &sequence_path) {
        FILE *fp = fopen(model_path.c_str(), "r");
        ReadHMM(fp, &hmm);
        fclose(fp);
        fp = fopen(sequence_path.c_str(), "r");
        ReadSequence(fp, &T, &O);
        fclose(fp);
        alpha = dmatrix(1, T, 1, hmm.N);
        beta = dmatrix(1, T, 1, hmm.N);
        gamma = dmatrix(1, T, 1, hmm.N);
    }
    // FreeHMM comes last because the calls before it still take hmm.N for the bounds the matrices
    // were allocated with.
    ~Problem() {
        free_ivector(O, 1, T);
        free_dmatrix(alpha, 1, T, 1, hmm.N);
        free_dmatrix(beta, 1, T, 1, hmm.N);
        free_dmatrix(gamma, 1, T, 1, hmm.N);
        FreeHMM(&hmm);
    }

    Expected evaluated() {
        double *scale = dvector(1, T);
        double logprob;
        // Forward fills alpha and scale, backward needs scale, and gamma is formed from both
        // matrices, so the three calls have to stay in this order.
        reference::ForwardWithScale(&hmm, T, O, alpha, scale, &logprob);
        reference::BackwardWithScale(&hmm, T, O, beta, scale);
        reference::ComputeGamma(&hmm, T, alpha, beta, gamma);
        free_dvector(scale, 1, T);
        return {format_table(gamma, T, hmm.N), format_e("#Log Prob: ", logprob)};
    }

    Expected trained() {
        int niter;
        double init, final;
        // The routine gets a pointer to this Problem's own model, so the tests build a new Problem
        // for each result instead of reusing one.
        reference::BaumWelch(&hmm, T, O, alpha, beta, gamma, &niter, &init, &final);
        return {format_table(gamma, T, hmm.N),
                "Number of iterations: " + std::to_string(niter) + "\n" +
                    format_e("Log Prob(observation | init model): ", init) +
                    format_e("Log Prob(observation | estimated model): ", final)};
    }
};

// A complete run's table: T lines, each the position in five characters and
// `columns` twelve-character fields.
void expect_table_shape(const std::string &out, int T, int columns) {
    std::vector<std::string> lines = lines_of(out);
    // An ASSERT in a helper returns from the helper alone, so the calling test goes on. The
    // asserts here guard the indexing: the number of lines before lines[t - 1] and out.back(), the
    // width of a line before its fields are cut out.
    ASSERT_EQ(lines.size(), (size_t)T) << out;
    ASSERT_EQ(out.back(), '\n');
    for (int t = 1; t <= T; t++) {
        const std::string &line = lines[t - 1];
        char position[16];
        snprintf(position, sizeof position, "%5d", t);
        // With two columns a line has 5 + 2 * 12 = 29 characters. The position must fit in five,
        // so T has to stay below 100000.
        ASSERT_EQ(line.size(), 5u + 12u * columns) << line;
        EXPECT_EQ(line.substr(0, 5), position);
        // Two blanks, a leading 0 or 1, the point and eight decimals fill the twelve characters. A
        // NaN does not match, so a table with NaN needs a pattern of its own.
        for (int i = 0; i < columns; i++)
            EXPECT_TRUE(std::regex_match(line.substr(5 + 12 * i, 12), std::regex("  [01]\\.\\d{8}")))
                << line;
    }
}

// True if the number stands in text by itself, not as part of a longer one.
bool names_number(const std::string &text, const std::string &number) {
    // A minus sign in front counts as part of the number: 4 is not found in -4 or 14, but it is
    // found in "4." or "[4]". The number goes into the pattern as it is, so it may hold digits and
    // a sign but nothing special to regular expressions.
    return std::regex_search(text, std::regex("(^|[^0-9-])" + number + "([^0-9]|$)"));
}

// One "Error: ..." line on standard error, nothing on standard output, status 1.
void expect_refusal(const Outcome &o) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
    EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
    // lines_of counts an unterminated line too, so the newline is checked on its own.
    EXPECT_EQ(o.err.back(), '\n');
}

const std::regex kELine("-?\\d\\.\\d{6}E[+-]\\d{2,}");

// Each test runs on a fresh object, with the worked example's files written anew. dir is declared
// first because the initialisers of model and sequence write into it.
class Programs : public ::testing::Test {
protected:
    TempDir dir;
    std::string model = dir.write("worked.hmm", kWorkedModel);
    std::string sequence = dir.write("worked.seq", kWorkedSequence);
    std::string example_model = testutil::examples_dir() + "/model.hmm";
    std::string example_sequence = testutil::examples_dir() + "/sample.seq";
    std::vector<std::string> programs = {testutil::trainpost(), testutil::evalpost()};

    // The case tables name the files as {seq} and {hmm}, since the real paths are not known until
    // the fixture exists.
    std::vector<std::string> fill(const std::vector<std::string> &args) const {
        std::vector<std::string> filled;
        for (const std::string &a : args)
            filled.push_back(replace_all(replace_all(a, "{seq}", sequence), "{hmm}", model));
        return filled;
    }
};

TEST_F(Programs, RefusedCommandLinesPrintTheUsageTextOnly) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string diagnostic;  // getopt's, with {prog} for argv[0]
    };
    // Whether a diagnostic is expected shows the order of reading: -h ends it, so -x before -h is
    // reported and -x after it is not. A repeated option, -I together with -S, -N or -M, or one of
    // -N and -M alone gives the usage text with standard error left empty. The range is that of a
    // 32-bit int, so -S 2147483648 is refused while 2147483647 is accepted in the next test.
    const std::vector<Case> cases = {
        {"no arguments", {}, ""},
        {"-h with a valid command line", {"-h", "-I", "{hmm}", "{seq}"}, ""},
        {"-h opens nothing", {"-I", "missing.hmm", "-h", "missing.seq"}, ""},
        {"-h after the operand", {"-I", "{hmm}", "{seq}", "-h"}, ""},
        {"unknown option before -h", {"-x", "-h", "-I", "{hmm}", "{seq}"}, "{prog}: invalid option -- 'x'\n"},
        {"unknown option after -h", {"-h", "-x", "-I", "{hmm}", "{seq}"}, ""},
        {"unknown option alone", {"-q", "-I", "{hmm}", "{seq}"}, "{prog}: invalid option -- 'q'\n"},
        {"unknown option, then a second -N", {"-N", "2", "-M", "2", "-q", "-N", "3", "{seq}"},
         "{prog}: invalid option -- 'q'\n"},
        {"second -I", {"-I", "{hmm}", "-I", "{hmm}", "{seq}"}, ""},
        {"second -S", {"-S", "1", "-S", "1", "-N", "2", "-M", "2", "{seq}"}, ""},
        {"second -N", {"-N", "2", "-N", "2", "-M", "2", "{seq}"}, ""},
        {"second -M", {"-N", "2", "-M", "2", "-M", "2", "{seq}"}, ""},
        {"-I with -S", {"-I", "{hmm}", "-S", "1", "{seq}"}, ""},
        {"-I with -N", {"-I", "{hmm}", "-N", "2", "{seq}"}, ""},
        {"-I with -M", {"-I", "{hmm}", "-M", "2", "{seq}"}, ""},
        {"-I with all three", {"-I", "{hmm}", "-S", "1", "-N", "2", "-M", "2", "{seq}"}, ""},
        {"-N without -M", {"-N", "2", "{seq}"}, ""},
        {"-M without -N", {"-M", "2", "{seq}"}, ""},
        {"-S alone", {"-S", "1", "{seq}"}, ""},
        {"-v alone", {"-v", "{seq}"}, ""},
        {"no operand", {"-I", "{hmm}"}, ""},
        {"two operands", {"-I", "{hmm}", "{seq}", "{seq}"}, ""},
        {"-M last without its argument", {"-N", "2", "{seq}", "-M"},
         "{prog}: option requires an argument -- 'M'\n"},
        {"-I last without its argument", {"{seq}", "-I"}, "{prog}: option requires an argument -- 'I'\n"},
        {"-N with no number", {"-N", "abc", "-M", "2", "{seq}"}, ""},
        {"-M with no number", {"-N", "2", "-M", "x2", "{seq}"}, ""},
        {"-S with no number", {"-S", "", "-N", "2", "-M", "2", "{seq}"}, ""},
        {"-N 0", {"-N", "0", "-M", "2", "{seq}"}, ""},
        {"-M 0", {"-N", "2", "-M", "0", "{seq}"}, ""},
        {"-N negative", {"-N", "-1", "-M", "2", "{seq}"}, ""},
        {"-M negative", {"-N", "2", "-M", "-3", "{seq}"}, ""},
        {"-N too large for an int", {"-N", "99999999999", "-M", "2", "{seq}"}, ""},
        {"-M just above the int range", {"-N", "2", "-M", "2147483648", "{seq}"}, ""},
        {"-S just above the int range", {"-S", "2147483648", "-N", "2", "-M", "2", "{seq}"}, ""},
        {"-S just below the int range", {"-S", "-2147483649", "-N", "2", "-M", "2", "{seq}"}, ""},
    };
    for (const std::string &program : programs) {
        for (const Case &c : cases) {
            SCOPED_TRACE(program + ": " + c.what);
            Outcome o = run(program, fill(c.args));
            EXPECT_EQ(o.status, 1);
            // The usage text goes to standard output although the run fails; standard error holds
            // getopt's line or nothing.
            EXPECT_EQ(o.out, usage_text(program));
            EXPECT_EQ(o.err, replace_all(c.diagnostic, "{prog}", program));
        }
    }
}

TEST_F(Programs, AcceptedCommandLinesRunToTheTable) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int columns;
        std::vector<std::string> same_table_as;  // empty: no comparison
    };
    // Several cases are other spellings of this command line and must print the same table, which
    // shows that they are read as the same seed and sizes.
    const std::vector<std::string> seeded = {"-S", "4", "-N", "2", "-M", "2", "{seq}"};
    // Numbers are read from their leading part: 3states counts as 3 and so gives three columns,
    // and a blank and a plus sign may come before 4. The last two seeds are the ends of the int
    // range, which are still accepted.
    const std::vector<Case> cases = {
        {"model file", {"-I", "{hmm}", "{seq}"}, 2, {}},
        {"-v twice", {"-v", "-v", "-I", "{hmm}", "{seq}"}, 2, {"-I", "{hmm}", "{seq}"}},
        {"sizes, seed from the process", {"-N", "2", "-M", "2", "{seq}"}, 2, {}},
        {"sizes and seed", seeded, 2, {}},
        {"options in another order", {"-M", "2", "-N", "2", "-S", "4", "{seq}"}, 2, seeded},
        {"joined option arguments", {"-S4", "-N2", "-M2", "{seq}"}, 2, seeded},
        {"options after the operand", {"{seq}", "-S", "4", "-N", "2", "-M", "2"}, 2, seeded},
        {"grouped flag and option", {"-vS", "4", "-N", "2", "-M", "2", "{seq}"}, 2, seeded},
        {"-- before the operand", {"-S", "4", "-N", "2", "-M", "2", "--", "{seq}"}, 2, seeded},
        {"blank and sign before a number", {"-S", " +4", "-N", "2", "-M", "2", "{seq}"}, 2, seeded},
        {"3states read as 3", {"-S", "4", "-N", "3states", "-M", "2", "{seq}"}, 3,
         {"-S", "4", "-N", "3", "-M", "2", "{seq}"}},
        {"negative seed", {"-S", "-5", "-N", "2", "-M", "2", "{seq}"}, 2, {}},
        {"smallest int seed", {"-S", "-2147483648", "-N", "2", "-M", "2", "{seq}"}, 2, {}},
        {"largest int seed", {"-S", "2147483647", "-N", "2", "-M", "2", "{seq}"}, 2, {}},
    };
    for (const std::string &program : programs) {
        const bool evalpost = program == testutil::evalpost();
        for (const Case &c : cases) {
            SCOPED_TRACE(program + ": " + c.what);
            Outcome o = run(program, fill(c.args));
            EXPECT_EQ(o.status, 0) << o.err;
            expect_table_shape(o.out, 2, c.columns);
            // evalpost writes its log-likelihood line with or without -v. The value is left open
            // because some of the models are random.
            if (evalpost) {
                EXPECT_TRUE(std::regex_match(o.err, std::regex("#Log Prob: \\S+\n"))) << o.err;
            }
            // Standard output alone is compared: some of these pairs differ in -v, which adds
            // trainpost's report to standard error.
            if (!c.same_table_as.empty()) {
                EXPECT_EQ(o.out, run(program, fill(c.same_table_as)).out);
            }
        }
    }
}

TEST_F(Programs, MissingFilesAreReportedAsTyped) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string err;
    };
    // The message repeats the path exactly as given, with ./ kept. When both files are missing the
    // sequence file is the one reported, so the model file must not be complained about first.
    const std::vector<Case> cases = {
        {"sequence file", {"-N", "2", "-M", "2", "no/such.seq"}, "Error: File no/such.seq not found \n"},
        {"model file", {"-I", "./missing.hmm", "{seq}"}, "Error: File ./missing.hmm not found \n"},
        {"both: only the sequence file", {"-I", "missing.hmm", "missing.seq"},
         "Error: File missing.seq not found \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(testutil::evalpost(), fill(c.args));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }
}

TEST_F(Programs, SequenceFilesWithoutUsableObservationsAreRefused) {
    struct Case {
        const char *what;
        const char *text;
        std::vector<std::string> numbers;  // position and value the message must name
    };
    // The message names the first position that cannot be used and the value found there. A symbol
    // that could not be read counts as 0: in T= 4 with 1 1 1.5 2, the 1 of 1.5 is read as position
    // 3, the reading stops at the point, and position 4 is reported with 0.
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"blank between T and =", "T = 2\n1 2\n", {}},
        {"blank before T", " T= 2\n1 2\n", {}},
        {"empty line before T", "\nT= 2\n1 2\n", {}},
        {"another letter", "X= 2\n1 2\n", {}},
        {"no length", "T= \n", {}},
        {"a word for the length", "T= two\n1 2\n", {}},
        {"length too large for an int", "T= 99999999999\n1 2\n", {}},
        {"length 0", "T= 0\n", {}},
        {"symbol above M", "T= 4\n1 2 5 1\n", {"3", "5"}},
        {"symbol 0", "T= 4\n1 2 1 0\n", {"4", "0"}},
        {"negative symbol", "T= 4\n1 1 -4 1\n", {"3", "-4"}},
        {"fewer symbols than T", "T= 3\n1 2\n", {"3", "0"}},
        {"a word among the symbols", "T= 4\n1 1 x 2\n", {"3", "0"}},
        {"a decimal point stops the reading", "T= 4\n1 1 1.5 2\n", {"4", "0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.write("refused.seq", c.text);
        Outcome o = run(testutil::evalpost(), {"-I", model, path});
        expect_refusal(o);
        ASSERT_NE(o.err.find(path), std::string::npos) << o.err;
        // The temporary path can contain digits of its own, so it is taken out before the numbers
        // are looked for.
        std::string rest = replace_all(o.err, path, "");
        for (const std::string &number : c.numbers)
            EXPECT_TRUE(names_number(rest, number)) << number << " in " << o.err;
    }

    // The symbols are checked against the M of a random model too.
    std::string path = dir.write("beyond.seq", "T= 5\n1 3 1 1 7\n");
    Outcome o = run(testutil::evalpost(), {"-S", "1", "-N", "2", "-M", "3", path});
    expect_refusal(o);
    EXPECT_TRUE(names_number(replace_all(o.err, path, ""), "7")) << o.err;
    EXPECT_TRUE(names_number(replace_all(o.err, path, ""), "5")) << o.err;
}

TEST_F(Programs, NegativeSequenceLengthEndsInTheAllocationFailure) {
    // A length of -1 is a number and gets past the header, unlike 0, which is refused with an
    // Error line. It goes as far as the allocation, whose three-line message is why expect_refusal
    // is not used here.
    Outcome o = run(testutil::evalpost(), {"-I", model, dir.write("negative.seq", "T= -1\n1\n")});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Run-time error...\nallocation failure in ivector()\n...now exiting to system...\n");
}

TEST_F(Programs, BrokenModelFilesAreRefusedNamingTheFirstItemNotRead) {
    const std::string A = "A:\n0.5 0.5\n0.5 0.5\n";
    const std::string B = "B:\n0.75 0.25\n0.25 0.75\n";
    struct Case {
        const char *what;
        std::string text;
        std::string item;
    };
    // item is the part of the message that says where reading stopped. Values are read across line
    // ends, so a short row takes the next thing in the file: after 0.75 0.25 and 0.25, the fourth
    // value of B would be pi:, which is no number, and B[2][2] is named. A label written a: is not
    // matched, so it is met as the value A[1][1].
    const std::vector<Case> cases = {
        {"empty file", "", "M="},
        {"blank before M", " M= 2\nN= 2\n" + A + B + "pi:\n0.5 0.5\n", "M="},
        {"blank between M and =", "M = 2\nN= 2\n" + A + B + "pi:\n0.5 0.5\n", "M="},
        {"N before M", "N= 2\nM= 2\n" + A + B + "pi:\n0.5 0.5\n", "M="},
        {"M without a number", "M= x\nN= 2\n" + A + B + "pi:\n0.5 0.5\n", "M="},
        {"M too large for an int", "M= 99999999999\nN= 2\n" + A + B + "pi:\n0.5 0.5\n", "M="},
        {"no N header", "M= 2\n" + A + B + "pi:\n0.5 0.5\n", "N="},
        {"M below 1", "M= 0\nN= 2\n" + A + "B:\n\n\npi:\n0.5 0.5\n", "M= 0"},
        {"N below 1", "M= 2\nN= -1\nA:\nB:\npi:\n", "N= -1"},
        {"lower-case label", "M= 2\nN= 2\na:\n0.5 0.5\n0.5 0.5\n" + B + "pi:\n0.5 0.5\n", "A[1][1] (not a number)"},
        {"non-number in A", "M= 2\nN= 2\nA:\n0.5 x\n0.5 0.5\n" + B + "pi:\n0.5 0.5\n", "A[1][2]"},
        {"ends in the middle of B", "M= 2\nN= 2\n" + A + "B:\n0.75 0.25\n", "B[2][1]"},
        {"B row too short", "M= 2\nN= 2\n" + A + "B:\n0.75 0.25\n0.25\npi:\n0.5 0.5\n", "B[2][2]"},
        {"pi ends early", "M= 2\nN= 2\n" + A + B + "pi:\n0.5\n", "pi[2]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.write("broken.hmm", c.text);
        Outcome o = run(testutil::evalpost(), {"-I", path, sequence});
        expect_refusal(o);
        EXPECT_NE(o.err.find(path), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.item), std::string::npos) << c.item << " in " << o.err;
    }
}

// A label that does not match is passed over and its values read all the
// same, so a model file without labels, or with a label missing its colon,
// runs exactly as its labelled twin does.
TEST_F(Programs, ModelFilesWithoutLabelsRunAsTheirLabelledTwin) {
    const std::string labelled = testutil::read_file(example_model);
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> edits;
    };
    const std::vector<Case> cases = {
        {"no labels", {{"A:\n", ""}, {"B:\n", ""}, {"pi:\n", ""}}},
        {"labels without their colon", {{"A:", "A"}, {"B:", "B"}, {"pi:", "pi"}}},
        {"one label missing, one cut short", {{"B:\n", ""}, {"pi:", "p"}}},
    };
    for (const std::string &program : programs) {
        // Running with -v brings trainpost's iteration count and both log-likelihoods into the
        // comparison, so that more than the table has to agree.
        Outcome twin = run(program, {"-v", "-I", example_model, example_sequence});
        ASSERT_EQ(twin.status, 0) << twin.err;
        for (const Case &c : cases) {
            SCOPED_TRACE(program + ": " + c.what);
            std::string text = labelled;
            for (const auto &[from, to] : c.edits) text = replace_all(text, from, to);
            // Should the example file's labels be laid out differently, the edits would change
            // nothing and the test would compare the file with itself.
            ASSERT_NE(text, labelled);
            Outcome o = run(program, {"-v", "-I", dir.write("unlabelled.hmm", text), example_sequence});
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, twin.out);
            EXPECT_EQ(o.err, twin.err);
        }
    }
}

TEST_F(Programs, WorkedExampleReadFromAnyLayout) {
    struct Case {
        const char *what;
        std::string model;
        std::string sequence;
    };
    // All the number forms stand for exactly the same values, so the output is the same to the
    // byte: 5e-1 and 0x1p-1 are 0.5, and 0x1.8p-1 is 1.5 / 2 = 0.75. Reading ends with the last
    // value of pi and with symbol T, so text after them has no effect.
    const std::vector<Case> cases = {
        {"as written", kWorkedModel, kWorkedSequence},
        {"model on one line", "M= 2 N= 2 A: 0.5 0.5 0.5 0.5 B: 0.75 0.25 0.25 0.75 pi: 0.5 0.5",
         kWorkedSequence},
        {"no blanks after the headers, other number forms",
         "M=2\nN=2\nA:\n.5 5e-1\n0.50 +0.5\nB:\n7.5E-1 0.25\n2.5e-1 0x1.8p-1\npi:\n0x1p-1 .5", kWorkedSequence},
        {"tabs, carriage returns, rows over several lines",
         "M=\t2\r\nN=\r\n\r\n2\r\nA:\t0.5\r\n0.5\t0.5 0.5\r\nB:\r\n0.75\r\n0.25 0.25\r\n0.75\r\npi:\t0.5\t0.5\r\n",
         "T=\t2\r\n1\r\n\r\n2\r\n"},
        {"text after pi and after the sequence", std::string(kWorkedModel) + "words 1 2 3 pi: B:\n",
         "T= 2\n1 2 3 and more\n"},
        {"no header blank, symbols on separate lines", kWorkedModel, "T=2\n1\n\n    2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(testutil::evalpost(),
                        {"-I", dir.write("layout.hmm", c.model), dir.write("layout.seq", c.sequence)});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, kWorkedTable);
        EXPECT_EQ(o.err, kWorkedLogProb);
    }
}

TEST_F(Programs, EvalpostPrintsOneLogLineAndThePosteriors) {
    Outcome plain = run(testutil::evalpost(), {"-I", model, sequence});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, kWorkedTable);
    EXPECT_EQ(plain.err, kWorkedLogProb);

    // -v changes nothing, and a second run gives the same bytes.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-v", "-I", model, sequence}, {"-I", model, sequence}}) {
        Outcome again = run(testutil::evalpost(), args);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, plain.out);
        EXPECT_EQ(again.err, plain.err);
    }
    // Evaluating does not touch the model file.
    EXPECT_EQ(testutil::read_file(model), kWorkedModel);
}

TEST_F(Programs, ExampleFilesMatchTheStraightforwardComputation) {
    {
        SCOPED_TRACE("evalpost");
        Expected expected = Problem(example_model, example_sequence).evaluated();
        Outcome o = run(testutil::evalpost(), {"-v", "-I", example_model, example_sequence});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, expected.table);
        EXPECT_EQ(o.err, expected.report);
        expect_table_shape(o.out, 30, 2);
    }
    {
        SCOPED_TRACE("trainpost");
        Expected expected = Problem(example_model, example_sequence).trained();
        Outcome o = run(testutil::trainpost(), {"-v", "-I", example_model, example_sequence});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, expected.table);
        EXPECT_EQ(o.err, expected.report);
        expect_table_shape(o.out, 30, 2);
    }
}

// A symbol that no state emits: the scale factor is 0, the log-likelihood
// minus infinity, and every posterior NaN, printed as the C library prints it.
TEST_F(Programs, ZeroProbabilitySequencePrintsNaNAndSucceeds) {
    // Symbol 2 has probability 0 in both states. The factor at position 1 is 0, alpha is 0 / 0 =
    // NaN and stays NaN when multiplied by beta, so gamma is NaN in both columns.
    std::string impossible = dir.write(
        "impossible.hmm", "M= 2\nN= 2\nA:\n0.5 0.5\n0.5 0.5\nB:\n1 0\n1 0\npi:\n0.5 0.5\n");
    std::string second = dir.write("second.seq", "T= 1\n2\n");
    Expected expected = Problem(impossible, second).evaluated();
    EXPECT_EQ(expected.report, format_e("#Log Prob: ", -INFINITY));

    Outcome o = run(testutil::evalpost(), {"-I", impossible, second});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "#Log Prob: -INF\n");
    EXPECT_EQ(o.out, expected.table);
    // The sign of a NaN is left open here, with one blank fewer where it is printed; the
    // comparison above still demands the reference's sign.
    EXPECT_TRUE(std::regex_match(o.out, std::regex("    1( {8}-nan| {9}nan){2}\n"))) << o.out;
}

TEST_F(Programs, SameSeedSameModelOtherwiseTheProcessId) {
    const std::vector<std::string> seeded = {"-S", "11", "-N", "3", "-M", "3", example_sequence};
    for (const std::string &program : programs) {
        SCOPED_TRACE(program);
        Outcome first = run(program, seeded), second = run(program, seeded);
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.out, second.out);
        EXPECT_EQ(first.err, second.err);
        expect_table_shape(first.out, 30, 3);
    }
    // Unseeded runs in two processes draw two different models.
    const std::vector<std::string> unseeded = {"-N", "3", "-M", "3", example_sequence};
    Outcome first = run(testutil::evalpost(), unseeded), second = run(testutil::evalpost(), unseeded);
    EXPECT_EQ(first.status, 0);
    // The seeds are the process ids, which differ between the two runs. The streams are joined so
    // that a difference in either is enough.
    EXPECT_NE(first.err + first.out, second.err + second.out);
}

TEST_F(Programs, TrainpostReportsForTheThreeForms) {
    const std::string init = "Log Prob\\(observation \\| init model\\): ";
    const std::string fitted = "Log Prob\\(observation \\| estimated model\\): ";
    const std::string e = "-?\\d\\.\\d{6}E[+-]\\d{2,}\n";
    const std::string report = "Number of iterations: [1-9]\\d*\n" + init + e + fitted + e;
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string err;  // pattern
        int columns;
    };
    // The seed is shown as the number read, so 007 appears as 7. A seed drawn from the process is
    // left out of the report, and a run without -v must leave standard error empty.
    const std::vector<Case> cases = {
        {"model file", {"-v", "-I", example_model, example_sequence}, report, 2},
        {"sizes only: the process id is not shown", {"-v", "-N", "4", "-M", "3", example_sequence}, report, 4},
        {"seed as read", {"-v", "-S", "007", "-N", "3", "-M", "3", example_sequence},
         "RandomSeed: 7\n" + report, 3},
        {"negative seed", {"-S", "-5", "-N", "2", "-M", "3", "-v", example_sequence},
         "RandomSeed: -5\n" + report, 2},
        {"-v twice", {"-v", "-v", "-S", "3", "-N", "2", "-M", "3", example_sequence},
         "RandomSeed: 3\n" + report, 2},
        {"without -v nothing", {"-S", "3", "-N", "2", "-M", "3", example_sequence}, "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(testutil::trainpost(), c.args);
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(std::regex_match(o.err, std::regex(c.err))) << o.err;
        expect_table_shape(o.out, 30, c.columns);
    }

    // -v twice reports what -v once does; the seeded starting model is the one
    // evalpost evaluates with the same seed.
    Outcome once = run(testutil::trainpost(), {"-v", "-S", "3", "-N", "2", "-M", "3", example_sequence});
    Outcome twice = run(testutil::trainpost(), {"-v", "-v", "-S", "3", "-N", "2", "-M", "3", example_sequence});
    EXPECT_EQ(once.err, twice.err);
    EXPECT_EQ(once.out, twice.out);
    Outcome evaluated = run(testutil::evalpost(), {"-S", "3", "-N", "2", "-M", "3", example_sequence});
    std::vector<std::string> report_lines = lines_of(once.err);
    // The seed line comes first, so the log-likelihood under the starting model is the third line;
    // the count is asserted before that line is indexed.
    ASSERT_EQ(report_lines.size(), 4u);
    EXPECT_EQ("#Log Prob: " + report_lines[2].substr(report_lines[2].find(": ") + 2) + "\n", evaluated.err);
}

TEST_F(Programs, TrainpostWorkedExample) {
    Outcome o = run(testutil::trainpost(), {"-v", "-I", model, sequence});
    EXPECT_EQ(o.status, 0);
    std::vector<std::string> report = lines_of(o.err);
    // A model read from a file has no seed line, hence three lines where a seeded run has four.
    ASSERT_EQ(report.size(), 3u) << o.err;
    EXPECT_EQ(report[0], "Number of iterations: 6");
    EXPECT_EQ(report[1], "Log Prob(observation | init model): -1.386294E+00");
    const std::string prefix = "Log Prob(observation | estimated model): ";
    ASSERT_EQ(report[2].rfind(prefix, 0), 0u);
    std::string value = report[2].substr(prefix.size());
    EXPECT_TRUE(std::regex_match(value, kELine)) << value;
    // A model that starts in state 1, moves to state 2 and emits 1, then 2 gives this sequence
    // probability 1, so training drives the log-likelihood towards 0. It stops just short of that,
    // within 0.05e-6 of -2.0e-6.
    EXPECT_NEAR(strtod(value.c_str(), nullptr), -2.0e-6, 0.05e-6);

    // Fitted posteriors within 1.1e-6 of certainty, and exactly the digits of
    // the straightforward computation.
    expect_table_shape(o.out, 2, 2);
    std::vector<std::string> rows = lines_of(o.out);
    for (int t = 0; t < 2; t++) {
        double first = strtod(rows[t].substr(5, 12).c_str(), nullptr);
        double second = strtod(rows[t].substr(17, 12).c_str(), nullptr);
        // Position 1 settles on state 1 and position 2 on state 2, the states that already
        // favoured symbols 1 and 2.
        EXPECT_NEAR(first, t == 0 ? 1.0 : 0.0, 1.1e-6);
        EXPECT_NEAR(second, t == 0 ? 0.0 : 1.0, 1.1e-6);
    }
    Expected expected = Problem(model, sequence).trained();
    EXPECT_EQ(o.out, expected.table);
    EXPECT_EQ(o.err, expected.report);

    // Training reads the model file and leaves it as it was.
    EXPECT_EQ(testutil::read_file(model), kWorkedModel);
}

TEST_F(Programs, FailedWriteOfTheTableIsAnError) {
    // Writes to /dev/full fail with no space left, so it acts as a full disk; systems without the
    // device skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string symbols;
    // 5000 lines of 5 + 24 + 1 = 30 bytes make 150000 bytes, more than one buffer, so a write
    // fails while the table is still being printed. The 60 bytes of the small case can stay in the
    // stream's buffer, and then the failure appears when it is flushed.
    for (int t = 0; t < 5000; t++) symbols += t % 3 == 0 ? "1 " : "2 ";
    struct Case {
        const char *what;
        std::string sequence;
    };
    const std::vector<Case> cases = {
        {"a table smaller than one buffer", kWorkedSequence},
        {"a table of many buffers", "T= 5000\n" + symbols + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = testutil::run_program_redirected(
            {testutil::evalpost(), "-I", model, dir.write("long.seq", c.sequence)}, nullptr, true);
        EXPECT_EQ(o.status, 1);
        std::vector<std::string> err = lines_of(o.err);
        // The log-likelihood is written to standard error before the table, so it is there even
        // though the run fails; the error line follows it.
        ASSERT_EQ(err.size(), 2u) << o.err;
        EXPECT_EQ(err[0].rfind("#Log Prob: ", 0), 0u);
        EXPECT_EQ(err[1].rfind("Error: ", 0), 0u);
    }
}

}  // namespace
