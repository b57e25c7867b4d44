// End-to-end tests of hmmpost: each command run as a child process, its
// results compared bit for bit with the library routines and with the
// classic programs that answer the same question, and its refusals with the
// conventions of status and message.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "testutil.h"

using fixtures::SameBits;
using fixtures::kEvenModelText;
using testutil::g17;
using testutil::Outcome;
using testutil::run_hmmpost;
using testutil::TempDir;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Blocks of text separated by one empty line.
std::vector<std::string> blocks_of(const std::string &text) {
    std::vector<std::string> blocks;
    size_t start = 0;
    for (size_t end; (end = text.find("\n\n", start)) != std::string::npos; start = end + 2)
        blocks.push_back(text.substr(start, end + 1 - start));
    blocks.push_back(text.substr(start));
    return blocks;
}

// What a routine writes to a stream, as text.
template <typename Write>
std::string written(Write write) {
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    write(fp);
    fclose(fp);
    std::string s(text, size);
    free(text);
    return s;
}

struct ModelFile {
    HMM h{};
    explicit ModelFile(const std::string &path) {
        FILE *fp = fopen(path.c_str(), "r");
        EXPECT_NE(fp, nullptr) << path;
        if (fp) {
            ReadHMM(fp, &h);
            fclose(fp);
        }
    }
    ~ModelFile() { FreeHMM(&h); }
};

void expect_same_model(const HMM &got, const HMM &want) {
    ASSERT_EQ(got.N, want.N);
    ASSERT_EQ(got.M, want.M);
    for (int i = 1; i <= want.N; i++) {
        EXPECT_PRED_FORMAT2(SameBits, got.pi[i], want.pi[i]) << "pi[" << i << "]";
        for (int j = 1; j <= want.N; j++) EXPECT_PRED_FORMAT2(SameBits, got.A[i][j], want.A[i][j]) << "A" << i << j;
        for (int k = 1; k <= want.M; k++) EXPECT_PRED_FORMAT2(SameBits, got.B[i][k], want.B[i][k]) << "B" << i << k;
    }
}

// Sequences drawn from a model, written one after another into one file.
std::string sequence_file(HMM *phmm, int first_seed, const std::vector<int> &lengths) {
    return written([&](FILE *fp) {
        for (size_t k = 0; k < lengths.size(); k++) {
            fixtures::Sequence s(phmm, first_seed + (int)k, lengths[k]);
            PrintSequence(fp, s.T, s.O);
        }
    });
}

class Hmmpost : public ::testing::Test {
protected:
    void SetUp() override {
        if (testutil::hmmpost().empty()) GTEST_SKIP() << "hmmpost is not built";
    }
    TempDir dir;
    std::string model = dir.write("model.hmm", kEvenModelText);
    std::string example_model = testutil::examples_dir() + "/model.hmm";
    std::string example_sequence = testutil::examples_dir() + "/sample.seq";
};

TEST_F(Hmmpost, InitDrawsTheModelOfInitHMMAndReportsTheSeed) {
    std::string path = dir.path() + "/init.hmm";
    Outcome o = run_hmmpost({"init", "-N", "3", "-M", "4", "-s", "-11", "-o", path});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "hmmpost: seed -11\n");
    fixtures::Model drawn(3, 4, -11);
    expect_same_model(ModelFile(path).h, drawn.h);

    // Without -s the seed is the process id's, reported so that a second run
    // from it gives the same model.
    Outcome unseeded = run_hmmpost({"init", "--num-states=2", "--num-symbols=2"});
    EXPECT_EQ(unseeded.status, 0);
    std::smatch seed;
    ASSERT_TRUE(std::regex_match(unseeded.err, seed, std::regex("hmmpost: seed (\\d+)\n"))) << unseeded.err;
    EXPECT_EQ(run_hmmpost({"init", "-N2", "-M2", "-s", seed[1]}).out, unseeded.out);
}

TEST_F(Hmmpost, SampleWritesTheSequencesOfGenSequenceArray) {
    std::string states = dir.path() + "/paths.seq";
    Outcome o = run_hmmpost({"sample", "-m", example_model, "-T", "40", "-n", "3", "-s", "5", "--states", states});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "hmmpost: seed 5\n");

    ModelFile m(example_model);
    std::string symbols, paths;
    for (int k = 0; k < 3; k++) {
        int *O = ivector(1, 40), *q = ivector(1, 40);
        GenSequenceArray(&m.h, 5 + k, 40, O, q);
        symbols += written([&](FILE *fp) { PrintSequence(fp, 40, O); });
        paths += written([&](FILE *fp) { PrintSequence(fp, 40, q); });
        free_ivector(O, 1, 40);
        free_ivector(q, 1, 40);
    }
    EXPECT_EQ(o.out, symbols);
    EXPECT_EQ(testutil::read_file(states), paths);

    // Sequence k comes from seed + k - 1, wrapping at the end of the int range.
    Outcome last = run_hmmpost({"sample", "-m", example_model, "-T", "40", "-n", "2", "-s", "2147483647"});
    Outcome first = run_hmmpost({"sample", "-m", example_model, "-T", "40", "-s", "-2147483648"});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(last.out.substr(last.out.size() - first.out.size()), first.out);
}

// With one sequence, fit --classic is BaumWelch: the same fitted doubles, iterations
// and log-likelihoods; the posterior table of the written model is
// trainpost's table, and its log-likelihood line evalpost's.
TEST_F(Hmmpost, OneSequenceFitIsBaumWelchAndTrainpost) {
    struct Case {
        const char *what;
        std::vector<std::string> start;      // hmmpost fit's start options
        std::vector<std::string> trainpost;  // the same start for trainpost
        int seed;                            // of InitHMM, or 0: the example model
    };
    const std::vector<Case> cases = {
        {"model file", {"-m", example_model}, {"-I", example_model}, 0},
        {"random start", {"-s", "7", "-N", "2", "-M", "3"}, {"-S", "7", "-N", "2", "-M", "3"}, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string fitted = dir.path() + "/fitted.hmm";
        std::vector<std::string> args = {"fit", "--classic", "-v", "-o", fitted, example_sequence};
        args.insert(args.begin() + 1, c.start.begin(), c.start.end());
        Outcome o = run_hmmpost(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "");

        ModelFile start(example_model);
        fixtures::Model random(2, 3, c.seed);
        HMM *h = c.seed ? &random.h : &start.h;
        FILE *fp = fopen(example_sequence.c_str(), "r");
        int T, *O;
        ReadSequence(fp, &T, &O);
        fclose(fp);
        fixtures::Matrix alpha(T, 2), beta(T, 2), gamma(T, 2);
        int niter;
        double init, final;
        BaumWelch(h, T, O, alpha.m, beta.m, gamma.m, &niter, &init, &final);
        free_ivector(O, 1, T);
        expect_same_model(ModelFile(fitted).h, *h);

        // The report: a line per iteration, then the totals, to the bit,
        // then the fitted model's criteria.
        std::vector<std::string> report = lines_of(o.err);
        std::string label = c.seed ? "seed 7: " : "";
        ASSERT_EQ(report.size(), (size_t)niter + 2 + (c.seed ? 1 : 0)) << o.err;
        if (c.seed) {
            EXPECT_EQ(report[0], "hmmpost: seed 7");
        }
        EXPECT_TRUE(std::regex_match(report[report.size() - 3],
                                     std::regex("hmmpost: " + label + "iteration " + std::to_string(niter) +
                                                ", log-likelihood " + g17(final) + ", gain \\S+, \\d+\\.\\d{3} s")))
            << report[report.size() - 3];
        EXPECT_EQ(report[report.size() - 2], "hmmpost: " + label + std::to_string(niter) +
                                                 " iterations, log-likelihood " + g17(init) + " at the start, " +
                                                 g17(final) + " fitted");
        long long k = HMMFreeParameters(h, 0);
        EXPECT_EQ(report.back(), "hmmpost: fitted model: " + std::to_string(k) + " free parameters, AIC " +
                                     g17(HMMAIC(final, k)) + ", BIC " + g17(HMMBIC(final, k, T)) + " over " +
                                     std::to_string(T) + " positions");

        std::vector<std::string> classic = {testutil::trainpost()};
        classic.insert(classic.end(), c.trainpost.begin(), c.trainpost.end());
        classic.push_back(example_sequence);
        Outcome trained = testutil::run_program(classic);
        Outcome posterior = run_hmmpost({"posterior", "-m", fitted, example_sequence});
        EXPECT_EQ(posterior.status, 0);
        EXPECT_EQ(posterior.out, trained.out);
    }
}

TEST_F(Hmmpost, PosteriorOfOneSequenceIsEvalpostByteForByte) {
    for (const std::string &m : {example_model, model}) {
        SCOPED_TRACE(m);
        Outcome classic = testutil::run_program({testutil::evalpost(), "-I", m, example_sequence});
        Outcome o = run_hmmpost({"posterior", "-m", m, example_sequence});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, classic.out);
        EXPECT_EQ(o.err, classic.err);
    }
}

// Several sequences, from one file and from several, one of them standard
// input: each table is evalpost's of that sequence alone, in input order.
TEST_F(Hmmpost, PosteriorTablesOfSeveralSequencesInInputOrder) {
    ModelFile m(example_model);
    std::string two = dir.write("two.seq", sequence_file(&m.h, 3, {7, 12}));
    std::string one = dir.write("one.seq", sequence_file(&m.h, 9, {5}));
    std::vector<std::string> singles;
    std::string logs;
    for (auto [seed, T] : std::vector<std::pair<int, int>>{{3, 7}, {4, 12}, {9, 5}, {3, 7}, {4, 12}}) {
        std::string path = dir.write("single.seq", sequence_file(&m.h, seed, {T}));
        Outcome classic = testutil::run_program({testutil::evalpost(), "-I", example_model, path});
        singles.push_back(classic.out);
        logs += classic.err;
    }
    Outcome o = testutil::run_program_redirected({testutil::hmmpost(), "posterior", "-m", example_model, two, one, "-"},
                               two.c_str(), false);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(blocks_of(o.out), singles);
    EXPECT_EQ(o.err, logs);
}

// The path of the worked model, checked by hand: symbols 1 and 2 pull to
// states 1 and 2, and symbol 3, alike in both, goes to the lower state when
// nothing else decides.
TEST_F(Hmmpost, DecodeWritesTheMostProbablePathAndItsLogProbability) {
    std::string seq = dir.write("worked.seq", "T= 5\n1 2 2 1 1\nT= 2\n3 3\n");
    double first = log(0.5) + log(0.6);
    for (int t = 2; t <= 5; t++) first = first + log(0.5) + log(0.6);
    double second = (log(0.5) + log(0.2)) + log(0.5) + log(0.2);

    Outcome o = run_hmmpost({"decode", "-m", model, seq});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "    1 1\n    2 2\n    3 2\n    4 1\n    5 1\n\n    1 1\n    2 1\n");
    EXPECT_EQ(o.err, "#Path Log Prob: " + g17(first) + "\n#Path Log Prob: " + g17(second) + "\n");

    Outcome runs = run_hmmpost({"decode", "--segments", "-m", model, seq});
    EXPECT_EQ(runs.status, 0);
    EXPECT_EQ(runs.out, "    1     1 1\n    2     3 2\n    4     5 1\n\n    1     2 1\n");
    EXPECT_EQ(runs.err, o.err);
}

TEST_F(Hmmpost, ScoreNamesFileIndexLengthAndTheForwardLogLikelihood) {
    ModelFile m(example_model);
    std::string two = dir.write("two.seq", sequence_file(&m.h, 3, {7, 12}));
    Outcome o = testutil::run_program_redirected({testutil::hmmpost(), "score", "-m", example_model, "-", two}, example_sequence.c_str(),
                               false);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");

    std::string want;
    for (auto [file, index, seed, T] :
         std::vector<std::tuple<std::string, int, int, int>>{{"-", 1, 0, 30}, {two, 1, 3, 7}, {two, 2, 4, 12}}) {
        double logprob;
        if (seed == 0) {
            FILE *fp = fopen(example_sequence.c_str(), "r");
            int *O, n;
            ReadSequence(fp, &n, &O);
            fclose(fp);
            fixtures::Matrix alpha(n, m.h.N);
            fixtures::Vector scale(n);
            ForwardWithScale(&m.h, n, O, alpha.m, scale.v, &logprob);
            free_ivector(O, 1, n);
        } else {
            fixtures::Sequence s(&m.h, seed, T);
            fixtures::Matrix alpha(T, m.h.N);
            fixtures::Vector scale(T);
            ForwardWithScale(&m.h, T, s.O, alpha.m, scale.v, &logprob);
        }
        want += file + "\t" + std::to_string(index) + "\t" + std::to_string(T) + "\t" + g17(logprob) + "\n";
    }
    EXPECT_EQ(o.out, want);
}

// Sequences of several lengths, split between files: the model written is
// the same bits for every number of threads, with one start or several, and
// whether the sequences come in one file or in several.
TEST_F(Hmmpost, FitIsTheSameForEveryThreadCountAndFileSplit) {
    fixtures::Model truth(3, 3, 21);
    std::vector<int> lengths = {40, 3, 90, 17, 1, 60, 25, 8, 33, 70, 12, 50};
    std::string all = dir.write("all.seq", sequence_file(&truth.h, 100, lengths));
    std::string front = dir.write("front.seq", sequence_file(&truth.h, 100, {40, 3, 90, 17, 1}));
    std::string back = dir.write("back.seq", sequence_file(&truth.h, 105, {60, 25, 8, 33, 70, 12, 50}));
    for (const std::vector<std::string> &start :
         {std::vector<std::string>{"-s", "2", "-N", "3", "-M", "3"},
          std::vector<std::string>{"-s", "2", "-N", "3", "-M", "3", "--restarts", "3"}}) {
        std::vector<std::string> base = {"fit", "--max-iter", "60"};
        base.insert(base.end(), start.begin(), start.end());
        auto with = [&](std::vector<std::string> extra) {
            std::vector<std::string> args = base;
            args.insert(args.end(), extra.begin(), extra.end());
            return run_hmmpost(args);
        };
        Outcome one = with({"-j", "1", all});
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(with({"-j", "8", all}).out, one.out);
        EXPECT_EQ(with({"--threads=3", front, back}).out, one.out);
        EXPECT_EQ(with({"-j", "1", back, front}).out, one.out) << "exact totals: the order of the sequences does not count";
    }
}

// The checkpointed form, forced by a budget smaller than any full arrays,
// gives every byte of the full-array form: the posterior tables (a long
// sequence in 1000 blocks, a short one, and one position), the scores, the
// paths and the fitted model; -v says which form ran.  Standard error is a
// pipe here, so the long pass draws no progress line on it.
TEST_F(Hmmpost, SmallMemoryGivesTheSameBytes) {
    ModelFile m(example_model);
    std::string seqs = dir.write("seqs.seq", sequence_file(&m.h, 5, {1000000, 30, 1}));
    std::string fit_seqs = dir.write("fit.seq", sequence_file(&m.h, 5, {3000, 200, 1}));
    // score keeps a few rows whatever the budget, and refuses --memory
    // (test_modelchoice_programs).
    for (const char *command : {"posterior", "decode"}) {
        SCOPED_TRACE(command);
        Outcome full = run_hmmpost({command, "--memory", "0", "-m", example_model, seqs});
        Outcome small = run_hmmpost({command, "--memory", "1K", "-m", example_model, seqs});
        ASSERT_EQ(full.status, 0) << full.err;
        EXPECT_EQ(small.status, 0) << small.err;
        EXPECT_EQ(small.out, full.out);
        EXPECT_EQ(small.err, full.err);
    }
    Outcome verbose = run_hmmpost({"posterior", "-v", "--memory", "1K", "-m", example_model, seqs});
    EXPECT_NE(verbose.err.find("sequence 1: checkpointed form, blocks of 1000 positions"), std::string::npos)
        << verbose.err;
    EXPECT_NE(verbose.err.find("sequence 3: full arrays"), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.err.find('\r'), std::string::npos);

    std::string M = std::to_string(m.h.M);
    Outcome full = run_hmmpost({"fit", "-N", "3", "-M", M, "-s", "4", "-j", "2", "--memory", "0", fit_seqs});
    Outcome small = run_hmmpost({"fit", "-v", "-N", "3", "-M", M, "-s", "4", "-j", "2", "--memory", "4K", fit_seqs});
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(small.status, 0) << small.err;
    EXPECT_EQ(small.out, full.out);
    EXPECT_NE(small.err.find("2 of 3 sequences run in the checkpointed form"), std::string::npos) << small.err;
}

// Runs hmmpost with standard error (and the terminal's input) on a
// pseudo-terminal and standard output on /dev/null; returns what the
// terminal received, and in *ok whether the run exited with status 0.
std::string run_on_terminal(const std::vector<std::string> &args, bool *ok) {
    int terminal;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) {
        *ok = false;
        return "forkpty failed";
    }
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        testutil::exec_hmmpost(args);
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) text.append(buffer, (size_t)n);
    close(terminal);
    int status;
    waitpid(pid, &status, 0);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return text;
}

// On a terminal a long pass redraws its progress line in place and erases
// it at the end; the run's own report is written as without it.
TEST_F(Hmmpost, ProgressLineOnATerminal) {
    ModelFile m(example_model);
    std::string seq = dir.write("long.seq", sequence_file(&m.h, 3, {4000000}));
    struct timespec began, ended;
    clock_gettime(CLOCK_MONOTONIC, &began);
    bool ok;
    std::string text = run_on_terminal({"posterior", "--memory", "1K", "-m", example_model, seq}, &ok);
    clock_gettime(CLOCK_MONOTONIC, &ended);
    ASSERT_TRUE(ok) << text;
    EXPECT_NE(text.find("#Log Prob: "), std::string::npos) << text;
    size_t drawn = text.find("\rhmmpost: posterior: ");
    double seconds = (double)(ended.tv_sec - began.tv_sec) + 1e-9 * (double)(ended.tv_nsec - began.tv_nsec);
    if (drawn == std::string::npos) {
        // Lines are drawn from a quarter of a second on, while the table is written.
        EXPECT_LT(seconds, 0.5) << "no progress line in " << seconds << " s: " << text;
        return;
    }
    EXPECT_NE(text.find(" of 4000000 ("), std::string::npos) << text;
    EXPECT_NE(text.find("s left"), std::string::npos) << text;
    size_t erased = text.rfind("\r\033[K");
    ASSERT_NE(erased, std::string::npos) << text;
    EXPECT_GT(erased, text.rfind("\rhmmpost: posterior: "));
    EXPECT_EQ(text.substr(erased + 4), "") << "nothing after the erasure";
}

// A fit's progress line names the start among the restarts, the iteration
// and the log-likelihood, and is erased before the report of the kept start.
TEST_F(Hmmpost, FitProgressLineNamesTheStart) {
    bool ok;
    std::string text = run_on_terminal(
        {"fit", "-N", "2", "-M", "3", "-s", "5", "--restarts", "2", "-j", "1", "--max-iter", "3", example_sequence},
        &ok);
    ASSERT_TRUE(ok) << text;
    size_t drawn = text.find("\rhmmpost: fit: seed 5: start 1 of 2, iteration 1, log-likelihood ");
    ASSERT_NE(drawn, std::string::npos) << text;
    size_t kept = text.find("hmmpost: kept the fit from seed ");
    ASSERT_NE(kept, std::string::npos) << text;
    size_t erased = text.rfind("\r\033[K", kept);
    ASSERT_NE(erased, std::string::npos) << text;
    EXPECT_GT(erased, text.rfind("\rhmmpost: fit: ", kept));
}

TEST_F(Hmmpost, MemorySizesAndTheirRefusals) {
    for (const char *size : {"0", "4096", "512K", "64m", "4G", "1T"}) {
        Outcome o = run_hmmpost({"decode", "--memory", size, "-m", example_model, example_sequence});
        EXPECT_EQ(o.status, 0) << size << ": " << o.err;
    }
    for (const char *size : {"", "-1", "4X", "4GB", "1.5G", " 4", "99999999999T"}) {
        Outcome o = run_hmmpost({"posterior", "--memory", size, "-m", example_model, example_sequence});
        EXPECT_EQ(o.status, 2) << "'" << size << "'";
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("--memory"), std::string::npos) << o.err;
    }
}

// The start kept is the one of the highest final log-likelihood among the
// seeds s..s+R-1, each fitted as HMMFit fits it.
TEST_F(Hmmpost, RestartsKeepTheBestStart) {
    fixtures::Model truth(3, 2, 5);
    std::vector<int> lengths = {80, 50, 65};
    std::string path = dir.write("data.seq", sequence_file(&truth.h, 30, lengths));
    Outcome o = run_hmmpost({"fit", "-v", "-s", "40", "-N", "3", "-M", "2", "--restarts", "5", path});
    ASSERT_EQ(o.status, 0) << o.err;

    std::vector<fixtures::Sequence *> seqs;
    for (size_t k = 0; k < lengths.size(); k++)
        seqs.push_back(new fixtures::Sequence(&truth.h, 30 + (int)k, lengths[k]));
    fixtures::SetOf set(seqs);
    int best_seed = 0;
    double best = NAN;
    for (int seed = 40; seed < 45; seed++) {
        fixtures::Model start(3, 2, seed);
        HMMFitOptions opt;
        HMMFitOptionsInit(&opt);
        opt.threads = 1;
        HMMFitResult r;
        ASSERT_EQ(HMMFit(&start.h, set.get(), &opt, &r), HMM_OK);
        EXPECT_NE(o.err.find("hmmpost: seed " + std::to_string(seed) + ": " + std::to_string(r.niter) +
                             " iterations, log-likelihood " + g17(r.logprobinit) + " at the start, " +
                             g17(r.logprobfinal) + " fitted\n"),
                  std::string::npos)
            << seed;
        if (isnan(best) || r.logprobfinal > best) {
            best = r.logprobfinal;
            best_seed = seed;
        }
    }
    for (fixtures::Sequence *s : seqs) delete s;
    EXPECT_NE(o.err.find("hmmpost: kept the fit from seed " + std::to_string(best_seed) + ", log-likelihood " +
                         g17(best) + "\n"),
              std::string::npos)
        << o.err;
    Outcome alone = run_hmmpost({"fit", "-s", std::to_string(best_seed), "-N", "3", "-M", "2", path});
    EXPECT_EQ(o.out, alone.out);
}

TEST_F(Hmmpost, FitReachingTheIterationCapWarnsAndSucceeds) {
    std::string fitted = dir.path() + "/capped.hmm";
    Outcome o = run_hmmpost({"fit", "-m", example_model, "--max-iter", "2", "-v", "-o", fitted, example_sequence});
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string> report = lines_of(o.err);
    ASSERT_EQ(report.size(), 5u) << o.err;
    EXPECT_EQ(report[0].rfind("hmmpost: iteration 1, ", 0), 0u);
    EXPECT_EQ(report[2].rfind("hmmpost: 2 iterations, ", 0), 0u);
    EXPECT_TRUE(std::regex_match(report[3], std::regex("hmmpost: warning: .*--max-iter 2.*tolerance 0.0001")))
        << report[3];
    EXPECT_EQ(report[4].rfind("hmmpost: fitted model: ", 0), 0u);
    EXPECT_EQ(ModelFile(fitted).h.N, 2);

    // With restarts, -v names every start that reached the cap, before the
    // line of the kept one; without -v only the kept start is warned of.
    std::vector<std::string> restarts = {"fit", "-N", "2", "-M", "3", "-s", "4", "--restarts", "3",
                                         "--max-iter", "2", example_sequence};
    std::vector<std::string> verbose = restarts;
    verbose.insert(verbose.begin() + 1, "-v");
    std::vector<std::string> lines = lines_of(run_hmmpost(verbose).err);
    std::vector<std::string> warned;
    for (const std::string &l : lines)
        if (l.rfind("hmmpost: warning: ", 0) == 0) warned.push_back(l);
    ASSERT_EQ(warned.size(), 3u) << run_hmmpost(verbose).err;
    for (int seed = 4; seed < 7; seed++)
        EXPECT_EQ(warned[seed - 4].rfind("hmmpost: warning: seed " + std::to_string(seed) + ": ", 0), 0u);
    auto kept = std::find_if(lines.begin(), lines.end(),
                             [](const std::string &l) { return l.rfind("hmmpost: kept the fit", 0) == 0; });
    ASSERT_NE(kept, lines.end());
    EXPECT_LT(std::find(lines.begin(), lines.end(), warned.back()), kept);
    std::string quiet = run_hmmpost(restarts).err;
    size_t first = quiet.find("warning: ");
    EXPECT_NE(first, std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("warning: ", first + 1), std::string::npos) << quiet;
}

TEST_F(Hmmpost, HelpAndVersionGoToStandardOutput) {
    Outcome help = run_hmmpost({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char *command : {"init", "sample", "fit", "posterior", "decode", "score"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(std::regex_search(help.out, std::regex(std::string("\n  ") + command + " +\\S")));
        for (const char *flag : {"--help", "-h"}) {
            Outcome o = run_hmmpost({command, flag, "never-read.seq"});
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.out.rfind(std::string("Usage: hmmpost ") + command + " ", 0), 0u) << o.out;
        }
    }
    Outcome version = run_hmmpost({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("hmmpost \\d+\\.\\d+\\.\\d+\n"))) << version.out;
}

// Usage errors: status 2, the fault in one line, then the pointer to the
// help.  Faults of files and data: status 1, one line naming the file.
// Nothing on standard output either way.
TEST_F(Hmmpost, RefusalsNameTheFault) {
    std::string seq = dir.write("good.seq", "T= 3\n1 2 3\n");
    std::string bad_symbol = dir.write("bad.seq", "T= 2\n1 2\nT= 4\n1 3 5 2\n");
    std::string empty = dir.write("empty.seq", "");
    std::string broken = dir.write("broken.hmm", "M= 3\nN= 2\nA:\n0.5 0.5\n0.5\n");
    // Another name of an existing file, and of one that the first open
    // creates.
    std::string kept = dir.write("kept.seq", "kept\n");
    std::string fresh = dir.path() + "/fresh.seq";
    // Labels for good.seq (one sequence of 3) under a model of 2 states.
    std::string two_labels = dir.write("two.lab", "T= 3\n0 1 2\nT= 3\n1 1 1\n");
    std::string short_labels = dir.write("short.lab", "T= 2\n0 1\n");
    std::string bad_label = dir.write("bad.lab", "T= 3\n0 3 1\n");
    std::string cut_labels = dir.write("cut.lab", "T= 3\n0 1\n");
    std::string one_position = dir.write("one.seq", "T= 1\n2\n");
    // No state emits symbol 3, the last of good.seq.
    std::string no_three = dir.write("no3.hmm", "M= 3\nN= 2\nA:\n0.5 0.5\n0.5 0.5\nB:\n0.5 0.5 0\n0.5 0.5 0\npi:\n0.5 0.5\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> words;  // each must stand in the first line
    };
    const std::vector<Case> cases = {
        {{}, 2, {"no command"}},
        {{"frobnicate"}, 2, {"'frobnicate'", "not a command"}},
        {{"--frobnicate"}, 2, {"'--frobnicate'"}},
        {{"init"}, 2, {"-N"}},
        {{"init", "-N", "2"}, 2, {"-M"}},
        {{"init", "-N", "0", "-M", "2"}, 2, {"-N", "at least 1", "0"}},
        {{"init", "-N", "2x", "-M", "2"}, 2, {"-N", "integer", "'2x'"}},
        {{"init", "-N", " 2", "-M", "2"}, 2, {"-N", "integer"}},
        {{"init", "-N", "2", "-M", "2", "-s", "2147483648"}, 2, {"-s", "too large"}},
        {{"init", "-N", "2", "-M", "2", "-s", "-99999999999999999999"}, 2, {"-s", "too small"}},
        {{"init", "-N", "-99999999999999999999", "-M", "2"}, 2, {"-N", "at least 1"}},
        {{"init", "-N", "2", "-M", "2", "leftover"}, 2, {"'leftover'"}},
        {{"init", "-q"}, 2, {"unknown option", "'-q'"}},
        {{"init", "--states", "2"}, 2, {"unknown option", "'--states'"}},
        {{"sample", "-m", model, "-T"}, 2, {"'-T'", "needs an argument"}},
        {{"sample", "-m", model, "-T", "5", "--states", "-"}, 2, {"standard output"}},
        {{"sample", "-m", model, "-T", "5", "--states", kept, "-o", dir.path() + "/./kept.seq"},
         2,
         {"same file", kept, dir.path() + "/./kept.seq"}},
        {{"sample", "-m", model, "-T", "5", "--states", fresh, "-o", dir.path() + "/./fresh.seq"},
         2,
         {"same file", fresh}},
        {{"sample", "-T", "5"}, 2, {"-m"}},
        {{"fit", "-m", model}, 2, {"no sequence file"}},
        {{"fit", seq}, 2, {"-m", "-N", "-M"}},
        {{"fit", "-N", "2", seq}, 2, {"-M"}},
        {{"fit", "-m", model, "-s", "1", seq}, 2, {"excludes"}},
        {{"fit", "-m", model, "--restarts", "2", seq}, 2, {"--restarts"}},
        {{"fit", "-m", model, "--tol", "small", seq}, 2, {"--tol", "'small'"}},
        {{"fit", "-m", model, "--tol", "nan", seq}, 2, {"--tol", "'nan'"}},
        {{"fit", "-m", model, "--rtol", "0", seq}, 2, {"--rtol", "above 0", "'0'"}},
        {{"fit", "-m", model, "--rtol", "-1e-6", seq}, 2, {"--rtol", "'-1e-6'"}},
        {{"fit", "-m", model, "--tol", "1", "--rtol", "1e-6", seq}, 2, {"--tol", "--rtol"}},
        {{"fit", "-m", model, "--prior", "-1", seq}, 2, {"--prior", "'-1'"}},
        {{"fit", "-m", model, "--prior-A", "nan", seq}, 2, {"--prior-A", "'nan'"}},
        {{"fit", "-m", model, "--prior-B", "inf", seq}, 2, {"--prior-B", "'inf'"}},
        {{"fit", "-m", model, "--prior-pi", "x", seq}, 2, {"--prior-pi", "'x'"}},
        {{"fit", "-m", model, "--prior-pi", "0.5", "--classic", seq}, 2, {"--classic"}},
        {{"fit", "-m", model, "--fix", "pi,C", seq}, 2, {"--fix", "'pi,C'"}},
        {{"fit", "-m", model, "--fix", "", seq}, 2, {"--fix"}},
        {{"fit", "-m", model, "--fix", "A,", seq}, 2, {"--fix"}},
        {{"fit", "-m", model, "--labels", two_labels, seq}, 1, {two_labels, "2 label sequences for 1 sequence"}},
        {{"fit", "-m", model, "--labels", short_labels, seq}, 1, {short_labels, "sequence 1", "2 labels", "3 positions", seq}},
        {{"fit", "-m", model, "--labels", bad_label, seq}, 1, {bad_label, "sequence 1", "position 2", "holds 3", "0..2"}},
        {{"fit", "-m", model, "--labels", cut_labels, seq}, 1, {cut_labels, "sequence 1"}},
        {{"fit", "-m", model, "--labels", "missing.lab", seq}, 1, {"missing.lab", "cannot open"}},
        // One position has no transitions: the classic rule's A is 0/0.
        {{"fit", "--classic", "-m", model, one_position}, 1, {"the fit failed", "iteration 1", "not finite"}},
        {{"fit", "-m", no_three, seq}, 1, {"the fit failed", "the start", seq, "sequence 1", "probability 0", "position 3"}},
        {{"fit", "-m", model, "-j", "0", seq}, 2, {"-j", "at least 1"}},
        {{"fit", "-m", model, "--verbose=yes", seq}, 2, {"'--verbose'", "takes no argument"}},
        {{"fit", "--t", "2", "-m", model, seq}, 2, {"ambiguous option '--t'", "--tol or --threads"}},
        {{"fit", "--m=x", seq}, 2, {"ambiguous option '--m'", "--model, --max-iter or --memory"}},
        {{"posterior", "-m", model, "-", "-"}, 2, {"'-' (standard input) given twice"}},
        {{"fit", "-m", "missing.hmm", "-", seq, "-"}, 2, {"'-' (standard input) given twice"}},
        {{"posterior", "-m", model, "--labels", "-", "-"}, 2, {"'-' (standard input) given twice"}},
        {{"fit", "-m", model, "--labels", "-", seq, "-"}, 2, {"'-' (standard input) given twice"}},
        {{"decode", "-m"}, 2, {"'-m'", "needs an argument"}},
        {{"score", seq}, 2, {"-m"}},
        {{"posterior", "-m", "missing.hmm", seq}, 1, {"missing.hmm", "cannot open"}},
        {{"posterior", "-m", broken, seq}, 1, {broken, "not a model file", "A[2][2]"}},
        {{"score", "-m", model, seq, "missing.seq"}, 1, {"missing.seq", "cannot open"}},
        // A read that fails says so in one form, whatever the file holds.
        {{"score", "-m", model, seq, dir.path()}, 1, {dir.path() + ": cannot read: " + strerror(EISDIR)}},
        {{"score", "-m", dir.path(), seq}, 1, {dir.path() + ": cannot read: " + strerror(EISDIR)}},
        {{"posterior", "-m", model, "--labels", dir.path(), seq}, 1, {dir.path() + ": cannot read: " + strerror(EISDIR)}},
        {{"compare", dir.path(), seq}, 1, {dir.path() + ": cannot read: " + strerror(EISDIR)}},
        {{"score", "-m", model, dir.path()}, 1, {dir.path(), "Is a directory"}},
        {{"score", "-m", dir.path(), seq}, 1, {dir.path(), "Is a directory"}},
        {{"score", "-m", model, seq, bad_symbol}, 1, {bad_symbol, "sequence 2", "position 3", "holds 5", "1..3"}},
        {{"fit", "-N", "2", "-M", "4", "-s", "1", bad_symbol}, 1, {bad_symbol, "sequence 2", "position 3", "1..4"}},
        {{"decode", "-m", model, seq, empty}, 1, {empty}},
        {{"fit", "-m", model, "-o", dir.path() + "/no/such/dir.hmm", seq}, 1, {"no/such/dir.hmm", "cannot open"}},
        // Random models beyond any machine's memory, and beyond a size_t,
        // refused before the draw touches a page.
        {{"init", "-N", "1000000", "-M", "1000000", "-s", "1"},
         1,
         {"1000000 states and 1000000 symbols", "TiB", "physical memory"}},
        {{"init", "-N", "2147483647", "-M", "2147483647", "-s", "1"}, 1, {"2147483647 states", "16.0 EiB"}},
        {{"fit", "-N", "1000000", "-M", "2", "-s", "1", seq}, 1, {"1000000 states and 2 symbols", "physical memory"}},
        {{"fit", "-N", "20000", "-M", "2", "-s", "1", "--restarts", "100000", seq},
         1,
         {"100000 random starts of 20000 states", "physical memory"}},
    };
    for (const Case &c : cases) {
        std::string command = c.args.empty() || c.args[0][0] == '-' || c.args[0] == "frobnicate" ? "" : c.args[0];
        std::string line = "hmmpost";
        for (const std::string &a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        Outcome o = run_hmmpost(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, "");
        std::vector<std::string> lines = lines_of(o.err);
        ASSERT_EQ(lines.size(), c.status == 2 ? 2u : 1u) << o.err;
        EXPECT_EQ(lines[0].rfind("hmmpost: ", 0), 0u) << o.err;
        for (const std::string &w : c.words) EXPECT_NE(lines[0].find(w), std::string::npos) << w << " in " << o.err;
        if (c.status == 2) {
            EXPECT_EQ(lines[1], command.empty() ? "Try 'hmmpost --help'." : "Try 'hmmpost " + command + " --help'.");
        }
    }
    EXPECT_EQ(testutil::read_file(kept), "kept\n") << "refused before it was truncated";
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "the refused run leaves no file of its own";
}

TEST_F(Hmmpost, FailedWriteOfTheResultsIsAnError) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string h = testutil::hmmpost();
    const std::vector<std::vector<std::string>> cases = {
        {h, "init", "-N", "2", "-M", "2", "-s", "1"},
        {h, "sample", "-m", model, "-T", "20000", "-s", "1"},
        {h, "fit", "-m", example_model, example_sequence},
        {h, "posterior", "-m", example_model, example_sequence},
        {h, "decode", "-m", example_model, example_sequence},
        {h, "score", "-m", example_model, example_sequence},
        {h, "--help"},
    };
    for (const std::vector<std::string> &argv : cases) {
        SCOPED_TRACE(argv[1]);
        Outcome o = testutil::run_program_redirected(argv, nullptr, true);
        EXPECT_EQ(o.status, 1);
        std::vector<std::string> lines = lines_of(o.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex("hmmpost: standard output: write failed: .+")))
            << o.err;
    }
}


// Each option of a fit reaches the library's fit as it says: the model
// written is HMMFit's with those options, bit for bit; the last of
// the pseudo-count options wins, and the parts held with --fix are the
// start's.
TEST_F(Hmmpost, FitOptionsGiveTheLibrarysFit) {
    fixtures::Model truth(3, 3, 21);
    std::vector<int> lengths = {40, 90, 17};
    std::string data = dir.write("data.seq", sequence_file(&truth.h, 100, lengths));
    std::vector<std::unique_ptr<fixtures::Sequence>> drawn;
    for (size_t k = 0; k < lengths.size(); k++)
        drawn.push_back(std::make_unique<fixtures::Sequence>(&truth.h, 100 + (int)k, lengths[k]));
    fixtures::SetOf set(drawn);
    struct Case {
        std::vector<std::string> args;
        std::function<void(HMMFitOptions *)> set;
    };
    const std::vector<Case> cases = {
        {{}, [](HMMFitOptions *) {}},
        {{"--classic"}, [](HMMFitOptions *o) { o->rule = HMM_RULE_CLASSIC; }},
        {{"--prior", "0.5"}, [](HMMFitOptions *o) { o->prior_A = o->prior_B = o->prior_pi = 0.5; }},
        {{"--prior-A", "2", "--prior", "1", "--prior-B", "3"},
         [](HMMFitOptions *o) { o->prior_A = o->prior_pi = 1, o->prior_B = 3; }},
        {{"--fix", "pi,B"}, [](HMMFitOptions *o) { o->fix = HMM_FIX_PI | HMM_FIX_B; }},
        {{"--fix", "A", "--prior-pi", "0.25"}, [](HMMFitOptions *o) { o->fix = HMM_FIX_A, o->prior_pi = 0.25; }},
        {{"--rtol", "1e-7"}, [](HMMFitOptions *o) { o->rtol = 1e-7; }},
        {{"--tol", "0.5", "--classic"}, [](HMMFitOptions *o) { o->tolerance = 0.5, o->rule = HMM_RULE_CLASSIC; }},
    };
    std::string fitted = dir.path() + "/fitted.hmm";
    for (const Case &c : cases) {
        std::vector<std::string> args = {"fit", "-s", "2", "-N", "3", "-M", "3", "--max-iter", "50", "-o", fitted};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(data);
        std::string line;
        for (const std::string &a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        Outcome o = run_hmmpost(args);
        ASSERT_EQ(o.status, 0) << o.err;

        fixtures::Model start(3, 3, 2), want(3, 3, 2);
        HMMFitOptions opt;
        HMMFitOptionsInit(&opt);
        opt.max_iter = 50;
        c.set(&opt);
        HMMFitResult r;
        ASSERT_EQ(HMMFit(&want.h, set.get(), &opt, &r), HMM_OK);
        ModelFile got(fitted);
        expect_same_model(got.h, want.h);
        for (int i = 1; i <= 3; i++) {
            if (opt.fix & HMM_FIX_PI) {
                EXPECT_PRED_FORMAT2(SameBits, got.h.pi[i], start.h.pi[i]);
            }
            for (int k = 1; k <= 3; k++)
                if (opt.fix & HMM_FIX_B) {
                    EXPECT_PRED_FORMAT2(SameBits, got.h.B[i][k], start.h.B[i][k]);
                }
        }
    }
}

// The names of the hidden files in a folder: what a temporary would leave.
std::vector<std::string> hidden_files(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    for (struct dirent *e; d && (e = readdir(d));)
        if (e->d_name[0] == '.' && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
}

// Starts hmmpost with standard output and standard error on the given
// descriptors (-1: /dev/null), SIGPIPE at its default.
pid_t start_hmmpost(const std::vector<std::string> &args, int out, int err) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out >= 0 ? out : null, 1);
        dup2(err >= 0 ? err : null, 2);
        signal(SIGPIPE, SIG_DFL);
        testutil::exec_hmmpost(args);
    }
    return pid;
}

int signal_of(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

// The peak resident memory (VmHWM) of a running process, in bytes; 0 when
// it cannot be read.
size_t peak_resident_bytes(pid_t pid) {
    std::string status = testutil::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : (size_t)strtoull(status.c_str() + at + 6, nullptr, 10) << 10;
}

// What posterior -v says the full arrays take is what the pass holds: its
// peak, read once the table starts to come (every array is then
// allocated and touched) while a full pipe holds the program, is that
// figure and the program's own few megabytes.
TEST_F(Hmmpost, PosteriorVerboseSaysWhatTheFullArraysHold) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory is resident too";
#endif
    std::string model = dir.path() + "/wide.hmm", seq = dir.path() + "/long.seq";
    ASSERT_EQ(run_hmmpost({"init", "-N", "16", "-M", "4", "-s", "3", "-o", model}).status, 0);
    ASSERT_EQ(run_hmmpost({"sample", "-m", model, "-T", "400000", "-s", "1", "-o", seq}).status, 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    FILE *err = tmpfile();
    ASSERT_NE(err, nullptr);
    pid_t pid = start_hmmpost({"posterior", "-v", "--memory", "0", "-m", model, seq}, out[1], fileno(err));
    close(out[1]);
    struct pollfd ready = {out[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 60000), 1);
    size_t peak = peak_resident_bytes(pid);
    char buf[65536];
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    EXPECT_EQ(signal_of(pid), 0);
    std::string report = testutil::read_file("/proc/self/fd/" + std::to_string(fileno(err)));
    fclose(err);

    size_t held = HMMPosteriorFullFormBytes(400000, 16, 4);
    char text[32];
    snprintf(text, sizeof text, "%.1f MiB", held / 1048576.0);
    EXPECT_NE(report.find(std::string("sequence 1: full arrays, ") + text), std::string::npos) << report;
    EXPECT_GE(peak, held) << report;
    EXPECT_LE(peak, held + (12u << 20)) << report;
}

// A file named with -o or --states is replaced only by complete output: a
// refused fit, SIGINT, SIGTERM or SIGHUP mid-fit, and a broken pipe on
// standard error or standard output leave the old file byte for byte and
// no temporary beside it; a complete run replaces it, keeping its mode.
TEST_F(Hmmpost, OutputsReplaceTheirTargetOnlyWhenComplete) {
    fixtures::Model truth(3, 3, 8);
    std::string data = dir.write("data.seq", sequence_file(&truth.h, 1, {20000, 5000}));
    const std::string old_text = "old model, kept\n";
    std::string target = dir.write("old.hmm", old_text);
    auto expect_untouched = [&] {
        EXPECT_EQ(testutil::read_file(target), old_text);
        EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>{});
    };
    // Runs until stopped: no tolerance and no cap.
    std::vector<std::string> endless = {"fit", "-s", "1", "-N", "3", "-M", "3", "--tol", "-inf", "--max-iter", "0",
                                        "-j", "2", "-o", target, data};

    std::string zero = dir.write("zero.hmm", "M= 3\nN= 2\nA:\n0.5 0.5\n0.5 0.5\nB:\n0.5 0.5 0\n0.5 0.5 0\npi:\n0.5 0.5\n");
    Outcome refused = run_hmmpost({"fit", "-m", zero, "-o", target, data});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the fit failed"), std::string::npos) << refused.err;
    expect_untouched();

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        pid_t pid = start_hmmpost(endless, -1, -1);
        // The temporary exists from before the fit begins.
        for (int k = 0; k < 500 && hidden_files(dir.path()).empty(); k++) usleep(10000);
        usleep(100000);
        kill(pid, sig);
        EXPECT_EQ(signal_of(pid), sig);
        expect_untouched();
    }

    // fit -v ... 2>&1 | head -2
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<std::string> verbose = endless;
    verbose.insert(verbose.begin() + 1, "-v");
    pid_t pid = start_hmmpost(verbose, pipe_fds[1], pipe_fds[1]);
    close(pipe_fds[1]);
    FILE *reader = fdopen(pipe_fds[0], "r");
    char line[4096];
    for (int k = 0; k < 2; k++) EXPECT_NE(fgets(line, sizeof line, reader), nullptr);
    fclose(reader);
    EXPECT_EQ(signal_of(pid), SIGPIPE);
    expect_untouched();

    // sample --states old.hmm ... | head -c 100
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    pid = start_hmmpost({"sample", "-m", example_model, "-T", "1000", "-n", "100000", "-s", "1", "--states", target},
                        pipe_fds[1], -1);
    close(pipe_fds[1]);
    EXPECT_EQ(read(pipe_fds[0], line, 100), 100);
    close(pipe_fds[0]);
    EXPECT_EQ(signal_of(pid), SIGPIPE);
    expect_untouched();

    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    Outcome complete = run_hmmpost({"fit", "-m", example_model, "--max-iter", "3", "-o", target, example_sequence});
    ASSERT_EQ(complete.status, 0) << complete.err;
    EXPECT_EQ(testutil::read_file(target), run_hmmpost({"fit", "-m", example_model, "--max-iter", "3", example_sequence}).out);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>{});
}

// Runs hmmpost with every file it writes limited to `bytes`
// (RLIMIT_FSIZE; SIGXFSZ ignored, so that a write past the limit fails with
// EFBIG instead of ending the process).
Outcome run_hmmpost_with_file_limit(const std::vector<std::string> &args, rlim_t bytes) {
    return testutil::run_in_child([&] {
        struct rlimit limit = {bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        signal(SIGXFSZ, SIG_IGN);
        testutil::exec_hmmpost(args);
    });
}

// A write to a named file that fails part-way (the file system full, a
// quota) is one error line naming the file, status 1, and the old file as
// it was with no temporary left beside it.
TEST_F(Hmmpost, AWriteThatFailsPartwayLeavesTheOldFile) {
    const std::string old_text = "old contents, kept\n";
    std::string target = dir.path() + "/target";
    ModelFile example(example_model);
    std::string data = dir.write("data.seq", sequence_file(&example.h, 2, {3000}));
    const std::vector<std::vector<std::string>> runs = {
        {"init", "-N", "30", "-M", "30", "-s", "1", "-o", target},
        {"sample", "-m", example_model, "-T", "20000", "-s", "1", "-o", target},
        {"sample", "-m", example_model, "-T", "20000", "-s", "1", "-o", "/dev/null", "--states", target},
        {"fit", "-N", "20", "-M", "4", "-s", "1", "--tol", "1e300", "-o", target, data},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
        dir.write("target", old_text);
        Outcome o = run_hmmpost_with_file_limit(args, 4096);
        EXPECT_EQ(o.status, 1) << o.err;
        const std::string seed = "hmmpost: seed 1\n";  // every run draws
        ASSERT_EQ(o.err.compare(0, seed.size(), seed), 0) << o.err;
        std::string error = o.err.substr(seed.size());
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_EQ(error.rfind("hmmpost: " + target + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(strerror(EFBIG)), std::string::npos) << error;
        EXPECT_EQ(testutil::read_file(target), old_text);
        EXPECT_EQ(hidden_files(dir.path()), std::vector<std::string>{});
    }
}

// A label file that gives every state is the supervised estimate: each row
// of the fitted model is the counted transitions, first states and emissions
// of the true paths divided by their sum, to the bit, reached in one
// re-estimation; a
// label file of zeros is no labels at all; and partial labels give the same
// bytes for every thread count and memory budget.
TEST_F(Hmmpost, LabelsGiveTheSupervisedEstimate) {
    ModelFile truth(example_model);
    std::string data = dir.path() + "/data.seq", paths = dir.path() + "/paths.seq";
    ASSERT_EQ(run_hmmpost({"sample", "-m", example_model, "-T", "300", "-n", "4", "-s", "9", "--states", paths, "-o", data})
                  .status,
              0);
    std::string start = dir.path() + "/start.hmm";
    ASSERT_EQ(run_hmmpost({"init", "-N", "2", "-M", "3", "-s", "3", "-o", start}).status, 0);

    // The counts of the true paths.
    std::vector<std::vector<int>> O, q;
    for (auto [path, into] : {std::pair{data, &O}, std::pair{paths, &q}}) {
        FILE *fp = fopen(path.c_str(), "r");
        HMMSequenceSet set{};
        ASSERT_EQ(HMMReadSequenceSet(fp, 0, &set, nullptr, 0), HMM_OK);
        fclose(fp);
        ASSERT_EQ(set.count, 4);
        // Indexed from 1 as the set holds them; entry 0 is not the set's.
        for (int k = 0; k < 4; k++) {
            into->emplace_back(1, 0);
            into->back().insert(into->back().end(), set.seq[k].O + 1, set.seq[k].O + set.seq[k].T + 1);
        }
        HMMFreeSequenceSet(&set);
    }
    double a[3][3] = {}, b[3][4] = {}, p[3] = {};
    for (int k = 0; k < 4; k++) {
        p[q[k][1]] += 1;
        for (int t = 1; t <= 300; t++) {
            b[q[k][t]][O[k][t]] += 1;
            if (t < 300) a[q[k][t]][q[k][t + 1]] += 1;
        }
    }
    std::string supervised = dir.path() + "/supervised.hmm";
    Outcome o = run_hmmpost({"fit", "-v", "-m", start, "--labels", paths, "-o", supervised, data});
    ASSERT_EQ(o.status, 0) << o.err;
    ModelFile got(supervised);
    for (int i = 1; i <= 2; i++) {
        EXPECT_PRED_FORMAT2(SameBits, got.h.pi[i], p[i] / (p[1] + p[2]));
        for (int j = 1; j <= 2; j++) EXPECT_PRED_FORMAT2(SameBits, got.h.A[i][j], a[i][j] / (a[i][1] + a[i][2]));
        for (int s = 1; s <= 3; s++)
            EXPECT_PRED_FORMAT2(SameBits, got.h.B[i][s], b[i][s] / (b[i][1] + b[i][2] + b[i][3]));
    }
    EXPECT_NE(o.err.find("hmmpost: 2 iterations,"), std::string::npos) << o.err;

    std::string zeros, partial;
    for (int k = 0; k < 4; k++) {
        zeros += "T= 300\n";
        partial += "T= 300\n";
        for (int t = 1; t <= 300; t++) {
            zeros += "0 ";
            partial += std::to_string(t % 7 == 0 ? q[k][t] : 0) + " ";
        }
        zeros += "\n";
        partial += "\n";
    }
    std::string zero_labels = dir.write("zeros.lab", zeros), partial_labels = dir.write("partial.lab", partial);
    Outcome unlabelled = run_hmmpost({"fit", "-m", start, data});
    EXPECT_EQ(run_hmmpost({"fit", "-m", start, "--labels", zero_labels, data}).out, unlabelled.out);
    Outcome one = run_hmmpost({"fit", "-m", start, "--labels", partial_labels, "-j", "1", "--memory", "0", data});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out, unlabelled.out);
    EXPECT_EQ(run_hmmpost({"fit", "-m", start, "--labels", partial_labels, "-j", "3", "--memory", "2K", data}).out, one.out);
}

}  // namespace
