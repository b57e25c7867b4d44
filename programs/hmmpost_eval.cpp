// The commands that evaluate sequences under a model without changing it:
// posterior (the state posteriors of each position), decode (the most
// probable state path) and score (the log-likelihood).  Each reads the
// model, then every sequence of its operands, and checks every symbol
// before it writes anything.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "hmmpost_cli.h"
#include "posttable.h"

namespace {

const char kPosteriorHelp[] =
    "Usage: hmmpost posterior -m <model> <seqfile>...\n"
    "\n"
    "Prints the posterior table of each sequence: one line per position, the\n"
    "position (\"%5d\") and each state's posterior probability (\"%12.8f\").  The\n"
    "tables of several sequences are separated by one empty line.  The\n"
    "log-likelihood of each sequence goes to standard error as \"#Log Prob: %E\".\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     the model file ('-': standard input)\n"
    "  -h, --help             print this help\n";

const char kDecodeHelp[] =
    "Usage: hmmpost decode -m <model> [--segments] <seqfile>...\n"
    "\n"
    "Prints the most probable state path (Viterbi) of each sequence: one line per\n"
    "position, the position (\"%5d\"), a blank and the state.  The paths of several\n"
    "sequences are separated by one empty line.  The log-probability of each path\n"
    "goes to standard error as \"#Path Log Prob: %.17g\".\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     the model file ('-': standard input)\n"
    "      --segments         print runs of one state instead: first position, last\n"
    "                         position, state\n"
    "  -h, --help             print this help\n";

const char kScoreHelp[] =
    "Usage: hmmpost score -m <model> <seqfile>...\n"
    "\n"
    "Prints one line per sequence, in input order, its fields separated by tabs:\n"
    "the file, the sequence's index in that file (from 1), its length, and its\n"
    "log-likelihood with 17 significant digits.\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     the model file ('-': standard input)\n"
    "  -h, --help             print this help\n";

enum { kSegmentsOption = 256 };

// The model and the checked sequences of a command line "-m <model>
// [--segments] <seqfile>...".
struct Evaluation {
    HMM hmm{};
    SequenceInput in;
    bool segments = false;

    Evaluation(int argc, char **argv, const char *help, bool takes_segments) {
        static const struct option with_segments[] = {{"model", required_argument, nullptr, 'm'},
                                                      {"segments", no_argument, nullptr, kSegmentsOption},
                                                      {nullptr, 0, nullptr, 0}};
        static const struct option model_only[] = {{"model", required_argument, nullptr, 'm'},
                                                   {nullptr, 0, nullptr, 0}};
        const OptionSpec spec = {"m:", takes_segments ? with_segments : model_only, help};
        const char *model = nullptr;
        for (int c; (c = NextOption(argc, argv, spec)) != -1;) {
            if (c == 'm') model = optarg;
            if (c == kSegmentsOption) segments = true;
        }
        if (model == nullptr) UsageError("-m <model> is required");
        if (optind >= argc) UsageError("no sequence file given");
        ReadModelFile(model, &hmm);
        ReadSequenceOperands(argc - optind, argv + optind, &in);
        CheckSymbols(in, hmm.M);
    }
    ~Evaluation() {
        FreeSequenceInput(&in);
        FreeHMM(&hmm);
    }
    int count() const { return in.set.count; }
    int T(int k) const { return in.set.T[k]; }
    int *O(int k) const { return in.set.O[k]; }
};

// Consecutive blocks of standard output are separated by one empty line,
// the block convention of gnuplot and of awk's paragraph mode.
void separate_block(int k) {
    if (k > 0) putchar('\n');
}

void write_path(int T, const int *q, bool segments) {
    if (!segments) {
        for (long long t = 1; t <= T; t++) printf("%5lld %d\n", t, q[t]);
        return;
    }
    for (long long first = 1, t = 1; t <= T; t++)
        if (t == T || q[t + 1] != q[t]) {
            printf("%5lld %5lld %d\n", first, t, q[t]);
            first = t + 1;
        }
}

}  // namespace

int RunPosterior(int argc, char **argv) {
    Evaluation e(argc, argv, kPosteriorHelp, false);
    PassArrays w;
    AllocPassArrays(&w, e.in.longest, e.hmm.N, true);
    for (int k = 0; k < e.count(); k++) {
        double logprob;
        ForwardWithScale(&e.hmm, e.T(k), e.O(k), w.alpha, w.scale, &logprob);
        BackwardWithScale(&e.hmm, e.T(k), e.O(k), w.beta, w.scale);
        ComputeGamma(&e.hmm, e.T(k), w.alpha, w.beta, w.gamma);
        fprintf(stderr, "#Log Prob: %E\n", logprob);
        separate_block(k);
        if (!WritePosteriorTable(stdout, e.T(k), e.hmm.N, w.gamma))
            Refuse("standard output: write failed: %s", strerror(errno));
    }
    CloseOutput(stdout, nullptr);
    FreePassArrays(&w);
    return 0;
}

int RunDecode(int argc, char **argv) {
    Evaluation e(argc, argv, kDecodeHelp, true);
    int *q = static_cast<int *>(calloc((size_t)e.in.longest + 1, sizeof(int)));
    if (q == nullptr) Refuse("out of memory for a path of %d positions", e.in.longest);
    for (int k = 0; k < e.count(); k++) {
        double logprob;
        int status = ViterbiLog(&e.hmm, e.T(k), e.O(k), q, &logprob);
        if (status != HMM_OK)
            Refuse("%s: sequence %d: %s", InputName(e.in.file[k]), e.in.index[k], HMMStatusText(status));
        fprintf(stderr, "#Path Log Prob: %.17g\n", logprob);
        separate_block(k);
        write_path(e.T(k), q, e.segments);
        CheckOutput(stdout, nullptr);
    }
    CloseOutput(stdout, nullptr);
    free(q);
    return 0;
}

int RunScore(int argc, char **argv) {
    Evaluation e(argc, argv, kScoreHelp, false);
    PassArrays w;
    AllocPassArrays(&w, e.in.longest, e.hmm.N, false);
    for (int k = 0; k < e.count(); k++) {
        double logprob;
        ForwardWithScale(&e.hmm, e.T(k), e.O(k), w.alpha, w.scale, &logprob);
        printf("%s\t%d\t%d\t%.17g\n", e.in.file[k], e.in.index[k], e.T(k), logprob);
    }
    CloseOutput(stdout, nullptr);
    FreePassArrays(&w);
    return 0;
}
