// The commands that evaluate sequences under a model without changing it:
// posterior (the state posteriors of each position), decode (the most
// probable state path) and score (the log-likelihood).  Each reads the
// model, then every sequence of its operands, and checks every symbol
// before it writes anything.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "hmmpost_cli.h"
#include "posttable.h"

namespace {

#define LABELS_HELP                                                                   \
    "      --labels <file>    known states: one label sequence per sequence, in the\n" \
    "                         sequence file format, each label 0 (unknown) or a\n"   \
    "                         state 1..N; at a labelled position every other state\n" \
    "                         is taken to emit with probability 0\n"

#define MEMORY_HELP                                                                   \
    "      --memory <size>    working-memory budget: bytes, or a number with K, M, G\n" \
    "                         or T (powers of 1024); 0: no limit (default: a\n"        \
    "                         quarter of the physical memory)\n"

const char kPosteriorHelp[] =
    "Usage: hmmpost posterior -m <model> [--labels <file>] [--memory <size>] [-v]\n"
    "                         <seqfile>...\n"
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
    LABELS_HELP
    MEMORY_HELP
    "  -v, --verbose          say on standard error which form each sequence ran in\n"
    "  -h, --help             print this help\n";

const char kDecodeHelp[] =
    "Usage: hmmpost decode -m <model> [--posterior] [--segments] [--labels <file>]\n"
    "                      [--memory <size>] [-v] <seqfile>...\n"
    "\n"
    "Prints the most probable state path (Viterbi) of each sequence: one line per\n"
    "position, the position (\"%5d\"), a blank and the state.  The paths of several\n"
    "sequences are separated by one empty line.  The log-probability of each path\n"
    "goes to standard error as \"#Path Log Prob: %.17g\".\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     the model file ('-': standard input)\n"
    "      --posterior        print the most probable state at each position instead\n"
    "                         (the largest posterior, the lowest state on ties); the\n"
    "                         sequence's log-likelihood goes to standard error as\n"
    "                         \"#Log Prob: %.17g\"\n"
    "      --segments         print runs of one state instead: first position, last\n"
    "                         position, state\n"
    LABELS_HELP
    MEMORY_HELP
    "  -v, --verbose          say on standard error how much memory each path took\n"
    "  -h, --help             print this help\n";

const char kScoreHelp[] =
    "Usage: hmmpost score -m <model> [--criteria] [--labels <file>] [-v] <seqfile>...\n"
    "\n"
    "Prints one line per sequence, in input order, its fields separated by tabs:\n"
    "the file, the sequence's index in that file (from 1), its length, and its\n"
    "log-likelihood with 17 significant digits.  The forward pass keeps only a\n"
    "few rows, so any length runs in a few kilobytes besides the sequence.\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     the model file ('-': standard input)\n"
    "      --criteria         then one line \"total\", the sequences, the positions,\n"
    "                         the total log-likelihood L, the model's free\n"
    "                         parameters k, AIC = -2L + 2k and BIC = -2L + k ln(P)\n"
    "                         over the P positions, separated by tabs\n"
    LABELS_HELP
    "  -v, --verbose          say on standard error how each sequence was scored\n"
    "  -h, --help             print this help\n";

enum { kSegmentsOption = 256, kMemoryOption, kPosteriorOption, kCriteriaOption, kLabelsOption };

// The long options, each written once; a command's table lists those it
// takes.
constexpr struct option kModelOption = {"model", required_argument, nullptr, 'm'};
constexpr struct option kSegments = {"segments", no_argument, nullptr, kSegmentsOption};
constexpr struct option kPosterior = {"posterior", no_argument, nullptr, kPosteriorOption};
constexpr struct option kCriteria = {"criteria", no_argument, nullptr, kCriteriaOption};
constexpr struct option kMemory = {"memory", required_argument, nullptr, kMemoryOption};
constexpr struct option kLabels = {"labels", required_argument, nullptr, kLabelsOption};
constexpr struct option kVerbose = {"verbose", no_argument, nullptr, 'v'};

// What a command takes besides -m, -v and its sequence files.
enum Takes { kPosteriorTakes, kDecodeTakes, kScoreTakes };

// Writes state paths in large blocks, each line formatted by hand with
// the bytes of printf's "%5lld %d\n" (per position) or "%5lld %5lld %d\n"
// (per run): the path of a long sequence otherwise costs more in printf
// than in decoding.
class PathWriter {
public:
    explicit PathWriter(FILE *fp) : fp_(fp) {
        for (int state = 0; state < kStateTexts; state++) {
            char *end = number(state_text_[state], state, 1);
            *end++ = '\n';
            state_length_[state] = (unsigned char)(end - state_text_[state]);
        }
    }
    ~PathWriter() { flush(); }
    PathWriter(const PathWriter &) = delete;
    PathWriter &operator=(const PathWriter &) = delete;

    template <typename State>
    void write(int T, const State *q, bool segments) {
        // Positions ascend by one, so the position field is kept as text
        // and counted up in place.
        Counter position;
        if (segments) {
            Counter first = position;
            for (long long t = 1; t <= T; t++, position.increment())
                if (t == T || q[t + 1] != q[t]) {
                    if (next_ + kLineMax > buffer_ + kBuffer) flush();
                    char *p = first.copy(next_);
                    *p++ = ' ';
                    p = position.copy(p);
                    *p++ = ' ';
                    next_ = state(p, q[t]);
                    first = position;
                    first.increment();
                }
            return;
        }
        for (long long t = 1; t <= T; t++, position.increment()) {
            if (next_ + kLineMax > buffer_ + kBuffer) flush();
            char *p = position.copy(next_);
            *p++ = ' ';
            next_ = state(p, q[t]);
        }
    }
    void flush() {
        if (next_ > buffer_) fwrite(buffer_, 1, (size_t)(next_ - buffer_), fp_);
        next_ = buffer_;
    }

private:
    enum { kBuffer = 1 << 16, kLineMax = 3 * 21, kStateTexts = 256 };
    FILE *fp_;
    char buffer_[kBuffer];
    char *next_ = buffer_;
    char state_text_[kStateTexts][4];  // "7\n", the lines' ends of the small states
    unsigned char state_length_[kStateTexts];

    // "%5lld" of a count from 1, as text right-aligned in a field of
    // blanks.
    struct Counter {
        char text[24 + 16];  // the field ends at text[23]; the rest lets copy move 16 bytes whatever the width
        int first = 23;      // the first digit
        Counter() {
            memset(text, ' ', sizeof text);
            text[23] = '1';
        }
        void increment() {
            int i = 23;
            while (text[i] == '9') text[i--] = '0';
            if (text[i] == ' ') {
                text[i] = '1';
                first = i;
            } else {
                text[i]++;
            }
        }
        // Writes the field at p, and up to 16 bytes after it that the
        // line's next bytes overwrite.
        char *copy(char *p) const {
            int from = first < 19 ? first : 19;
            memcpy(p, text + from, 16);
            return p + (24 - from);
        }
    };

    // The decimal digits of v >= 0, right-aligned in at least `width`.
    static char *number(char *p, long long v, int width) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v > 0);
        for (int pad = width - n; pad > 0; pad--) *p++ = ' ';
        while (n > 0) *p++ = digits[--n];
        return p;
    }
    // "%d\n" of a state.
    char *state(char *p, long long s) {
        if (s >= 0 && s < kStateTexts) {
            memcpy(p, state_text_[s], 4);
            return p + state_length_[s];
        }
        p = number(p, s, 1);
        *p++ = '\n';
        return p;
    }
};

// The state of the largest posterior at each position, the lowest on ties,
// taken from the rows as the pass hands them over.
template <typename State>
struct PosteriorPath {
    State *q;
    int N;

    static int rows(void *arg, int t0, int t1, double *const *gamma) {
        PosteriorPath *p = static_cast<PosteriorPath *>(arg);
        for (int t = t0; t <= t1; t++) p->q[t] = (State)HMMMostProbableState(gamma[t], p->N);
        return HMM_OK;
    }
};

// The model and the checked sequences of a command line "-m <model>
// [options] [-v] <seqfile>...".
struct Evaluation {
    HMM hmm{};
    SequenceInput in;
    bool segments = false, posterior = false, criteria = false, verbose = false;
    size_t memory = DefaultMemory();

    Evaluation(int argc, char **argv, const char *help, Takes takes) {
        // The forward pass of score keeps a few rows whatever the length,
        // so a budget would bind nothing: --memory is refused by name
        // rather than taken and ignored.
        static const struct option posterior_options[] = {kModelOption, kMemory, kLabels, kVerbose, {}};
        static const struct option decode_options[] = {kModelOption, kSegments, kPosterior, kMemory,
                                                       kLabels, kVerbose, {}};
        static const struct option score_options[] = {kModelOption, kCriteria, kMemory, kLabels,
                                                      kVerbose, {}};
        const struct option *longopts[] = {posterior_options, decode_options, score_options};
        const CommandOptions options = {"m:v", longopts[takes], help};
        const char *model = nullptr, *labels = nullptr;
        for (int c; (c = NextOption(argc, argv, options)) != -1;) {
            if (c == 'm') model = optarg;
            if (c == 'v') verbose = true;
            if (c == kSegmentsOption) segments = true;
            if (c == kPosteriorOption) posterior = true;
            if (c == kCriteriaOption) criteria = true;
            if (c == kLabelsOption) labels = optarg;
            if (c == kMemoryOption && takes == kScoreTakes)
                UsageError("score takes no --memory: its forward pass keeps a few rows whatever the length");
            if (c == kMemoryOption) memory = MemoryArgument("--memory", optarg);
        }
        if (model == nullptr) UsageError("-m <model> is required");
        if (optind >= argc) UsageError("no sequence file given");
        CheckSequenceOperands(argc - optind, argv + optind, labels);
        ReadModelFile(model, &hmm);
        ReadSequenceOperands(argc - optind, argv + optind, hmm.M, &in);
        if (labels) ReadLabelFile(labels, hmm.N, &in);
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
        if (posterior && byte_path()) {
            PosteriorPath<unsigned char> p = {static_cast<unsigned char *>(q), hmm.N};
            return posteriors(k, PosteriorPath<unsigned char>::rows, &p, plogprob);
        }
        if (posterior) {
            PosteriorPath<int> p = {static_cast<int *>(q), hmm.N};
            return posteriors(k, PosteriorPath<int>::rows, &p, plogprob);
        }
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
    Evaluation e(argc, argv, kPosteriorHelp, kPosteriorTakes);
    for (int k = 0; k < e.count(); k++) {
        int N = e.hmm.N, L = HMMPosteriorBlockLength(e.T(k), N, e.hmm.M, e.memory);
        char bytes[32];
        ByteText(HMMPosteriorFullFormBytes(e.T(k), N, e.hmm.M), bytes);
        if (e.verbose && L == e.T(k))
            Report("%s: sequence %d: full arrays, %s", InputName(e.in.file[k]), e.in.index[k], bytes);
        else if (e.verbose)
            Report("%s: sequence %d: checkpointed form, blocks of %d positions (full arrays would take %s)",
                   InputName(e.in.file[k]), e.in.index[k], L, bytes);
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

// With -v, how the path of sequence k is found in the budget.
void report_decoding(const Evaluation &e, int k, int L) {
    const char *file = InputName(e.in.file[k]);
    int index = e.in.index[k];
    if (e.posterior && L == e.T(k))
        Report("%s: sequence %d: posteriors from full arrays", file, index);
    else if (e.posterior)
        Report("%s: sequence %d: posteriors in the checkpointed form, blocks of %d positions", file, index, L);
    else if (L < e.T(k))
        Report("%s: sequence %d: back-pointers kept for blocks of %d positions", file, index, L);
    else
        Report("%s: sequence %d: back-pointers of every position kept", file, index);
}

int RunDecode(int argc, char **argv) {
    Evaluation e(argc, argv, kDecodeHelp, kDecodeTakes);
    size_t state_bytes = e.byte_path() ? 1 : sizeof(int);
    void *q = calloc((size_t)e.in.longest + 1, state_bytes);
    if (q == nullptr) Refuse("out of memory for a path of %d positions", e.in.longest);
    PathWriter out(stdout);
    for (int k = 0; k < e.count(); k++) {
        double logprob;
        int L = e.posterior ? HMMPosteriorBlockLength(e.T(k), e.hmm.N, e.hmm.M, e.memory)
                            : HMMViterbiBlockLength(e.T(k), e.hmm.N, e.memory);
        if (e.verbose) report_decoding(e, k, L);
        int status = e.path(k, q, &logprob);
        if (status != HMM_OK)
            Refuse("%s: sequence %d: %s", InputName(e.in.file[k]), e.in.index[k], HMMStatusText(status));
        // Posteriors under a model that gives the sequence probability 0
        // are not numbers, and no state is the most probable.
        if (e.posterior && !isfinite(logprob))
            Refuse("%s: sequence %d: the model gives it probability 0 (log-likelihood %g): no state is the "
                   "most probable", InputName(e.in.file[k]), e.in.index[k], logprob);
        out.flush();
        fprintf(stderr, e.posterior ? "#Log Prob: %.17g\n" : "#Path Log Prob: %.17g\n", logprob);
        separate_block(k);
        if (e.byte_path())
            out.write(e.T(k), static_cast<const unsigned char *>(q), e.segments);
        else
            out.write(e.T(k), static_cast<const int *>(q), e.segments);
        out.flush();
        CheckStandardOutput();
    }
    FinishStandardOutput();
    free(q);
    return 0;
}

int RunScore(int argc, char **argv) {
    Evaluation e(argc, argv, kScoreHelp, kScoreTakes);
    double *logprobs = static_cast<double *>(malloc((size_t)e.count() * sizeof(double)));
    if (logprobs == nullptr) Refuse("out of memory for %d log-likelihoods", e.count());
    long long positions = 0;
    for (int k = 0; k < e.count(); k++) {
        double logprob;
        int status = e.log_likelihood(k, &logprob);
        if (status != HMM_OK)
            Refuse("%s: sequence %d: %s", InputName(e.in.file[k]), e.in.index[k], HMMStatusText(status));
        if (e.verbose)
            Report("%s: sequence %d: forward pass over a few rows", InputName(e.in.file[k]), e.in.index[k]);
        printf("%s\t%d\t%d\t%.17g\n", e.in.file[k], e.in.index[k], e.T(k), logprob);
        logprobs[k] = logprob;
        positions += e.T(k);
    }
    if (e.criteria) {
        long long k = HMMFreeParameters(&e.hmm, 0);
        double L;
        int status = HMMSumExact(e.count(), logprobs, &L);
        if (status != HMM_OK) Refuse("the total log-likelihood: %s", HMMStatusText(status));
        printf("total\t%d\t%lld\t%.17g\t%lld\t%.17g\t%.17g\n", e.count(), positions, L, k, HMMAIC(L, k),
               HMMBIC(L, k, positions));
    }
    free(logprobs);
    FinishStandardOutput();
    return 0;
}
