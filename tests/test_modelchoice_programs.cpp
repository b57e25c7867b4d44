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

using fixtures::kEvenModelText;
using testutil::g17;
using testutil::Outcome;
using testutil::run_hmmpost;
using testutil::TempDir;

namespace {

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
    std::string model = dir.write("model.hmm", kEvenModelText);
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
    FILE *fp = fmemopen((void *)kEvenModelText, strlen(kEvenModelText), "r");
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
            Outcome o = run_hmmpost(args);
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, path_text(want, segments)) << "segments " << segments << " memory " << memory;
            EXPECT_EQ(o.err, "#Log Prob: " + g17(logprob) + "\n");
        }
    // Viterbi's path through the same writer, against printf.
    std::vector<int> viterbi(T + 1);
    HMM v;
    fp = fmemopen((void *)kEvenModelText, strlen(kEvenModelText), "r");
    ReadHMM(fp, &v);
    fclose(fp);
    double path_logprob;
    HMMSequence s{T, O.data(), nullptr, nullptr};
    ASSERT_EQ(HMMViterbi(&v, &s, 0, viterbi.data(), &path_logprob), HMM_OK);
    FreeHMM(&v);
    for (bool segments : {false, true}) {
        std::vector<std::string> args = {"decode", "-m", model, seq};
        if (segments) args.push_back("--segments");
        EXPECT_EQ(run_hmmpost(args).out, path_text(viterbi, segments));
    }
}

TEST_F(ModelChoice, DecodePosteriorRefusesASequenceOfProbabilityZero) {
    std::string zero = dir.write("zero.hmm", "M= 2\nN= 1\nA:\n1\nB:\n1 0\npi:\n1\n");
    std::string seq = dir.write("two.seq", "T= 3\n1 1 1\nT= 2\n1 2\n");
    Outcome o = run_hmmpost({"decode", "--posterior", "-m", zero, seq});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("two.seq: sequence 2: the model gives it probability 0"), std::string::npos) << o.err;
}

// The total line: sequences, positions, the correctly rounded total of the
// log-likelihoods, k, AIC and BIC.  The three log-likelihoods are of one
// magnitude, so their sum in quadruple precision is exact and its rounding
// to double the correctly rounded total.
TEST_F(ModelChoice, ScoreCriteriaAddsTheTotalLine) {
    std::string seq = dir.write("three.seq", "T= 5\n1 2 2 1 3\nT= 2\n3 3\nT= 4\n2 2 2 1\n");
    Outcome plain = run_hmmpost({"score", "-m", model, seq});
    Outcome o = run_hmmpost({"score", "--criteria", "-m", model, seq});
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

    Outcome memory = run_hmmpost({"score", "--memory", "1G", "-m", model, seq});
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
    Outcome o = run_hmmpost({"compare", truth, path});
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

// A fault in a file is one line that begins with the file's name: the path
// file's when the sets do not pair up, the file's that names a state too
// large for a confusion matrix, whichever file that is.
TEST_F(ModelChoice, CompareRefusesPathsThatDoNotPairUp) {
    std::string truth = dir.write("truth.seq", "T= 3\n1 1 2 \nT= 2\n1 2 \n");
    std::string paired = "1 1\n2 1\n3 2\n\n1 1\n2 1\n", huge = "1 1\n2 2000000000\n3 1\n\n1 1\n2 1\n";
    std::string file = dir.path() + "/path.txt";
    std::string too_large = "hmmpost: " + file + ": state 2000000000, the largest named, makes a confusion matrix of ";
    struct Case {
        std::string path;
        bool swapped;  // the path as the truth, the truth as the path
        std::string begins;
    } cases[] = {
        {"1 1\n2 1\n3 2\n\n1 1\n", false,
         "hmmpost: " + file + ": path 2 has 1 position, path 2 of " + truth + " 2\n"},
        {"1 1\n2 1\n3 2\n", false, "hmmpost: " + file + ": 1 path for the 2 of " + truth + "\n"},
        {"1 1\n2 private words\n", false, "hmmpost: " + file + ": line 2: not a state path"},
        {huge, false, too_large},
        {huge, true, too_large},
    };
    for (const Case &c : cases) {
        dir.write("path.txt", c.path);
        Outcome o = run_hmmpost({"compare", c.swapped ? file : truth, c.swapped ? truth : file});
        EXPECT_EQ(o.status, 1) << c.path;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind(c.begins, 0), 0u) << o.err;
        EXPECT_EQ(o.err.find("private"), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    EXPECT_EQ(run_hmmpost({"compare", truth, dir.write("path.txt", paired)}).status, 0);
    Outcome one = run_hmmpost({"compare", truth});
    EXPECT_EQ(one.status, 2);
}

// Labelled positions: every other state is taken to emit with probability
// 0, in the posteriors, both decodings and the score, in every form.
TEST_F(ModelChoice, LabelsHoldTheKnownStatesInEveryEvaluation) {
    std::string seq = dir.write("one.seq", "T= 5\n1 2 2 1 3\n");
    std::string none = dir.write("none.lab", "T= 5\n0 0 0 0 0\n");
    std::string some = dir.write("some.lab", "T= 5\n2 0 0 1 0\n");
    std::string all = dir.write("all.lab", "T= 5\n2 2 1 1 2\n");
    for (const char *memory : {"0", "1"})
        for (std::vector<std::string> command : {std::vector<std::string>{"posterior"}, {"decode"},
                                                 {"decode", "--posterior"}, {"decode", "--segments"}}) {
            SCOPED_TRACE(command[0] + " " + memory);
            command.insert(command.end(), {"--memory", memory, "-m", model, seq});
            Outcome plain = run_hmmpost(command);
            command.insert(command.end() - 1, {"--labels", none});
            Outcome unlabelled = run_hmmpost(command);
            EXPECT_EQ(unlabelled.out, plain.out);
            EXPECT_EQ(unlabelled.err, plain.err);
            command[command.size() - 2] = some;
            Outcome labelled = run_hmmpost(command);
            ASSERT_EQ(labelled.status, 0) << labelled.err;
            if (command[0] == "posterior") {
                EXPECT_EQ(labelled.out.substr(0, 30), "    1  0.00000000  1.00000000\n");
                EXPECT_NE(labelled.out.find("\n    4  1.00000000  0.00000000\n"), std::string::npos);
            } else if (command[1] != "--segments") {
                EXPECT_EQ(labelled.out.substr(0, 8), "    1 2\n");
                EXPECT_NE(labelled.out.find("    4 1\n"), std::string::npos);
            }
        }
    // Fully labelled, the score is the joint probability of the symbols and
    // that path.
    double joint = log(0.5) + log(0.2);  // pi[2] B[2][1]
    const double b[3][4] = {{0, 0, 0, 0}, {0, 0.6, 0.2, 0.2}, {0, 0.2, 0.6, 0.2}};
    int O[] = {0, 1, 2, 2, 1, 3}, q[] = {0, 2, 2, 1, 1, 2};
    for (int t = 2; t <= 5; t++) joint += log(0.5) + log(b[q[t]][O[t]]);
    Outcome score = run_hmmpost({"score", "--labels", all, "-m", model, seq});
    ASSERT_EQ(score.status, 0) << score.err;
    EXPECT_NEAR(strtod(score.out.c_str() + score.out.rfind('\t') + 1, nullptr), joint, 1e-12);
    Outcome path = run_hmmpost({"decode", "--labels", all, "-m", model, seq});
    EXPECT_EQ(path.out, "    1 2\n    2 2\n    3 1\n    4 1\n    5 2\n");

    std::string two = dir.write("two.lab", "T= 5\n0 0 0 0 0\nT= 1\n0\n");
    Outcome mismatch = run_hmmpost({"score", "--labels", two, "-m", model, seq});
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_NE(mismatch.err.find("two.lab: "), std::string::npos) << mismatch.err;
    std::string three = dir.write("three.lab", "T= 5\n0 3 0 0 0\n");
    Outcome outside = run_hmmpost({"decode", "--labels", three, "-m", model, seq});
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("three.lab: sequence 1: position 2 holds 3"), std::string::npos) << outside.err;
}

// The fields of a select table's lines, without the seconds, which are the
// only ones that may differ from run to run.
std::vector<std::vector<std::string>> table_without_seconds(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::vector<std::string> fields;
        std::string line = text.substr(start, end - start);
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        fields.erase(fields.end() - 2);
        rows.push_back(fields);
    }
    return rows;
}

class Select : public ModelChoice {
protected:
    // Sequences of a model with three well-separated states.
    std::string truth = dir.write("truth.hmm",
                                  "M= 3\nN= 3\nA:\n0.9 0.05 0.05\n0.05 0.9 0.05\n0.05 0.05 0.9\n"
                                  "B:\n0.8 0.1 0.1\n0.1 0.8 0.1\n0.1 0.1 0.8\npi:\n0.4 0.3 0.3\n");
    std::string data = dir.path() + "/data.seq";
    void SetUp() override {
        ModelChoice::SetUp();
        Outcome o = run_hmmpost({"sample", "-m", truth, "-T", "200", "-n", "12", "-s", "9", "-o", data});
        ASSERT_EQ(o.status, 0) << o.err;
    }
};

// Each line is the fit that fit makes of its number of states from the same
// seeds: its model, log-likelihood and iterations, with k, AIC and BIC from
// that model, and -v names the start kept as fit names it; the chosen model
// is written; every field but the seconds is
// the same for any number of threads.
TEST_F(Select, EachNumberOfStatesIsFittedAsFitFitsItAndTheCriterionChooses) {
    std::string chosen = dir.path() + "/chosen.hmm";
    std::vector<std::string> args = {"select", "-N", "1:4", "-M", "3", "-s", "5", "--restarts", "3",
                                     "--max-iter", "60", "-o", chosen, data};
    Outcome one = run_hmmpost([&] { auto v = args; v.insert(v.begin() + 1, {"-v", "-j", "1"}); return v; }());
    Outcome many = run_hmmpost([&] { auto v = args; v.insert(v.begin() + 1, {"-j", "7"}); return v; }());
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(table_without_seconds(one.out), table_without_seconds(many.out));
    EXPECT_NE(one.err.find("hmmpost: seed 5\n"), std::string::npos) << one.err;

    auto table = table_without_seconds(one.out);
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[0], (std::vector<std::string>{"N", "k", "L", "AIC", "BIC", "iterations", "chosen"}));
    int marked = 0;
    std::string chosen_N;
    for (int N = 1; N <= 4; N++) {
        const auto &row = table[N];
        SCOPED_TRACE("N=" + std::to_string(N));
        std::string fitted = dir.path() + "/fit" + std::to_string(N) + ".hmm";
        Outcome fit = run_hmmpost({"fit", "-v", "-N", std::to_string(N), "-M", "3", "-s", "5", "--restarts", "3",
                               "--max-iter", "60", "-o", fitted, data});
        ASSERT_EQ(fit.status, 0) << fit.err;
        HMM h;
        FILE *fp = fopen(fitted.c_str(), "r");
        ReadHMM(fp, &h);
        fclose(fp);
        long long k = HMMFreeParameters(&h, 0);
        FreeHMM(&h);
        double L = strtod(row[2].c_str(), nullptr);
        EXPECT_NE(fit.err.find("log-likelihood " + row[2]), std::string::npos) << fit.err;
        size_t kept = fit.err.find("hmmpost: kept the fit from ");
        ASSERT_NE(kept, std::string::npos) << fit.err;
        std::string kept_line = fit.err.substr(kept + 9, fit.err.find('\n', kept) - kept - 8);
        EXPECT_NE(one.err.find("hmmpost: N=" + row[0] + ": " + kept_line), std::string::npos) << one.err;
        EXPECT_EQ(row[0], std::to_string(N));
        EXPECT_EQ(row[1], std::to_string(k));
        EXPECT_EQ(row[3], g17(HMMAIC(L, k)));
        EXPECT_EQ(row[4], g17(HMMBIC(L, k, 12 * 200)));
        EXPECT_NE(fit.err.find("hmmpost: fitted model: " + row[1] + " free parameters, AIC " + row[3] + ", BIC " +
                               row[4] + " over 2400 positions\n"),
                  std::string::npos)
            << fit.err;
        if (row[6] == "*") {
            marked++;
            chosen_N = row[0];
            EXPECT_EQ(testutil::read_file(chosen), testutil::read_file(fitted));
        }
    }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(chosen_N, "3") << one.out;
}

// The last ceil(F*K) sequences are left out of the fits and scored under
// each fitted model; the held-out criterion takes the largest.
TEST_F(Select, HoldoutScoresTheLastSequencesUnderEachFit) {
    std::string first = dir.path() + "/first.seq", last = dir.path() + "/last.seq";
    // K = 12, F = 0.25: the last 3 are held out.
    ASSERT_EQ(run_hmmpost({"sample", "-m", truth, "-T", "200", "-n", "9", "-s", "9", "-o", first}).status, 0);
    ASSERT_EQ(run_hmmpost({"sample", "-m", truth, "-T", "200", "-n", "3", "-s", "18", "-o", last}).status, 0);
    std::string chosen = dir.path() + "/chosen.hmm";
    Outcome o = run_hmmpost({"select", "-N", "2,3", "-M", "3", "-s", "1", "--max-iter", "40", "--holdout", "0.25",
                         "--criterion", "heldout", "-o", chosen, data});
    ASSERT_EQ(o.status, 0) << o.err;
    auto table = table_without_seconds(o.out);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0][5], "heldout");
    double best = -INFINITY;
    std::string best_N;
    for (int i = 1; i <= 2; i++) {
        std::string N = table[i][0], model = dir.path() + "/m" + N + ".hmm";
        ASSERT_EQ(run_hmmpost({"fit", "-N", N, "-M", "3", "-s", "1", "--max-iter", "40", "-o", model, first}).status, 0);
        Outcome score = run_hmmpost({"score", "--criteria", "-m", model, last});
        std::string total = score.out.substr(score.out.find("total\t"));
        std::string L = total.substr(0, total.rfind('\t'));
        L = L.substr(0, L.rfind('\t'));
        L = L.substr(0, L.rfind('\t'));
        L = L.substr(L.rfind('\t') + 1);
        EXPECT_EQ(table[i][5], L) << "N=" << N;
        if (strtod(L.c_str(), nullptr) > best) {
            best = strtod(L.c_str(), nullptr);
            best_N = N;
        }
    }
    for (int i = 1; i <= 2; i++) EXPECT_EQ(table[i][7] == "*", table[i][0] == best_N);
}

// A fit that reaches --max-iter is warned of as fit warns of it, with the
// bound its last gain is above, behind its number of states.
TEST_F(Select, WarnsOfACappedFitAsFitDoes) {
    for (std::vector<std::string> bound : {std::vector<std::string>{}, {"--rtol", "1e-9"}}) {
        std::vector<std::string> fit = {"fit", "-N", "2", "-M", "3", "-s", "5", "--max-iter", "2"};
        std::vector<std::string> select = {"select", "-N", "2", "-M", "3", "-s", "5", "--max-iter", "2"};
        for (auto *args : {&fit, &select}) {
            args->insert(args->end(), bound.begin(), bound.end());
            args->push_back(data);
        }
        Outcome by_fit = run_hmmpost(fit), by_select = run_hmmpost(select);
        ASSERT_EQ(by_fit.status, 0) << by_fit.err;
        ASSERT_EQ(by_select.status, 0) << by_select.err;
        const std::string prefix = "hmmpost: warning: ";
        size_t at = by_fit.err.find(prefix);
        ASSERT_NE(at, std::string::npos) << by_fit.err;
        std::string warning = by_fit.err.substr(at + prefix.size(), by_fit.err.find('\n', at) + 1 - at - prefix.size());
        EXPECT_NE(warning.find(bound.empty() ? ", above the tolerance 0.0001\n" : ", above --rtol 1e-09 times"),
                  std::string::npos)
            << warning;
        EXPECT_NE(by_select.err.find(prefix + "N=2: " + warning), std::string::npos) << by_select.err;
    }
}

TEST_F(Select, Refusals) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"-N", "3:2", "-M", "3"}, 2, "-N 3:2: the range ends below its start"},
        {{"-N", "2,3,2", "-M", "3"}, 2, "names 2 twice"},
        {{"-N", "0:2", "-M", "3"}, 2, "-N"},
        {{"-N", "2:3"}, 2, "-N <list> and -M <symbols> are required"},
        {{"-N", "2:3", "-M", "3", "--criterion", "heldout"}, 2, "--criterion heldout needs --holdout"},
        {{"-N", "2:3", "-M", "3", "--criterion", "mdl"}, 2, "--criterion is bic, aic or heldout"},
        {{"-N", "2:3", "-M", "3", "--holdout", "1"}, 2, "--holdout needs a fraction above 0 and below 1"},
        {{"-N", "2:3", "-M", "3", "-o", "-"}, 2, "-o needs a file"},
        {{"-N", "2:3", "-M", "3", "--holdout", "0.95"}, 1, "--holdout 0.95 of 12 sequences leaves none to fit"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"select"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(data);
        Outcome o = run_hmmpost(args);
        EXPECT_EQ(o.status, c.status) << args[2];
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

}  // namespace
