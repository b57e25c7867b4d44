// fit: Baum-Welch on all the operands' sequences together, from a model
// file or from random starts, and the fitted model written exactly.
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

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
    "      --memory <size>    working-memory budget, shared by the threads: bytes,\n"
    "                         or a number with K, M, G or T (powers of 1024); 0: no\n"
    "                         limit (default: a quarter of the physical memory).  A\n"
    "                         sequence whose full arrays do not fit a thread's share\n"
    "                         runs in the checkpointed form: the same fit, in\n"
    "                         O(sqrt(T)) memory, for about twice the time\n"
    "  -v, --verbose          report every iteration and the result on standard error\n"
    "  -h, --help             print this help\n";

enum { kRestartsOption = 256, kMaxIterOption, kTolOption, kMemoryOption };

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
    size_t memory = DefaultMemory();
    bool verbose = false;
};

// One start of the fit and what became of it.
struct Start {
    int seed = 0;
    HMM hmm{};
    HMMFitResult result{};
    int status = HMM_OK;
    double last_gain = NAN;
    bool verbose = false;
    bool progress = false;  // redraw a status line on a terminal
    struct timespec began{};
    char label[32] = "";  // "seed 7: " before the start's reports, when it has a seed
};

double seconds_since(const struct timespec &t0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t0.tv_sec) + (double)(now.tv_nsec - t0.tv_nsec) * 1e-9;
}

int on_iteration(void *arg, int iteration, double logprob, double gain) {
    Start *s = static_cast<Start *>(arg);
    s->last_gain = gain;
    if (s->verbose)
        Report("%siteration %d, log-likelihood %.17g, gain %.17g, %.3f s", s->label, iteration,
               logprob, gain, seconds_since(s->began));
    else if (s->progress)
        Progress::line("fit: iteration %d, log-likelihood %.10g, gain %.3g, %.2f s per iteration",
                       iteration, logprob, gain, seconds_since(s->began) / iteration);
    return 1;
}

// With -v, the sequences whose passes run in the checkpointed form under
// each thread's share of the budget, when there are any.
void report_forms(const SequenceInput &in, const HMM &hmm, int threads, size_t memory) {
    int K = in.count(), used = threads < K ? threads : K;
    size_t share = HMMThreadShare(memory, used);
    int blocked = 0;
    for (int k = 0; k < K; k++)
        if (HMMPassBlockLength(in.T(k), hmm.N, hmm.M, share) < in.T(k)) blocked++;
    char bytes[32];
    if (blocked > 0)
        Report("memory: %s per thread (%d %s); %d of %d sequences run in the checkpointed form",
               ByteText(share, bytes), used, used == 1 ? "thread" : "threads", blocked, K);
}

void fit_start(Start *s, const SequenceInput &in, const FitArgs &a, int threads, size_t memory) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.tolerance = a.tolerance;
    opt.max_iter = a.max_iter;
    opt.threads = threads;
    opt.memory = memory;
    opt.callback = on_iteration;
    opt.callback_arg = s;
    s->verbose = a.verbose;
    s->progress = a.restarts == 1 && isatty(2);
    if (a.verbose) report_forms(in, s->hmm, threads > 0 ? threads : AvailableProcessors(), memory);
    clock_gettime(CLOCK_MONOTONIC, &s->began);
    s->status = HMMFit(&s->hmm, &in.set, &opt, &s->result);
    if (s->progress) Progress::erase_line();
    if (a.verbose && s->status == HMM_OK)
        Report("%s%d iterations, log-likelihood %.17g at the start, %.17g fitted", s->label,
               s->result.niter, s->result.logprobinit, s->result.logprobfinal);
}

// Starts fit side by side when there are more threads than one start needs
// sequences for; each start's result is the same on any number of threads.
struct Restarts {
    Start *starts;
    int R;
    const SequenceInput *in;
    const FitArgs *args;
    int threads_per_start;
    size_t memory_per_start;
    std::atomic<int> next{0};
};

void *fit_restarts(void *arg) {
    Restarts *r = static_cast<Restarts *>(arg);
    for (int k; (k = r->next.fetch_add(1)) < r->R;) fit_start(&r->starts[k], *r->in, *r->args, r->threads_per_start, r->memory_per_start);
    return nullptr;
}

void fit_all(Start *starts, int R, const SequenceInput &in, const FitArgs &a) {
    int threads = a.threads > 0 ? a.threads : AvailableProcessors();
    int workers = R < threads ? R : threads;
    // Starts side by side share the budget as they share the threads.
    size_t share = a.memory / (size_t)workers;
    Restarts r{starts, R, &in, &a, threads / workers, a.memory == 0 ? 0 : share > 0 ? share : 1};
    // The expectation step's kernels keep large frames on the stack, so the
    // threads get a stack of the main thread's usual size.  A thread that
    // cannot be started leaves its share to the others.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t *pool = static_cast<pthread_t *>(calloc((size_t)workers, sizeof(pthread_t)));
    int started = 0;
    for (int w = 1; pool != nullptr && w < workers; w++)
        if (pthread_create(&pool[started], &attr, fit_restarts, &r) == 0) started++;
    pthread_attr_destroy(&attr);
    fit_restarts(&r);
    for (int w = 0; w < started; w++) pthread_join(pool[w], nullptr);
    free(pool);
}

// The highest final log-likelihood, the first on ties; a NaN never beats a
// number.
int best_start(const Start *starts, int R) {
    int best = 0;
    for (int r = 1; r < R; r++) {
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
        {"memory", required_argument, nullptr, kMemoryOption},
        {"verbose", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0}};
    const CommandOptions options = {"m:N:M:s:o:j:v", longopts, kFitHelp};
    FitArgs a;
    bool restarts_given = false;
    for (int c; (c = NextOption(argc, argv, options)) != -1;) {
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
        case kMemoryOption: a.memory = MemoryArgument("--memory", optarg); break;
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
    CheckSequenceOperands(argc - optind, argv + optind);
    return a;
}

}  // namespace

int RunFit(int argc, char **argv) {
    FitArgs a = parse(argc, argv);
    if (!a.model) RefuseOversizedModels(a.N, a.M, a.restarts);

    HMM model{};
    if (a.model) ReadModelFile(a.model, &model);
    SequenceInput in;
    ReadSequenceOperands(argc - optind, argv + optind, a.model ? model.M : a.M, &in);
    FILE *out = OpenOutput(a.output);

    // The C generator is the process's one, so the random starts are drawn
    // one after another before any fit runs.
    Start *starts = static_cast<Start *>(calloc((size_t)a.restarts, sizeof(Start)));
    if (starts == nullptr) Refuse("out of memory for %d starts", a.restarts);
    for (int r = 0; r < a.restarts; r++) starts[r] = Start{};
    if (a.model) {
        starts[0].hmm = model;
    } else {
        int seed = a.seeded ? a.seed : hmmgetseed();
        ReportSeed(seed);
        for (int r = 0; r < a.restarts; r++) {
            starts[r].seed = OffsetSeed(seed, r);
            snprintf(starts[r].label, sizeof starts[r].label, "seed %d: ", starts[r].seed);
            InitHMM(&starts[r].hmm, a.N, a.M, starts[r].seed);
        }
    }
    fit_all(starts, a.restarts, in, a);
    for (int r = 0; r < a.restarts; r++)
        if (starts[r].status != HMM_OK)
            Refuse("%sthe fit failed: %s", starts[r].label, HMMStatusText(starts[r].status));

    const Start &kept = starts[best_start(starts, a.restarts)];
    if (a.restarts > 1)
        Report("kept the fit from seed %d, log-likelihood %.17g", kept.seed, kept.result.logprobfinal);
    if (kept.result.reached_max_iter)
        Report("warning: %sthe fit stopped at --max-iter %d with a gain of %.17g, above the tolerance %g",
               kept.label, a.max_iter, kept.last_gain, a.tolerance);

    WriteModel(out, a.output, &kept.hmm);

    for (int r = 0; r < a.restarts; r++) FreeHMM(&starts[r].hmm);
    free(starts);
    FreeSequenceInput(&in);
    return 0;
}
