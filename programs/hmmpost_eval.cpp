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

#define MEMORY_HELP                                                                   \
    "      --memory <size>    working-memory budget: bytes, or a number with K, M, G\n" \
    "                         or T (powers of 1024); 0: no limit (default: a\n"        \
    "                         quarter of the physical memory)\n"

const char kPosteriorHelp[] =
    "Usage: hmmpost posterior -m <model> [--memory <size>] [-v] <seqfile>...\n"
    "\n"
    "Prints the posterior table of each sequence: one line per position, the\n"
    "position (\"%5d\") and each state's posterior probability (\"%12.8f\").  The\n"
    "tables of several sequences are separated by one empty line.  The\n"
    "log-likelihood of each sequence goes to standard error as \"#Log Prob: %E\".\n"
    "A sequence whose full arrays (about 24 bytes per position and state) do not\n"
    "fit the memory budget runs in the checkpointed form, in O(sqrt(T)) memory\n"
    "for about twice the time, with the same output.\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     the model file ('-': standard input)\n"
    MEMORY_HELP
    "  -v, --verbose          say on standard error which form each sequence ran in\n"
    "  -h, --help             print this help\n";

const char kDecodeHelp[] =
    "Usage: hmmpost decode -m <model> [--segments] [--memory <size>] [-v] <seqfile>...\n"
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
    MEMORY_HELP
    "  -v, --verbose          say on standard error how much memory each path took\n"
    "  -h, --help             print this help\n";

const char kScoreHelp[] =
    "Usage: hmmpost score -m <model> [--memory <size>] [-v] <seqfile>...\n"
    "\n"
    "Prints one line per sequence, in input order, its fields separated by tabs:\n"
    "the file, the sequence's index in that file (from 1), its length, and its\n"
    "log-likelihood with 17 significant digits.  The forward pass keeps only a\n"
    "few rows, so any length runs in a few kilobytes besides the sequence.\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     the model file ('-': standard input)\n"
    MEMORY_HELP
    "  -v, --verbose          say on standard error how each sequence was scored\n"
    "  -h, --help             print this help\n";

enum { kSegmentsOption = 256, kMemoryOption };

// The model and the checked sequences of a command line "-m <model>
// [--segments] [--memory <size>] [-v] <seqfile>...".
struct Evaluation {
    HMM hmm{};
    SequenceInput in;
    bool segments = false, verbose = false;
    size_t memory = DefaultMemory();

    Evaluation(int argc, char **argv, const char *help, bool takes_segments) {
        static const struct option with_segments[] = {{"model", required_argument, nullptr, 'm'},
                                                      {"segments", no_argument, nullptr, kSegmentsOption},
                                                      {"memory", required_argument, nullptr, kMemoryOption},
                                                      {"verbose", no_argument, nullptr, 'v'},
                                                      {nullptr, 0, nullptr, 0}};
        static const struct option model_only[] = {{"model", required_argument, nullptr, 'm'},
                                                   {"memory", required_argument, nullptr, kMemoryOption},
                                                   {"verbose", no_argument, nullptr, 'v'},
                                                   {nullptr, 0, nullptr, 0}};
        const CommandOptions options = {"m:v", takes_segments ? with_segments : model_only, help};
        const char *model = nullptr;
        for (int c; (c = NextOption(argc, argv, options)) != -1;) {
            if (c == 'm') model = optarg;
            if (c == 'v') verbose = true;
            if (c == kSegmentsOption) segments = true;
            if (c == kMemoryOption) memory = MemoryArgument("--memory", optarg);
        }
        if (model == nullptr) UsageError("-m <model> is required");
        if (optind >= argc) UsageError("no sequence file given");
        CheckSequenceOperands(argc - optind, argv + optind);
        ReadModelFile(model, &hmm);
        ReadSequenceOperands(argc - optind, argv + optind, hmm.M, &in);
    }
    ~Evaluation() {
        FreeSequenceInput(&in);
        FreeHMM(&hmm);
    }
    int count() const { return in.count(); }
    int T(int k) const { return in.T(k); }
    int posteriors(int k, HMMGammaRows rows, void *arg, double *plogprob) {
        return HMMStreamPosteriors(&hmm, in.sequence(k), memory, rows, arg, plogprob);
    }
    // The path in bytes when the sequences are and the states fit, else in
    // ints.
    bool byte_path() const { return in.compact && hmm.N <= 255; }
    int path(int k, void *q, double *plogprob) {
        if (byte_path())
            return HMMViterbiPathBytes(&hmm, in.sequence(k), memory, static_cast<unsigned char *>(q), plogprob);
        return HMMViterbi(&hmm, in.sequence(k), memory, static_cast<int *>(q), plogprob);
    }
    int log_likelihood(int k, double *plogprob) { return HMMLogLikelihood(&hmm, in.sequence(k), plogprob); }
};

// Consecutive blocks of standard output are separated by one empty line,
// the block convention of gnuplot and of awk's paragraph mode.
void separate_block(int k) {
    if (k > 0) putchar('\n');
}

template <typename State>
void write_path(int T, const State *q, bool segments) {
    if (!segments) {
        for (long long t = 1; t <= T; t++) printf("%5lld %d\n", t, (int)q[t]);
        return;
    }
    for (long long first = 1, t = 1; t <= T; t++)
        if (t == T || q[t + 1] != q[t]) {
            printf("%5lld %5lld %d\n", first, t, (int)q[t]);
            first = t + 1;
        }
}

// Writes the posterior table from blocks of gamma rows, the log-likelihood
// line first (it is known before the first block).
struct TableWriter {
    FILE *fp;
    int N;
    bool separate;  // an empty line before the table
    double logprob = 0.0;  // set by the pass before the first block
    int error = 0;
    Progress progress;

    TableWriter(FILE *out, int states, int T, bool after_another)
        : fp(out), N(states), separate(after_another), progress("posterior", T) {}

    static int write(void *arg, int t0, int t1, double *const *gamma) {
        TableWriter *w = static_cast<TableWriter *>(arg);
        if (t0 == 1) {
            fprintf(stderr, "#Log Prob: %E\n", w->logprob);
            if (w->separate) putc('\n', w->fp);
        }
        int status = HMMWriteTableRows(w->fp, t0, t1, w->N, gamma);
        if (status == HMM_ERR_IO) w->error = errno;
        w->progress.update(t1);
        return status;
    }
};

}  // namespace

int RunPosterior(int argc, char **argv) {
    Evaluation e(argc, argv, kPosteriorHelp, false);
    for (int k = 0; k < e.count(); k++) {
        int N = e.hmm.N, L = HMMPassBlockLength(e.T(k), N, e.hmm.M, e.memory);
        char bytes[32];
        if (e.verbose && L == e.T(k))
            Report("%s: sequence %d: full arrays, %s", InputName(e.in.file[k]), e.in.index[k],
                   ByteText(HMMPassFullFormBytes(e.T(k), N, e.hmm.M), bytes));
        else if (e.verbose)
            Report("%s: sequence %d: checkpointed form, blocks of %d positions (full arrays would take %s)",
                   InputName(e.in.file[k]), e.in.index[k], L, ByteText(HMMPassFullFormBytes(e.T(k), N, e.hmm.M), bytes));
        // Consecutive tables are separated by one empty line, the block
        // convention of gnuplot and of awk's paragraph mode.
        TableWriter writer(stdout, N, e.T(k), k > 0);
        int status = e.posteriors(k, TableWriter::write, &writer, &writer.logprob);
        writer.progress.finish();
        if (status == HMM_ERR_IO) Refuse("standard output: write failed: %s", strerror(writer.error));
        if (status != HMM_OK)
            Refuse("%s: sequence %d: %s", InputName(e.in.file[k]), e.in.index[k], HMMStatusText(status));
    }
    FinishStandardOutput();
    return 0;
}

int RunDecode(int argc, char **argv) {
    Evaluation e(argc, argv, kDecodeHelp, true);
    size_t state_bytes = e.byte_path() ? 1 : sizeof(int);
    void *q = calloc((size_t)e.in.longest + 1, state_bytes);
    if (q == nullptr) Refuse("out of memory for a path of %d positions", e.in.longest);
    for (int k = 0; k < e.count(); k++) {
        double logprob;
        int L = HMMViterbiBlockLength(e.T(k), e.hmm.N, e.memory);
        if (e.verbose && L < e.T(k))
            Report("%s: sequence %d: back-pointers kept for blocks of %d positions", InputName(e.in.file[k]),
                   e.in.index[k], L);
        else if (e.verbose)
            Report("%s: sequence %d: back-pointers of every position kept", InputName(e.in.file[k]), e.in.index[k]);
        int status = e.path(k, q, &logprob);
        if (status != HMM_OK)
            Refuse("%s: sequence %d: %s", InputName(e.in.file[k]), e.in.index[k], HMMStatusText(status));
        fprintf(stderr, "#Path Log Prob: %.17g\n", logprob);
        separate_block(k);
        if (e.byte_path())
            write_path(e.T(k), static_cast<const unsigned char *>(q), e.segments);
        else
            write_path(e.T(k), static_cast<const int *>(q), e.segments);
        CheckStandardOutput();
    }
    FinishStandardOutput();
    free(q);
    return 0;
}

int RunScore(int argc, char **argv) {
    Evaluation e(argc, argv, kScoreHelp, false);
    for (int k = 0; k < e.count(); k++) {
        double logprob;
        int status = e.log_likelihood(k, &logprob);
        if (status != HMM_OK)
            Refuse("%s: sequence %d: %s", InputName(e.in.file[k]), e.in.index[k], HMMStatusText(status));
        if (e.verbose)
            Report("%s: sequence %d: forward pass over a few rows", InputName(e.in.file[k]), e.in.index[k]);
        printf("%s\t%d\t%d\t%.17g\n", e.in.file[k], e.in.index[k], e.T(k), logprob);
    }
    FinishStandardOutput();
    return 0;
}
