// End-to-end tests of the commands that choose and check a model: hmmpost
// select, compare, score --criteria and decode --posterior, run as child
// processes and compared with the library routines they stand on.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "testutil.h"

using testutil::Outcome;
using testutil::TempDir;

namespace {

// Every transition 0.5; symbol 1 likelier in state 1, symbol 2 in state 2,
// symbol 3 alike in both, so that a run of 3s has posteriors 0.5 and 0.5.
const char *const kModel =
    "M= 3\nN= 2\nA:\n0.5 0.5\n0.5 0.5\nB:\n0.6 0.2 0.2\n0.2 0.6 0.2\npi:\n0.5 0.5\n";

Outcome hmmpost(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {testutil::hmmpost()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run_program(argv);
}

std::string g17(double x) {
    char s[64];
    snprintf(s, sizeof s, "%.17g", x);
    return s;
}

// A path as decode prints it, with printf.
std::string path_text(const std::vector<int> &q, bool segments) {
    std::string out;
    char line[64];
    int T = (int)q.size() - 1;
    for (int first = 1, t = 1; t <= T; t++) {
        if (!segments) {
            snprintf(line, sizeof line, "%5d %d\n", t, q[t]);
            out += line;
        } else if (t == T || q[t + 1] != q[t]) {
            snprintf(line, sizeof line, "%5d %5d %d\n", first, t, q[t]);
            out += line;
            first = t + 1;
        }
    }
    return out;
}

std::string sequence_text(const std::vector<int> &O) {
    std::string s = "T= " + std::to_string(O.size() - 1) + "\n";
    for (size_t t = 1; t < O.size(); t++) s += std::to_string(O[t]) + " ";
    return s + "\n";
}

class ModelChoice : public ::testing::Test {
protected:
    void SetUp() override {
        if (testutil::hmmpost().empty()) GTEST_SKIP() << "hmmpost is not built";
    }
    TempDir dir;
    std::string model = dir.write("model.hmm", kModel);
};

// The posterior path is the state of the largest gamma (the lowest on ties)
// of the scaled passes, in decode's forms, the same bytes in blocks under a
// budget of one byte; and positions of six digits are printed as printf
// prints them.
TEST_F(ModelChoice, DecodePosteriorTakesTheLargestPosteriorLowestStateOnTies) {
    const int T = 100003;
    std::vector<int> O(T + 1);
    for (int t = 1; t <= T; t++) O[t] = t % 97 < 40 ? 3 : 1 + (t * 7 / 13) % 3;
    std::string seq = dir.write("long.seq", sequence_text(O));

    HMM h;
    FILE *fp = fmemopen((void *)kModel, strlen(kModel), "r");
    ReadHMM(fp, &h);
    fclose(fp);
    fixtures::Matrix alpha(T, 2), beta(T, 2), gamma(T, 2);
    fixtures::Vector scale(T);
    double logprob;
    ForwardWithScale(&h, T, O.data(), alpha.m, scale.v, &logprob);
    BackwardWithScale(&h, T, O.data(), beta.m, scale.v);
    ComputeGamma(&h, T, alpha.m, beta.m, gamma.m);
    std::vector<int> want(T + 1);
    int ties = 0;
    for (int t = 1; t <= T; t++) {
        want[t] = gamma.m[t][2] > gamma.m[t][1] ? 2 : 1;
        ties += gamma.m[t][2] == gamma.m[t][1];
    }
    ASSERT_GT(ties, 0) << "the case should hold ties";
    FreeHMM(&h);

    for (bool segments : {false, true})
        for (const char *memory : {"0", "1"}) {
            std::vector<std::string> args = {"decode", "--posterior", "--memory", memory, "-m", model, seq};
            if (segments) args.push_back("--segments");
            Outcome o = hmmpost(args);
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, path_text(want, segments)) << "segments " << segments << " memory " << memory;
            EXPECT_EQ(o.err, "#Log Prob: " + g17(logprob) + "\n");
        }
    // Viterbi's path through the same writer, against printf.
    std::vector<int> viterbi(T + 1);
    HMM v;
    fp = fmemopen((void *)kModel, strlen(kModel), "r");
    ReadHMM(fp, &v);
    fclose(fp);
    double path_logprob;
    ASSERT_EQ(ViterbiLog(&v, T, O.data(), viterbi.data(), &path_logprob), HMM_OK);
    FreeHMM(&v);
    for (bool segments : {false, true}) {
        std::vector<std::string> args = {"decode", "-m", model, seq};
        if (segments) args.push_back("--segments");
        EXPECT_EQ(hmmpost(args).out, path_text(viterbi, segments));
    }
}

TEST_F(ModelChoice, DecodePosteriorRefusesASequenceOfProbabilityZero) {
    std::string zero = dir.write("zero.hmm", "M= 2\nN= 1\nA:\n1\nB:\n1 0\npi:\n1\n");
    std::string seq = dir.write("two.seq", "T= 3\n1 1 1\nT= 2\n1 2\n");
    Outcome o = hmmpost({"decode", "--posterior", "-m", zero, seq});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("two.seq: sequence 2: the model gives it probability 0"), std::string::npos) << o.err;
}

// The total line: sequences, positions, the correctly rounded total of the
// log-likelihoods, k, AIC and BIC.  The three log-likelihoods are of one
// magnitude, so their sum in quadruple precision is exact and its rounding
// to double the correctly rounded total.
TEST_F(ModelChoice, ScoreCriteriaAddsTheTotalLine) {
    std::string seq = dir.write("three.seq", "T= 5\n1 2 2 1 3\nT= 2\n3 3\nT= 4\n2 2 2 1\n");
    Outcome plain = hmmpost({"score", "-m", model, seq});
    Outcome o = hmmpost({"score", "--criteria", "-m", model, seq});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.out.compare(0, plain.out.size(), plain.out), 0) << "the per-sequence lines come first";
    __float128 exact = 0;
    size_t start = 0;
    for (int k = 0; k < 3; k++) {
        size_t tab = plain.out.rfind('\t', plain.out.find('\n', start));
        exact += strtod(plain.out.c_str() + tab + 1, nullptr);
        start = plain.out.find('\n', start) + 1;
    }
    double L = (double)exact;
    long long k = 1 + 2 * 1 + 2 * 2;  // pi, A and B of two states and three symbols
    EXPECT_EQ(o.out.substr(plain.out.size()), "total\t3\t11\t" + g17(L) + "\t7\t" + g17(HMMAIC(L, k)) + "\t" +
                                                  g17(HMMBIC(L, k, 11)) + "\n");
    EXPECT_EQ(-2.0 * L + 2.0 * 7, HMMAIC(L, k));

    Outcome memory = hmmpost({"score", "--memory", "1G", "-m", model, seq});
    EXPECT_EQ(memory.status, 2);
    EXPECT_EQ(memory.out, "");
    EXPECT_NE(memory.err.find("--memory"), std::string::npos) << memory.err;
}

TEST_F(ModelChoice, CompareRelabelsThePathAndCountsTheMatches) {
    // The truth in the sequence file form; the path with states 1 and 2
    // swapped and two positions wrong, as decode --segments writes it.
    std::string truth = dir.write("truth.seq", "T= 6\n1 1 2 2 3 3 \nT= 3\n3 3 1 \n");
    std::string path = dir.write("path.txt", "    1     2 2\n    3     4 1\n    5     6 3\n\n"
                                             "    1     1 3\n    2     2 1\n    3     3 2\n");
    Outcome o = hmmpost({"compare", truth, path});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "accuracy 0.888889 (8/9)\n"
              "\n"
              "relabelling (state of the path -> state of the truth)\n"
              "    1 -> 2\n"
              "    2 -> 1\n"
              "    3 -> 3\n"
              "\n"
              "confusion (rows: states of the truth; columns: states of the path, relabelled)\n"
              "          1     2     3\n"
              "    1     3     0     0\n"
              "    2     0     2     0\n"
              "    3     0     1     3\n");
    EXPECT_EQ(o.err, "");
    // The same paths in the per-position form, from standard input.
    std::string per_position = "1 2\n2 2\n3 1\n4 1\n5 3\n6 3\n\n1 3\n2 1\n3 2\n";
    std::string stdin_path = dir.write("per_position.txt", per_position);
    Outcome piped = testutil::run_program_redirected({testutil::hmmpost(), "compare", truth, "-"},
                                                     stdin_path.c_str(), false);
    EXPECT_EQ(piped.out, o.out);
}

TEST_F(ModelChoice, CompareRefusesPathsThatDoNotPairUp) {
    std::string truth = dir.write("truth.seq", "T= 3\n1 1 2 \nT= 2\n1 2 \n");
    struct Case {
        const char *path;
        int status;
        const char *message;
    } cases[] = {
        {"1 1\n2 1\n3 2\n\n1 1\n", 1, "hmmpost: sequence 2: " },
        {"1 1\n2 1\n3 2\n", 1, "holds 2 paths, "},
        {"1 1\n2 private words\n", 1, "path.txt: line 2: not a state path"},
    };
    for (const Case &c : cases) {
        std::string path = dir.write("path.txt", c.path);
        Outcome o = hmmpost({"compare", truth, path});
        EXPECT_EQ(o.status, c.status) << c.path;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("private"), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    Outcome one = hmmpost({"compare", truth});
    EXPECT_EQ(one.status, 2);
}

}  // namespace
