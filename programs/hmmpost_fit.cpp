// fit: Baum-Welch on all the operands' sequences together, from a model
// file or from random starts, and the fitted model written exactly; and
// the options and the starts of a fit, which every fitting command shares.
#include "hmmpost_fit.h"

#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// The codes start at 512, clear of the characters used for short options and of the command's own
// code at 256. parse offers each code to take_start_option before TakeFitOption, so a value used
// in both sets would be taken by the wrong one.
enum {
    kClassicOption = 512,
    kPriorOption,
    kPriorAOption,
    kPriorBOption,
    kPriorPiOption,
    kFixOption,
    kLabelsOption,
    kMaxIterOption,
    kTolOption,
    kRtolOption,
    kMemoryOption,
};

}  // namespace

// The entries for --threads and --verbose return the letters of their short forms, so both
// spellings reach one case in TakeFitOption. Any other entry needs its own code and its own case
// there. The all-null entry ends the table and must stay last.
const struct option kFitLongOptions[] = {
    {"classic", no_argument, nullptr, kClassicOption},
    {"prior", required_argument, nullptr, kPriorOption},
    {"prior-A", required_argument, nullptr, kPriorAOption},
    {"prior-B", required_argument, nullptr, kPriorBOption},
    {"prior-pi", required_argument, nullptr, kPriorPiOption},
    {"fix", required_argument, nullptr, kFixOption},
    {"labels", required_argument, nullptr, kLabelsOption},
    {"max-iter", required_argument, nullptr, kMaxIterOption},
    {"tol", required_argument, nullptr, kTolOption},
    {"rtol", required_argument, nullptr, kRtolOption},
    {"threads", required_argument, nullptr, 'j'},
    {"memory", required_argument, nullptr, kMemoryOption},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0}};

const char kFitLabelsHelp[] =
    "      --labels <file>    known states: one label sequence per sequence, in the\n"
    "                         sequence file format, each label 0 (unknown) or a\n"
    "                         state 1..N\n";

const char kFitOptionsHelp[] =
    "      --classic          re-estimate as trainpost does: 0.999 times the\n"
    "                         estimate plus 0.001, rows not renormalised (default:\n"
    "                         the normalised rule, each row the expected counts\n"
    "                         divided by their sum)\n"
    "      --prior <c>        pseudo-count c >= 0 added to every count of A, B and\n"
    "                         pi whose entry is not 0 in the start (default 0)\n"
    "      --prior-A <c>, --prior-B <c>, --prior-pi <c>\n"
    "                         the pseudo-count of one part (the last given wins)\n"
    "      --fix <list>       keep these parts as they start, comma-separated from\n"
    "                         pi, A and B\n"
    "      --max-iter <K>     at most K iterations (default 1000; 0: no cap)\n"
    "      --tol <x>          stop after the first gain in log-likelihood not above\n"
    "                         x (default 0.0001)\n"
    "      --rtol <r>         instead: stop after the first gain not above\n"
    "                         r times |log-likelihood|\n"
    "  -j, --threads <n>      threads (default: the processors available)\n"
    "      --memory <size>    working-memory budget, shared by the threads: bytes,\n"
    "                         or a number with K, M, G or T (powers of 1024); 0: no\n"
    "                         limit (default: a quarter of the physical memory).  A\n"
    "                         sequence whose full arrays do not fit a thread's share\n"
    "                         runs in the checkpointed form: the same fit, in\n"
    "                         O(sqrt(T)) memory, for about twice the time\n"
    "  -v, --verbose          report every iteration and the result on standard error\n";

namespace {

// A pseudo-count: a finite number, at least 0.
double prior_argument(const char *option, const char *word) {
    double v = DoubleArgument(option, word);
    // The test is written as !(v >= 0.0) rather than v < 0.0 because every comparison with NaN is
    // false: this form turns NaN away together with negative numbers.
    if (!(v >= 0.0) || isinf(v)) UsageError("%s needs a number of at least 0, not '%s'", option, word);
    return v;
}

// --fix LIST: the parts named, comma-separated.
int fix_argument(const char *word) {
    static const struct {
        const char *name;
        int bit;
    } kParts[] = {{"pi", HMM_FIX_PI}, {"A", HMM_FIX_A}, {"B", HMM_FIX_B}};
    int fix = 0;
    // Each turn takes the item at p and stops at its comma, which the loop's p++ then skips. For
    // 'pi,A' the first item has length 2 and sets HMM_FIX_PI, the second has length 1 and sets
    // HMM_FIX_A, and the terminator ends the list. An empty item, as in 'pi,' or an empty list,
    // matches no part and is refused; a repeated part only sets its bit again.
    for (const char *p = word;; p++) {
        size_t length = strcspn(p, ",");
        int bit = 0;
        // Both lengths must agree before the text is compared, since strncmp over the item's
        // length alone would accept 'p' as 'pi'.
        for (const auto &part : kParts)
            if (strlen(part.name) == length && strncmp(part.name, p, length) == 0) bit = part.bit;
        if (bit == 0) UsageError("--fix takes a list of pi, A and B, such as 'pi,A', not '%s'", word);
        fix |= bit;
        p += length;
        if (*p == '\0') return fix;
    }
}

}  // namespace

// Stores one option in the settings, or returns false for a code that is not a fitting option, so
// a command can mix these with its own. Options are applied in command-line order: --prior sets
// all three counts, a later --prior-A replaces one of them, and a later --prior replaces all
// again. Conflicts are left to CheckFitSettings.
bool TakeFitOption(int c, FitSettings *s) {
    switch (c) {
    case kClassicOption: s->classic = true; break;
    case kPriorOption:
        s->prior_A = s->prior_B = s->prior_pi = prior_argument("--prior", optarg);
        s->prior_given = true;
        break;
    case kPriorAOption: s->prior_A = prior_argument("--prior-A", optarg), s->prior_given = true; break;
    case kPriorBOption: s->prior_B = prior_argument("--prior-B", optarg), s->prior_given = true; break;
    case kPriorPiOption: s->prior_pi = prior_argument("--prior-pi", optarg), s->prior_given = true; break;
    case kFixOption: s->fix = fix_argument(optarg); break;
    case kLabelsOption: s->labels = optarg; break;
    case kMaxIterOption: s->max_iter = IntArgument("--max-iter", optarg, 0); break;
    case kTolOption:
        s->tolerance = DoubleArgument("--tol", optarg);
        // This check rejects only NaN, for which no comparison with a gain could be true; it sets
        // no lower bound on the tolerance.
        if (isnan(s->tolerance)) UsageError("--tol needs a number, not '%s'", optarg);
        s->tol_given = true;
        break;
    case kRtolOption:
        s->rtol = DoubleArgument("--rtol", optarg);
        // Zero is refused because library_options passes 0 for rtol when the option was not given.
        if (!(s->rtol > 0.0) || isinf(s->rtol)) UsageError("--rtol needs a number above 0, not '%s'", optarg);
        s->rtol_given = true;
        break;
    case 'j': s->threads = IntArgument("-j", optarg, 1); break;
    case kMemoryOption: s->memory = MemoryArgument("--memory", optarg); break;
    case 'v': s->verbose = true; break;
    default: return false;
    }
    return true;
}

// Runs after the last option is read, so a conflict is found whichever option came first. It looks
// at the given flags, not the values: --classic with --prior 0 is refused although 0 is also the
// default.
void CheckFitSettings(const FitSettings &s) {
    if (s.classic && s.prior_given) UsageError("--classic takes no pseudo-counts (--prior, --prior-A, --prior-B, --prior-pi)");
    if (s.tol_given && s.rtol_given) UsageError("--tol and --rtol exclude each other");
}

namespace {

double seconds_since(const struct timespec &t0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative, and the sum still comes out right: from 5 s
    // 900000000 ns to 7 s 100000000 ns it is 2 - 0.8 = 1.2 seconds. The monotonic clock keeps
    // changes of the wall-clock time out of the result.
    return (double)(now.tv_sec - t0.tv_sec) + (double)(now.tv_nsec - t0.tv_nsec) * 1e-9;
}

// A start being fitted: its record, its place among the starts, and what
// its reports need.
struct Running {
    // Points into the outcome's array of starts and owns nothing, so that array must stay in place
    // until the fit of this start has ended.
    FitStart *start;
    int number, of;  // start `number` of `of`, from 1
    const FitSettings *settings;
    bool progress;
    struct timespec began;
};

// The library's callback during HMMFit, with the start's Running as its argument. The gain is
// stored whether or not anything is printed, because WarnIfCapped quotes the last one. Starts
// fitted at the same time have separate records, so these writes do not collide.
int on_iteration(void *arg, int iteration, double logprob, double gain) {
    Running *r = static_cast<Running *>(arg);
    r->start->last_gain = gain;
    if (r->settings->verbose)
        Report("%siteration %d, log-likelihood %.17g, gain %.17g, %.3f s", r->start->label, iteration,
               logprob, gain, seconds_since(r->began));
    else if (r->progress)
        Progress::line("fit: %sstart %d of %d, iteration %d, log-likelihood %.10g, gain %.3g", r->start->label,
                       r->number, r->of, iteration, logprob, gain);
    return 1;
}

// With -v, the sequences whose passes run in the checkpointed form under
// each thread's share of the budget, when there are any.
void report_forms(const SequenceInput &in, const HMM &hmm, int threads, size_t memory) {
    // No more threads are counted than there are sequences, so 8 threads on 3 sequences give
    // shares for 3. A sequence counts as checkpointed when its block length under that share is
    // shorter than the sequence itself.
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

// "iteration k" of a failure, or "the start" for iteration 0.
const char *iteration_text(int iteration, char buf[32]) {
    // The result is either a literal or the caller's buffer, so it must be used while that buffer
    // exists.
    if (iteration == 0) return "the start";
    snprintf(buf, 32, "iteration %d", iteration);
    return buf;
}

// Why a start failed, into its cause, naming the sequence and position
// when the library found them; false when it did not fail.
bool describe_failure(FitStart *s, const SequenceInput &in) {
    // Fills the cause from the most specific case to the most general. A non-empty cause is what
    // RunFitStarts and RunFit later take as the mark of a failed start, so each failure branch
    // must write one.
    const HMMFitResult &r = s->result;
    char when[32];
    if (s->status == HMM_ERR_NOT_FINITE && r.failure == HMM_FAILED_LOGPROB) {
        int k = r.failed_sequence;
        // The index is checked before it is used on the sequence arrays; outside their range the
        // message keeps the plain words 'a sequence'. Positions count from 1, so only a positive
        // one is quoted.
        bool named = k >= 0 && k < in.count();
        char where[PATH_MAX + 64] = "a sequence";
        if (named && r.failed_position > 0)
            snprintf(where, sizeof where, "%s: sequence %d has probability 0 from position %lld",
                     InputName(in.file[k]), in.index[k], r.failed_position);
        else if (named)
            snprintf(where, sizeof where, "%s: sequence %d has a log-likelihood that is not a number",
                     InputName(in.file[k]), in.index[k]);
        snprintf(s->cause, sizeof s->cause, "under the model of %s, %s", iteration_text(r.failed_iteration, when),
                 where);
    } else if (s->status == HMM_ERR_NOT_FINITE) {
        snprintf(s->cause, sizeof s->cause, "%s gives a model that is not finite",
                 iteration_text(r.failed_iteration, when));
    } else if (s->status != HMM_OK) {
        snprintf(s->cause, sizeof s->cause, "%s", HMMStatusText(s->status));
    } else {
        return false;
    }
    return true;
}

// Starts from the library's defaults and overrides what the settings control. The options keep the
// pointer to the Running record for the callback, so the record must outlive the HMMFit call.
HMMFitOptions library_options(const FitSettings &s, int threads, size_t memory, Running *running) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.rule = s.classic ? HMM_RULE_CLASSIC : HMM_RULE_NORMALISED;
    opt.prior_A = s.prior_A;
    opt.prior_B = s.prior_B;
    opt.prior_pi = s.prior_pi;
    opt.fix = s.fix;
    opt.tolerance = s.tolerance;
    opt.rtol = s.rtol_given ? s.rtol : 0.0;
    opt.max_iter = s.max_iter;
    opt.threads = threads;
    opt.memory = memory;
    opt.callback = on_iteration;
    opt.callback_arg = running;
    return opt;
}

void fit_start(Running *r, const SequenceInput &in, int threads, size_t memory) {
    FitStart *s = r->start;
    const FitSettings &settings = *r->settings;
    HMMFitOptions opt = library_options(settings, threads, memory, r);
    if (settings.verbose) report_forms(in, s->hmm, threads, memory);
    // The clock must be read before HMMFit, since on_iteration measures its elapsed time from this
    // value while the fit is still running.
    clock_gettime(CLOCK_MONOTONIC, &r->began);
    // The start's model is passed as the one to fit, and the same object is later written as the
    // fitted model, so its starting values are not kept here.
    s->status = HMMFit(&s->hmm, &in.set, &opt, &s->result);
    s->seconds = seconds_since(r->began);
    if (describe_failure(s, in)) return;
    if (settings.verbose)
        Report("%s%d iterations, log-likelihood %.17g at the start, %.17g fitted", s->label, s->result.niter,
               s->result.logprobinit, s->result.logprobfinal);
}

// Starts fit side by side when there are more threads than one; each
// start's result is the same on any number of threads.
struct Pool {
    Running *running;
    int count;
    const SequenceInput *in;
    int threads_per_start;
    size_t memory_per_start;
    // The next start to hand out, the one member that the workers change; being atomic, it needs
    // no lock.
    std::atomic<int> next{0};
};

void *fit_starts(void *arg) {
    Pool *p = static_cast<Pool *>(arg);
    // fetch_add gives each worker a different index, so no start is fitted twice and a worker that
    // finishes early takes the next one. With 3 starts and 2 workers, the indices 0, 1 and 2 are
    // fitted, and 3 and 4 send the workers home.
    for (int k; (k = p->next.fetch_add(1)) < p->count;)
        fit_start(&p->running[k], *p->in, p->threads_per_start, p->memory_per_start);
    return nullptr;
}

void fit_side_by_side(Running *running, int count, const SequenceInput &in, const FitSettings &s) {
    int threads = s.threads > 0 ? s.threads : AvailableProcessors();
    // There are at most as many workers as starts, and the threads are divided among them rounding
    // down. With 8 threads and 3 starts, 3 workers use 2 threads each and 2 threads stay unused;
    // with 4 threads and 10 starts, 4 workers use 1 each. The count must be at least 1, or the
    // division below has a zero divisor.
    int workers = count < threads ? count : threads;
    // Starts side by side share the budget as they share the threads.
    Pool pool{running, count, &in, threads / workers, HMMThreadShare(s.memory, workers)};
    RunOnThreads(workers, fit_starts, &pool);
}

// The highest final log-likelihood, the first on ties; a NaN never beats a
// number.
int best_start(const FitStart *starts, int count) {
    // For the values NaN, -120.5, -118.2, -118.2 the choice moves from 0 to 1, because the current
    // best is NaN, then to 2, and stays there because the comparison is strict. If all are NaN,
    // the first start is returned.
    int best = 0;
    for (int r = 1; r < count; r++) {
        double v = starts[r].result.logprobfinal, b = starts[best].result.logprobfinal;
        if (!isnan(v) && (isnan(b) || v > b)) best = r;
    }
    return best;
}

// The starts of the request, drawn one after another: the C generator is
// the process's one.
bool draw_starts(const FitRequest &request, FitOutcome *out) {
    // A given model makes one start, whatever the number of restarts in the request.
    int count = request.model ? 1 : request.restarts;
    out->starts = static_cast<FitStart *>(calloc((size_t)count, sizeof(FitStart)));
    if (out->starts == nullptr) return false;
    // The count is set only once the array exists, so after a failed allocation the outcome has no
    // starts for the caller to visit.
    out->count = count;
    for (int r = 0; r < count; r++) {
        FitStart *s = &out->starts[r];
        *s = FitStart{};
        s->seed = request.seed;
        if (request.model) {
            snprintf(s->label, sizeof s->label, "%s", request.label);
            // The start gets its own copy because the fit works on the start's model and
            // FreeFitOutcome frees it, while the request's model remains the caller's to free.
            CopyHMM(const_cast<HMM *>(request.model), &s->hmm);
        } else {
            // The offset seed is kept in the record and in the label, so progress lines, failures
            // and the final report can name the seed that gives this start again.
            s->seed = OffsetSeed(request.seed, r);
            snprintf(s->label, sizeof s->label, "%sseed %d: ", request.label, s->seed);
            InitHMM(&s->hmm, request.N, request.M, s->seed);
        }
    }
    return true;
}

}  // namespace

// Runs work(arg) on the calling thread and on up to workers - 1 others, and returns after all have
// ended; arg may therefore live on the caller's stack, as the pool does. The work function has to
// draw its tasks from shared state, as fit_starts does, because the number of threads that really
// run is not fixed.
void RunOnThreads(int workers, void *(*work)(void *), void *arg) {
    // Each thread runs whole starts: the program's stages as well as the
    // library's routines (which keep within 16 KiB), so it gets a stack of
    // the main thread's usual size.  A thread that cannot be started leaves
    // its share to the others.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t *ids = static_cast<pthread_t *>(calloc((size_t)workers, sizeof(pthread_t)));
    int started = 0;
    // The loop starts at 1 because the caller is the first worker. Only successful creations
    // advance started, which keeps the valid ids together at the front for the joins. Without the
    // id array no thread is created and the caller does all the work.
    for (int w = 1; ids != nullptr && w < workers; w++)
        if (pthread_create(&ids[started], &attr, work, arg) == 0) started++;
    pthread_attr_destroy(&attr);
    work(arg);
    for (int w = 0; w < started; w++) pthread_join(ids[w], nullptr);
    free(ids);
}

// Draws, fits and compares the starts. When a start fails, the outcome is still filled so that the
// caller can read its cause, and the caller frees it; when memory runs out here, the outcome comes
// back empty.
int RunFitStarts(const FitSettings &s, const FitRequest &request, const SequenceInput &data, FitOutcome *out) {
    struct timespec began;
    clock_gettime(CLOCK_MONOTONIC, &began);
    *out = FitOutcome{};
    if (!draw_starts(request, out)) return HMM_ERR_NOMEM;
    Running *running = static_cast<Running *>(calloc((size_t)out->count, sizeof(Running)));
    if (running == nullptr) {
        FreeFitOutcome(out);
        return HMM_ERR_NOMEM;
    }
    // The progress line goes to standard error only when that is a terminal, and gives way to the
    // full reports of -v.
    bool progress = !s.verbose && isatty(2);
    for (int r = 0; r < out->count; r++) running[r] = Running{&out->starts[r], r + 1, out->count, &s, progress, {}};
    fit_side_by_side(running, out->count, data, s);
    if (progress) Progress::erase_line();
    // The records can go now: fit_side_by_side has joined its threads, and no callback can use
    // them any more.
    free(running);
    out->seconds = seconds_since(began);
    out->kept = best_start(out->starts, out->count);
    // One failed start fails the whole request, even if others succeeded, and the first in start
    // order decides the status. The kept index is therefore meaningful only when HMM_OK is
    // returned. The fallback to HMM_ERR_ARG keeps a start with a written cause from being reported
    // as a success.
    for (int r = 0; r < out->count; r++)
        if (out->starts[r].cause[0] != '\0') return out->starts[r].status != HMM_OK ? out->starts[r].status : HMM_ERR_ARG;
    return HMM_OK;
}

// Silent unless the fit ended at the iteration cap. The bound is worded after the stopping rule in
// force, relative or absolute, so the reader can compare it with the last gain.
void WarnIfCapped(const FitSettings &s, const FitStart &start) {
    if (!start.result.reached_max_iter) return;
    char bound[64];
    if (s.rtol_given)
        snprintf(bound, sizeof bound, "--rtol %g times |log-likelihood|", s.rtol);
    else
        snprintf(bound, sizeof bound, "the tolerance %g", s.tolerance);
    Report("warning: %sthe fit stopped at --max-iter %d with a gain of %.17g, above %s", start.label, s.max_iter,
           start.last_gain, bound);
}

void FreeFitOutcome(FitOutcome *out) {
    for (int r = 0; r < out->count; r++) FreeHMM(&out->starts[r].hmm);
    free(out->starts);
    *out = FitOutcome{};
}

// ---- the fit command -----------------------------------------------------

namespace {

const char kFitUsage[] =
    "Usage: hmmpost fit -m <model> [options] <seqfile>...\n"
    "       hmmpost fit -N <states> -M <symbols> [-s <seed>] [options] <seqfile>...\n"
    "\n"
    "Fits the model to all the sequences together by Baum-Welch re-estimation and\n"
    "writes the fitted model in the model file format, every value with 17\n"
    "significant digits, so that reading it back gives the same numbers.  The fit\n"
    "ends after the first iteration whose gain in log-likelihood is not above the\n"
    "tolerance, or after --max-iter iterations (a warning, not an error).  The\n"
    "result does not depend on the number of threads.  A file named with -o is\n"
    "replaced only once the whole model is written.\n"
    "\n"
    "Options:\n"
    "  -m, --model <file>     start from this model ('-': standard input)\n"
    "  -N, --num-states <n>   start from a random model of n states...\n"
    "  -M, --num-symbols <m>  ...and m symbols\n"
    "  -s, --seed <seed>      seed of the random start (default: the process id)\n"
    "      --restarts <R>     fit R random starts, from seeds s, s+1, ..., s+R-1, and\n"
    "                         keep the one of the highest final log-likelihood\n"
    "  -o, --output <file>    write the model there instead of standard output\n";

// Above any character code and below the shared options, which begin at 512.
enum { kRestartsOption = 256 };

struct FitArgs {
    const char *model = nullptr;
    // Zero means not given: take_start_option accepts only sizes of at least 1. The seed and the
    // restarts need separate flags, since any int may be a seed and 1 restart is both the default
    // and a valid request.
    int N = 0, M = 0;
    bool seeded = false;
    int seed = 0;
    int restarts = 1;
    bool restarts_given = false;
    const char *output = nullptr;
    FitSettings settings;
};

// The start's options: a model, or the sizes and seeds of random starts.
bool take_start_option(int c, FitArgs *a) {
    switch (c) {
    case 'm': a->model = optarg; break;
    case 'N': a->N = IntArgument("-N", optarg, 1); break;
    case 'M': a->M = IntArgument("-M", optarg, 1); break;
    case 's':
        a->seeded = true;
        // INT_MIN as the lower bound admits negative seeds.
        a->seed = IntArgument("-s", optarg, INT_MIN);
        break;
    case kRestartsOption:
        a->restarts_given = true;
        a->restarts = IntArgument("--restarts", optarg, 1);
        break;
    case 'o': a->output = optarg; break;
    default: return false;
    }
    return true;
}

void check_start_options(const FitArgs &a) {
    if (a.model) {
        if (a.N || a.M || a.seeded) UsageError("-m excludes -N, -M and -s");
        if (a.restarts_given) UsageError("--restarts needs random starts (-N and -M), not -m");
    } else if (!a.N || !a.M) {
        UsageError("a start is required: -m <model>, or -N <states> and -M <symbols>");
    }
}

// Besides returning the arguments, this leaves the global optind at the first sequence file, and
// RunFit reads its operands from there; nothing in between may parse options again.
FitArgs parse(int argc, char **argv) {
    static const struct option longopts[] = {
        {"model", required_argument, nullptr, 'm'},
        {"num-states", required_argument, nullptr, 'N'},
        {"num-symbols", required_argument, nullptr, 'M'},
        {"seed", required_argument, nullptr, 's'},
        {"restarts", required_argument, nullptr, kRestartsOption},
        {"output", required_argument, nullptr, 'o'},
        {nullptr, 0, nullptr, 0}};
    // The three sizes each include a terminator, and the 64 extra bytes hold the 41 characters of
    // the -h line. A longer last line needs more room here, or snprintf cuts the help short.
    static char help[sizeof kFitUsage + sizeof kFitLabelsHelp + sizeof kFitOptionsHelp + 64];
    snprintf(help, sizeof help, "%s%s%s  -h, --help             print this help\n", kFitUsage,
             kFitLabelsHelp, kFitOptionsHelp);
    const CommandOptions options = {"m:N:M:s:o:" FIT_SHORT_OPTIONS, longopts, help, kFitLongOptions};
    FitArgs a;
    for (int c; (c = NextOption(argc, argv, options)) != -1;)
        if (!take_start_option(c, &a)) TakeFitOption(c, &a.settings);
    check_start_options(a);
    CheckFitSettings(a.settings);
    if (optind >= argc) UsageError("no sequence file given");
    CheckSequenceOperands(argc - optind, argv + optind, a.settings.labels);
    return a;
}

// The reports after the fit: the starts that reached the cap (all with
// -v, else the kept one), then which start is kept.
void report_outcome(const FitArgs &a, const FitOutcome &out, long long positions) {
    const FitStart &kept = out.starts[out.kept];
    for (int r = 0; r < out.count; r++)
        if (a.settings.verbose || r == out.kept) WarnIfCapped(a.settings, out.starts[r]);
    if (out.count > 1)
        Report("kept the fit from seed %d, log-likelihood %.17g", kept.seed, kept.result.logprobfinal);
    if (a.settings.verbose) {
        // The fixed parts are passed along so that the count k reflects what this fit could
        // change; both criteria then use that k with the kept start's final log-likelihood.
        long long k = HMMFreeParameters(&kept.hmm, a.settings.fix);
        double L = kept.result.logprobfinal;
        Report("fitted model: %lld free parameters, AIC %.17g, BIC %.17g over %lld positions", k, HMMAIC(L, k),
               HMMBIC(L, k, positions), positions);
    }
}

}  // namespace

// The model is read first because its sizes decide which symbols and labels are valid; with a
// random start the sizes come from -N and -M instead, and are checked before any file is read.
int RunFit(int argc, char **argv) {
    FitArgs a = parse(argc, argv);
    if (!a.model) RefuseOversizedModels(a.N, a.M, a.restarts);

    HMM model{};
    if (a.model) ReadModelFile(a.model, &model);
    SequenceInput in;
    ReadSequenceOperands(argc - optind, argv + optind, a.model ? model.M : a.M, &in);
    if (a.settings.labels) ReadLabelFile(a.settings.labels, a.model ? model.N : a.N, &in);
    // The output is opened before the fit, so that a problem in opening it can show before the
    // time for the fit is spent.
    Output out = OpenOutput(a.output);

    FitRequest request;
    if (a.model) {
        request.model = &model;
    } else {
        request.N = a.N;
        request.M = a.M;
        request.seed = a.seeded ? a.seed : hmmgetseed();
        request.restarts = a.restarts;
        // The seed is reported even when it was chosen by default, so that a random start can be
        // repeated with -s.
        ReportSeed(request.seed);
    }
    FitOutcome outcome;
    if (RunFitStarts(a.settings, request, in, &outcome) != HMM_OK) {
        // The first start with a cause supplies the message. If none has one, the failure came
        // from an allocation in RunFitStarts, which the message after the loop reports.
        for (int r = 0; r < outcome.count; r++)
            if (outcome.starts[r].cause[0] != '\0')
                Refuse("%sthe fit failed: %s", outcome.starts[r].label, outcome.starts[r].cause);
        Refuse("the fit failed: out of memory");
    }
    // The lengths are ints but their sum may not fit one: three sequences of 1000000000 positions
    // make 3000000000, above the 2147483647 of a 32-bit int.
    long long positions = 0;
    for (int k = 0; k < in.count(); k++) positions += in.T(k);
    report_outcome(a, outcome, positions);
    // The kept model belongs to the outcome, so it must be written before the outcome is freed.
    WriteModel(&out, &outcome.starts[outcome.kept].hmm);

    FreeFitOutcome(&outcome);
    if (a.model) FreeHMM(&model);
    FreeSequenceInput(&in);
    return 0;
}
