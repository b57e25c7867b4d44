// fit: Baum-Welch on all the operands' sequences together, from a model
// file or from random starts, and the fitted model written exactly.
#include <limits.h>
#include <math.h>
#include <time.h>

#include <atomic>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "hmmpost_cli.h"

namespace {

const char kFitHelp[] =
    "Usage: hmmpost fit -m <model> [options] <seqfile>...\n"
    "       hmmpost fit -N <states> -M <symbols> [-s <seed>] [options] <seqfile>...\n"
    "\n"
    "Fits the model to all the sequences together by Baum-Welch re-estimation and\n"
    "writes the fitted model in the model file format, every value with 17\n"
    "significant digits, so that reading it back gives the same numbers.  The fit\n"
    "ends after the first iteration whose gain in log-likelihood is not above the\n"
    "tolerance, or after --max-iter iterations (a warning, not an error).  The\n"
    "result does not depend on the number of threads.\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     start from this model ('-': standard input)\n"
    "  -N, --num-states <n>   start from a random model of n states...\n"
    "  -M, --num-symbols <m>  ...and m symbols\n"
    "  -s, --seed <seed>      seed of the random start (default: the process id)\n"
    "      --restarts <R>     fit R random starts, from seeds s, s+1, ..., s+R-1, and\n"
    "                         keep the one of the highest final log-likelihood\n"
    "  -o, --output <file>    write the model there instead of standard output\n"
    "      --max-iter <K>     at most K iterations (default 1000; 0: no cap)\n"
    "      --tol <x>          tolerance of the gain (default 0.0001)\n"
    "  -j, --threads <n>      threads (default: the processors available)\n"
    "  -v, --verbose          report every iteration and the result on standard error\n"
    "  -h, --help             print this help\n";

enum { kRestartsOption = 256, kMaxIterOption, kTolOption };

struct FitArgs {
    const char *model = nullptr;
    int N = 0, M = 0;
    bool seeded = false;
    int seed = 0;
    int restarts = 1;
    const char *output = nullptr;
    int max_iter = 1000;
    double tolerance = 0.0001;
    int threads = 0;
    bool verbose = false;
};

// One start of the fit and what became of it.
struct Start {
    bool random = false;
    int seed = 0;
    HMM hmm{};
    HMMFitResult result{};
    int status = HMM_OK;
    double last_gain = NAN;
    bool verbose = false;
    struct timespec began{};
};

double seconds_since(const struct timespec &t0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t0.tv_sec) + (double)(now.tv_nsec - t0.tv_nsec) * 1e-9;
}

// "seed 7: " before a start's reports, when it has a seed.
std::string start_label(const Start &s) {
    return s.random ? "seed " + std::to_string(s.seed) + ": " : std::string();
}

int on_iteration(void *arg, int iteration, double logprob, double gain) {
    Start *s = static_cast<Start *>(arg);
    s->last_gain = gain;
    if (s->verbose)
        Report("%siteration %d, log-likelihood %.17g, gain %.17g, %.3f s", start_label(*s).c_str(), iteration,
               logprob, gain, seconds_since(s->began));
    return 1;
}

void fit_start(Start *s, const SequenceInput &in, const FitArgs &a, int threads) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.tolerance = a.tolerance;
    opt.max_iter = a.max_iter;
    opt.threads = threads;
    opt.callback = on_iteration;
    opt.callback_arg = s;
    s->verbose = a.verbose;
    clock_gettime(CLOCK_MONOTONIC, &s->began);
    s->status = FitSequences(&s->hmm, in.set.count, in.set.T, in.set.O, &opt, &s->result);
    if (a.verbose && s->status == HMM_OK)
        Report("%s%d iterations, log-likelihood %.17g at the start, %.17g fitted", start_label(*s).c_str(),
               s->result.niter, s->result.logprobinit, s->result.logprobfinal);
}

// Starts fit side by side when there are more threads than one start needs
// sequences for; each start's result is the same on any number of threads.
void fit_all(std::vector<Start> &starts, const SequenceInput &in, const FitArgs &a) {
    int threads = a.threads > 0 ? a.threads : AvailableProcessors();
    int R = (int)starts.size();
    int workers = R < threads ? R : threads;
    int per_start = threads / workers;
    std::atomic<int> next{0};
    auto work = [&] {
        for (int r; (r = next.fetch_add(1)) < R;) fit_start(&starts[r], in, a, per_start);
    };
    std::vector<std::thread> pool;
    for (int w = 1; w < workers; w++) pool.emplace_back(work);
    work();
    for (std::thread &t : pool) t.join();
}

// The highest final log-likelihood, the first on ties; a NaN never beats a
// number.
size_t best_start(const std::vector<Start> &starts) {
    size_t best = 0;
    for (size_t r = 1; r < starts.size(); r++) {
        double v = starts[r].result.logprobfinal, b = starts[best].result.logprobfinal;
        if (!isnan(v) && (isnan(b) || v > b)) best = r;
    }
    return best;
}

FitArgs parse(int argc, char **argv) {
    static const struct option longopts[] = {
        {"model", required_argument, nullptr, 'm'},
        {"num-states", required_argument, nullptr, 'N'},
        {"num-symbols", required_argument, nullptr, 'M'},
        {"seed", required_argument, nullptr, 's'},
        {"restarts", required_argument, nullptr, kRestartsOption},
        {"output", required_argument, nullptr, 'o'},
        {"max-iter", required_argument, nullptr, kMaxIterOption},
        {"tol", required_argument, nullptr, kTolOption},
        {"threads", required_argument, nullptr, 'j'},
        {"verbose", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0}};
    const OptionSpec spec = {"m:N:M:s:o:j:v", longopts, kFitHelp};
    FitArgs a;
    bool restarts_given = false;
    for (int c; (c = NextOption(argc, argv, spec)) != -1;) {
        switch (c) {
        case 'm': a.model = optarg; break;
        case 'N': a.N = IntArgument("-N", optarg, 1); break;
        case 'M': a.M = IntArgument("-M", optarg, 1); break;
        case 's':
            a.seeded = true;
            a.seed = IntArgument("-s", optarg, INT_MIN);
            break;
        case kRestartsOption:
            restarts_given = true;
            a.restarts = IntArgument("--restarts", optarg, 1);
            break;
        case 'o': a.output = optarg; break;
        case kMaxIterOption: a.max_iter = IntArgument("--max-iter", optarg, 0); break;
        case kTolOption: a.tolerance = DoubleArgument("--tol", optarg); break;
        case 'j': a.threads = IntArgument("-j", optarg, 1); break;
        case 'v': a.verbose = true; break;
        }
    }
    if (a.model) {
        if (a.N || a.M || a.seeded) UsageError("-m excludes -N, -M and -s");
        if (restarts_given) UsageError("--restarts needs random starts (-N and -M), not -m");
    } else if (!a.N || !a.M) {
        UsageError("a start is required: -m <model>, or -N <states> and -M <symbols>");
    }
    if (optind >= argc) UsageError("no sequence file given");
    return a;
}

}  // namespace

int RunFit(int argc, char **argv) {
    FitArgs a = parse(argc, argv);

    HMM model{};
    if (a.model) ReadModelFile(a.model, &model);
    SequenceInput in;
    ReadSequenceOperands(argc - optind, argv + optind, &in);
    CheckSymbols(in, a.model ? model.M : a.M);
    FILE *out = OpenOutput(a.output);

    // The C generator is the process's one, so the random starts are drawn
    // one after another before any fit runs.
    std::vector<Start> starts((size_t)a.restarts);
    if (a.model) {
        starts[0].hmm = model;
    } else {
        int seed = a.seeded ? a.seed : hmmgetseed();
        ReportSeed(seed);
        for (int r = 0; r < a.restarts; r++) {
            starts[r].random = true;
            starts[r].seed = OffsetSeed(seed, r);
            InitHMM(&starts[r].hmm, a.N, a.M, starts[r].seed);
        }
    }
    fit_all(starts, in, a);
    for (const Start &s : starts)
        if (s.status != HMM_OK) Refuse("%sthe fit failed: %s", start_label(s).c_str(), HMMStatusText(s.status));

    const Start &kept = starts[best_start(starts)];
    if (a.restarts > 1)
        Report("kept the fit from seed %d, log-likelihood %.17g", kept.seed, kept.result.logprobfinal);
    if (kept.result.reached_max_iter)
        Report("warning: %sthe fit stopped at --max-iter %d with a gain of %.17g, above the tolerance %g",
               start_label(kept).c_str(), a.max_iter, kept.last_gain, a.tolerance);

    WriteModel(out, a.output, &kept.hmm);

    for (Start &s : starts) FreeHMM(&s.hmm);
    FreeSequenceInput(&in);
    return 0;
}
