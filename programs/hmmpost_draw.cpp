// The commands that draw from the random source: init (a random model) and
// sample (sequences from a model).  Both take their seed from -s or else
// from the process id, and report it.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hmmpost_cli.h"

namespace {

const char kInitHelp[] =
    "Usage: hmmpost init -N <states> -M <symbols> [-s <seed>] [-o <file>]\n"
    "\n"
    "Draws a random model of N states and M symbols from the seed and writes it\n"
    "in the model file format, every value with 17 significant digits.  The seed\n"
    "is reported on standard error, so that the draw can be repeated.\n"
    "\n"
    "Options:\n"
    "  -N, --num-states <n>   number of states, at least 1\n"
    "  -M, --num-symbols <m>  number of symbols, at least 1\n"
    "  -s, --seed <seed>      seed of the draw (default: the process id)\n"
    "  -o, --output <file>    write the model there instead of standard output\n"
    "  -h, --help             print this help\n";

const char kSampleHelp[] =
    "Usage: hmmpost sample -m <model> -T <length> [-n <count>] [-s <seed>]\n"
    "                      [--states <file>] [-o <file>]\n"
    "\n"
    "Draws count sequences of the given length from the model, sequence k from\n"
    "seed + k - 1, and writes them one after another in the sequence file format.\n"
    "The seed is reported on standard error.\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     the model file ('-': standard input)\n"
    "  -T, --length <T>       positions of each sequence, at least 1\n"
    "  -n, --count <count>    number of sequences (default 1)\n"
    "  -s, --seed <seed>      seed of the first sequence (default: the process id)\n"
    "      --states <file>    write the hidden state paths there, in the same format\n"
    "  -o, --output <file>    write the sequences there instead of standard output\n"
    "  -h, --help             print this help\n";

enum { kStatesOption = 256 };

struct Seed {
    bool given = false;
    int value = 0;
    int resolve() const { return given ? value : hmmgetseed(); }
};

void refuse_operands(int argc, char **argv) {
    if (optind < argc) UsageError("unexpected operand '%s'", argv[optind]);
}

// Two streams on one file would each truncate it and write over the
// other's bytes, so whatever name reaches the file ("st.seq", "./st.seq",
// a link, or standard output redirected to it) is one output.  A
// character device (a terminal, /dev/null) takes both without loss.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
}

[[noreturn]] void refuse_same_output(const char *states, const char *output) {
    if (strcmp(OutputName(states), OutputName(output)) == 0)
        UsageError("the state paths and the sequences cannot both go to %s", OutputName(output));
    UsageError("the state paths (%s) and the sequences (%s) are the same file", OutputName(states),
               OutputName(output));
}

// Before opening: the names, and the files that already exist, so that
// neither is replaced by the other.
void check_outputs(const char *states, const char *output) {
    struct stat a, b;
    bool output_known = output == nullptr || strcmp(output, "-") == 0 ? fstat(STDOUT_FILENO, &b) == 0
                                                                      : stat(output, &b) == 0;
    bool states_known = strcmp(states, "-") == 0 ? fstat(STDOUT_FILENO, &a) == 0 : stat(states, &a) == 0;
    // One name is one file even before it exists; standard output given
    // twice is refused wherever it leads.
    bool same_name = strcmp(OutputName(states), OutputName(output)) == 0;
    bool standard = output == nullptr || strcmp(output, "-") == 0;
    if (same_name && (standard || !states_known || !S_ISCHR(a.st_mode))) refuse_same_output(states, output);
    if (output_known && states_known && same_file(a, b)) refuse_same_output(states, output);
}

struct SampleArgs {
    const char *model = nullptr, *output = nullptr, *states = nullptr;
    int T = 0, count = 1;
    Seed seed;
};

SampleArgs parse_sample(int argc, char **argv) {
    static const struct option longopts[] = {
        {"model", required_argument, nullptr, 'm'},  {"length", required_argument, nullptr, 'T'},
        {"count", required_argument, nullptr, 'n'},  {"seed", required_argument, nullptr, 's'},
        {"output", required_argument, nullptr, 'o'}, {"states", required_argument, nullptr, kStatesOption},
        {nullptr, 0, nullptr, 0}};
    const CommandOptions options = {"m:T:n:s:o:", longopts, kSampleHelp};
    SampleArgs a;
    for (int c; (c = NextOption(argc, argv, options)) != -1;) {
        switch (c) {
        case 'm': a.model = optarg; break;
        case 'T': a.T = IntArgument("-T", optarg, 1); break;
        case 'n': a.count = IntArgument("-n", optarg, 1); break;
        case 's': a.seed = {true, IntArgument("-s", optarg, INT_MIN)}; break;
        case 'o': a.output = optarg; break;
        case kStatesOption: a.states = optarg; break;
        }
    }
    refuse_operands(argc, argv);
    if (a.model == nullptr) UsageError("-m <model> is required");
    if (a.T == 0) UsageError("-T <length> is required");
    if (a.states != nullptr) check_outputs(a.states, a.output);
    return a;
}

// The sequences, and with --states their paths, each file written whole
// before it replaces what was there.  One pair of vectors [1..T] (element
// 0 unused) serves every sequence.
void write_samples(HMM *hmm, const SampleArgs &a, Output *out, Output *paths) {
    int *O = static_cast<int *>(calloc((size_t)a.T + 1, sizeof(int)));
    int *q = static_cast<int *>(calloc((size_t)a.T + 1, sizeof(int)));
    if (O == nullptr || q == nullptr) Refuse("out of memory for sequences of %d positions", a.T);
    int s = a.seed.resolve();
    ReportSeed(s);
    for (long long k = 1; k <= a.count; k++) {
        GenSequenceArray(hmm, OffsetSeed(s, k - 1), a.T, O, q);
        PrintSequence(out->fp, a.T, O);
        CheckOutput(*out);
        if (paths->fp) {
            PrintSequence(paths->fp, a.T, q);
            CheckOutput(*paths);
        }
    }
    free(O);
    free(q);
}

}  // namespace

int RunInit(int argc, char **argv) {
    static const struct option longopts[] = {
        {"num-states", required_argument, nullptr, 'N'}, {"num-symbols", required_argument, nullptr, 'M'},
        {"seed", required_argument, nullptr, 's'},       {"output", required_argument, nullptr, 'o'},
        {nullptr, 0, nullptr, 0}};
    const CommandOptions options = {"N:M:s:o:", longopts, kInitHelp};
    int N = 0, M = 0;
    Seed seed;
    const char *output = nullptr;
    for (int c; (c = NextOption(argc, argv, options)) != -1;) {
        switch (c) {
        case 'N': N = IntArgument("-N", optarg, 1); break;
        case 'M': M = IntArgument("-M", optarg, 1); break;
        case 's': seed = {true, IntArgument("-s", optarg, INT_MIN)}; break;
        case 'o': output = optarg; break;
        }
    }
    refuse_operands(argc, argv);
    if (N == 0) UsageError("-N <states> is required");
    if (M == 0) UsageError("-M <symbols> is required");
    RefuseOversizedModels(N, M, 1);

    Output out = OpenOutput(output);
    int s = seed.resolve();
    ReportSeed(s);
    HMM hmm;
    InitHMM(&hmm, N, M, s);
    WriteModel(&out, &hmm);
    FreeHMM(&hmm);
    return 0;
}

int RunSample(int argc, char **argv) {
    SampleArgs a = parse_sample(argc, argv);
    HMM hmm;
    ReadModelFile(a.model, &hmm);
    Output out = OpenOutput(a.output);
    Output paths;
    if (a.states) {
        paths = OpenOutput(a.states);
        // Names that reach one file only once both exist ("st.seq" and
        // "./st.seq"): refused, and neither temporary is left behind.
        if (SameTarget(paths, out)) refuse_same_output(a.states, a.output);
    }
    write_samples(&hmm, a, &out, &paths);
    CloseOutput(&out);
    if (a.states) CloseOutput(&paths);
    FreeHMM(&hmm);
    return 0;
}
