// select: how many states?  A fit for every number of states of a list,
// each from the same seeds, as fit would make it, and the model that a
// criterion prefers: BIC, AIC, or the log-likelihood of sequences held out
// of the fits.
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "hmmpost_fit.h"

namespace {

const char kSelectUsage[] =
    "Usage: hmmpost select -N <list> -M <symbols> [-s <seed>] [--restarts <R>]\n"
    "                      [--criterion bic|aic|heldout] [--holdout <F>] [-o <file>]\n"
    "                      [options] <seqfile>...\n"
    "\n"
    "Fits a model of each number of states in <list> (such as 2:8, or 2,3,5) to\n"
    "the sequences, each from the random starts of seeds s, s+1, ..., s+R-1 (the\n"
    "same seeds for every number of states), exactly as 'hmmpost fit -N <n>' with\n"
    "the same options would, and prints one line per number of states, its fields\n"
    "separated by tabs, after a header line: N, the free parameters k, the\n"
    "log-likelihood L of the fitted model, AIC = -2L + 2k, BIC = -2L + k ln(P)\n"
    "over the P positions fitted, with --holdout the log-likelihood of the\n"
    "sequences held out, the iterations, the seconds the fits took, and '*' on\n"
    "the line of the model chosen.  Every field but the seconds is the same for\n"
    "every number of threads.\n"
    "\n"
    "Options:\n"
    "  -N, --num-states <list>\n"
    "                         the numbers of states: a range a:b or a list a,b,...\n"
    "  -M, --num-symbols <m>  symbols of the models\n"
    "  -s, --seed <seed>      seed of the first random start (default: the process\n"
    "                         id)\n"
    "      --restarts <R>     random starts per number of states (default 1); the\n"
    "                         one of the highest final log-likelihood is kept\n"
    "      --criterion <c>    bic (default) or aic: the smallest wins; heldout: the\n"
    "                         largest held-out log-likelihood wins (needs\n"
    "                         --holdout); ties go to the fewest states\n"
    "      --holdout <F>      leave the last ceil(F*K) of the K sequences out of the\n"
    "                         fits and score them (0 < F < 1)\n"
    "  -o, --output <file>    write the chosen model there\n";

enum { kRestartsOption = 256, kCriterionOption, kHoldoutOption };
enum Criterion { kBIC, kAIC, kHeldOut };

struct SelectArgs {
    int *states = nullptr;  // the numbers of states, ascending
    int count = 0;
    int M = 0;
    bool seeded = false;
    int seed = 0;
    int restarts = 1;
    Criterion criterion = kBIC;
    double holdout = 0.0;  // 0: none
    const char *output = nullptr;
    FitSettings settings;
};

int compare_ints(const void *a, const void *b) {
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

// -N LIST: "a:b" (a <= b) or "a,b,..."; every number at least 1, none twice.
void parse_states(const char *word, SelectArgs *a) {
    const char *colon = strchr(word, ':');
    if (colon != nullptr) {
        char first[32];
        size_t length = (size_t)(colon - word);
        if (length >= sizeof first) UsageError("-N takes a range a:b or a list a,b,..., not '%s'", word);
        memcpy(first, word, length);
        first[length] = '\0';
        int lo = IntArgument("-N", first, 1), hi = IntArgument("-N", colon + 1, 1);
        if (hi < lo) UsageError("-N %s: the range ends below its start", word);
        a->count = hi - lo + 1;
        a->states = static_cast<int *>(malloc((size_t)a->count * sizeof(int)));
        if (a->states == nullptr) Refuse("out of memory for %d numbers of states", a->count);
        for (int i = 0; i < a->count; i++) a->states[i] = lo + i;
        return;
    }
    a->count = 1;
    for (const char *p = word; *p; p++) a->count += *p == ',';
    a->states = static_cast<int *>(malloc((size_t)a->count * sizeof(int)));
    if (a->states == nullptr) Refuse("out of memory for %d numbers of states", a->count);
    char item[32];
    const char *p = word;
    for (int i = 0; i < a->count; i++) {
        size_t length = strcspn(p, ",");
        if (length >= sizeof item) UsageError("-N takes a range a:b or a list a,b,..., not '%s'", word);
        memcpy(item, p, length);
        item[length] = '\0';
        a->states[i] = IntArgument("-N", item, 1);
        p += length + 1;
    }
    qsort(a->states, (size_t)a->count, sizeof(int), compare_ints);
    for (int i = 1; i < a->count; i++)
        if (a->states[i] == a->states[i - 1]) UsageError("-N %s names %d twice", word, a->states[i]);
}

Criterion parse_criterion(const char *word) {
    if (strcmp(word, "bic") == 0) return kBIC;
    if (strcmp(word, "aic") == 0) return kAIC;
    if (strcmp(word, "heldout") == 0) return kHeldOut;
    UsageError("--criterion is bic, aic or heldout, not '%s'", word);
}

bool take_select_option(int c, SelectArgs *a) {
    switch (c) {
    case 'N':
        free(a->states);
        parse_states(optarg, a);
        break;
    case 'M': a->M = IntArgument("-M", optarg, 1); break;
    case 's':
        a->seeded = true;
        a->seed = IntArgument("-s", optarg, INT_MIN);
        break;
    case kRestartsOption: a->restarts = IntArgument("--restarts", optarg, 1); break;
    case kCriterionOption: a->criterion = parse_criterion(optarg); break;
    case kHoldoutOption:
        a->holdout = DoubleArgument("--holdout", optarg);
        if (!(a->holdout > 0.0 && a->holdout < 1.0))
            UsageError("--holdout needs a fraction above 0 and below 1, not '%s'", optarg);
        break;
    case 'o': a->output = optarg; break;
    default: return false;
    }
    return true;
}

SelectArgs parse(int argc, char **argv) {
    static const struct option longopts[] = {
        {"num-states", required_argument, nullptr, 'N'},
        {"num-symbols", required_argument, nullptr, 'M'},
        {"seed", required_argument, nullptr, 's'},
        {"restarts", required_argument, nullptr, kRestartsOption},
        {"criterion", required_argument, nullptr, kCriterionOption},
        {"holdout", required_argument, nullptr, kHoldoutOption},
        {"output", required_argument, nullptr, 'o'},
        {nullptr, 0, nullptr, 0}};
    static char help[sizeof kSelectUsage + 4096];
    snprintf(help, sizeof help, "%s%s  -h, --help             print this help\n", kSelectUsage, kFitOptionsHelp);
    const CommandOptions options = {"N:M:s:o:" FIT_SHORT_OPTIONS, longopts, help, kFitLongOptions};
    SelectArgs a;
    for (int c; (c = NextOption(argc, argv, options)) != -1;)
        if (!take_select_option(c, &a)) TakeFitOption(c, &a.settings);
    CheckFitSettings(a.settings);
    if (a.count == 0 || a.M == 0) UsageError("-N <list> and -M <symbols> are required");
    if (a.criterion == kHeldOut && a.holdout == 0.0) UsageError("--criterion heldout needs --holdout <F>");
    // A label names a state of one model; the models here differ in their
    // states.
    if (a.settings.labels) UsageError("select takes no --labels: a label names a state of one number of states");
    if (a.output && strcmp(a.output, "-") == 0)
        UsageError("-o needs a file: the table goes to standard output");
    if (optind >= argc) UsageError("no sequence file given");
    CheckSequenceOperands(argc - optind, argv + optind);
    return a;
}

// The first `count` sequences of `in`, as a view that shares its arrays
// (never freed itself).
SequenceInput leading(const SequenceInput &in, int count) {
    SequenceInput view = in;
    view.set.count = count;
    view.longest = 0;
    for (int k = 0; k < count; k++)
        if (in.T(k) > view.longest) view.longest = in.T(k);
    return view;
}

// One fit: a number of states and one of its seeds.
struct Task {
    HMM start{};
    int seed = 0;
    char label[64] = "";
    FitOutcome outcome;
    int status = HMM_OK;
};

struct Pool {
    Task *tasks;
    int count;
    const SequenceInput *data;
    FitSettings settings;  // with each worker's share of threads and memory
    std::atomic<int> next{0};
};

void *run_tasks(void *arg) {
    Pool *p = static_cast<Pool *>(arg);
    for (int i; (i = p->next.fetch_add(1)) < p->count;) {
        FitRequest request;
        request.model = &p->tasks[i].start;
        request.seed = p->tasks[i].seed;
        request.label = p->tasks[i].label;
        p->tasks[i].status = RunFitStarts(p->settings, request, *p->data, &p->tasks[i].outcome);
    }
    return nullptr;
}

// Runs the fits side by side, the threads and the budget shared out among
// them; each fit's result is the same for any share.
void run_all(Task *tasks, int count, const SequenceInput &data, const FitSettings &s) {
    int threads = s.threads > 0 ? s.threads : AvailableProcessors();
    int workers = count < threads ? count : threads;
    Pool pool{tasks, count, &data, s};
    pool.settings.threads = threads / workers;
    pool.settings.memory = HMMThreadShare(s.memory, workers);
    RunOnThreads(workers, run_tasks, &pool);
}

// What the table says of one number of states.
struct Row {
    int N;
    const FitStart *kept;
    long long k;
    double L, aic, bic, heldout, seconds;
};

// The start fit would keep: the highest final log-likelihood, the first
// on ties, never a NaN over a number.
const FitStart *best_of(const Task *tasks, int R) {
    const FitStart *best = &tasks[0].outcome.starts[0];
    for (int r = 1; r < R; r++) {
        const FitStart *s = &tasks[r].outcome.starts[0];
        double v = s->result.logprobfinal, b = best->result.logprobfinal;
        if (!isnan(v) && (isnan(b) || v > b)) best = s;
    }
    return best;
}

// The total log-likelihood of sequences first..count-1 of `in` under h.
double held_out_logprob(const HMM &h, const SequenceInput &in, int first) {
    int n = in.count() - first;
    double *logprobs = static_cast<double *>(malloc((size_t)n * sizeof(double)));
    if (logprobs == nullptr) Refuse("out of memory for %d log-likelihoods", n);
    for (int k = first; k < in.count(); k++) {
        int status = HMMLogLikelihood(&h, in.sequence(k), &logprobs[k - first]);
        if (status != HMM_OK)
            Refuse("%s: sequence %d: %s", InputName(in.file[k]), in.index[k], HMMStatusText(status));
    }
    double total;
    int status = HMMSumExact(n, logprobs, &total);
    free(logprobs);
    if (status != HMM_OK) Refuse("the held-out log-likelihood: %s", HMMStatusText(status));
    return total;
}

// The row a criterion prefers: the smallest AIC or BIC, or the largest
// held-out log-likelihood; the fewest states on ties, a number over a NaN.
int chosen_row(const Row *rows, int count, Criterion c) {
    int best = 0;
    for (int i = 1; i < count; i++) {
        double v = c == kBIC ? rows[i].bic : c == kAIC ? rows[i].aic : -rows[i].heldout;
        double b = c == kBIC ? rows[best].bic : c == kAIC ? rows[best].aic : -rows[best].heldout;
        if (!isnan(v) && (isnan(b) || v < b)) best = i;
    }
    return best;
}

void write_table(const Row *rows, int count, int chosen, bool heldout) {
    printf("N\tk\tL\tAIC\tBIC\t%siterations\tseconds\tchosen\n", heldout ? "heldout\t" : "");
    for (int i = 0; i < count; i++) {
        const Row &r = rows[i];
        printf("%d\t%lld\t%.17g\t%.17g\t%.17g\t", r.N, r.k, r.L, r.aic, r.bic);
        if (heldout) printf("%.17g\t", r.heldout);
        printf("%d\t%.3f\t%s\n", r.kept->result.niter, r.seconds, i == chosen ? "*" : "");
    }
}

// Every start, drawn here one after another since the generator is the
// process's one; the most states first, so that the longest fits start
// early when they run side by side.
Task *draw_tasks(const SelectArgs &a, int seed, int tasks_count) {
    int R = a.restarts;
    Task *tasks = static_cast<Task *>(calloc((size_t)tasks_count, sizeof(Task)));
    if (tasks == nullptr) Refuse("out of memory for %d fits", tasks_count);
    for (int i = 0; i < tasks_count; i++) tasks[i] = Task{};
    for (int i = 0; i < a.count; i++)
        for (int r = 0; r < R; r++) {
            Task &t = tasks[(size_t)(a.count - 1 - i) * R + r];
            int N = a.states[i], s = OffsetSeed(seed, r);
            InitHMM(&t.start, N, a.M, s);
            t.seed = s;
            snprintf(t.label, sizeof t.label, "N=%d: seed %d: ", N, s);
        }
    return tasks;
}

// The row of the i-th number of states from its R fits, tasks[0..R-1]:
// the start kept and its criteria over the P positions fitted, and the
// held-out log-likelihood of the last `held` sequences of `in`.  A failed
// fit is refused.
Row table_row(const SelectArgs &a, int i, const Task *tasks, const SequenceInput &in, int held, long long P) {
    int R = a.restarts;
    for (int r = 0; r < R; r++) {
        const FitOutcome &o = tasks[r].outcome;
        if (tasks[r].status != HMM_OK && o.count > 0 && o.starts[0].cause[0] != '\0')
            Refuse("%sthe fit failed: %s", o.starts[0].label, o.starts[0].cause);
        if (tasks[r].status != HMM_OK) Refuse("%sthe fit failed: out of memory", tasks[r].label);
    }
    Row row{};
    row.N = a.states[i];
    row.kept = best_of(tasks, R);
    row.k = HMMFreeParameters(&row.kept->hmm, a.settings.fix);
    row.L = row.kept->result.logprobfinal;
    row.aic = HMMAIC(row.L, row.k);
    row.bic = HMMBIC(row.L, row.k, P);
    row.heldout = held > 0 ? held_out_logprob(row.kept->hmm, in, in.count() - held) : NAN;
    for (int r = 0; r < R; r++) row.seconds += tasks[r].outcome.seconds;
    WarnIfCapped(a.settings, *row.kept);
    if (a.settings.verbose && R > 1)
        Report("N=%d: kept the fit from seed %d, log-likelihood %.17g", row.N, row.kept->seed, row.L);
    return row;
}

}  // namespace

int RunSelect(int argc, char **argv) {
    SelectArgs a = parse(argc, argv);
    int R = a.restarts, tasks_count;
    if (__builtin_mul_overflow(a.count, R, &tasks_count)) Refuse("%d fits of %d starts are too many", a.count, R);
    RefuseOversizedModels(a.states[a.count - 1], a.M, tasks_count);

    SequenceInput in;
    ReadSequenceOperands(argc - optind, argv + optind, a.M, &in);
    int K = in.count(), held = a.holdout > 0.0 ? (int)ceil(a.holdout * K) : 0;
    if (held >= K)
        Refuse("--holdout %g of %d %s leaves none to fit", a.holdout, K, K == 1 ? "sequence" : "sequences");
    SequenceInput fitted = leading(in, K - held);
    long long P = 0;
    for (int k = 0; k < K - held; k++) P += in.T(k);
    Output out = OpenOutput(a.output);

    int seed = a.seeded ? a.seed : hmmgetseed();
    ReportSeed(seed);
    Task *tasks = draw_tasks(a, seed, tasks_count);
    run_all(tasks, tasks_count, fitted, a.settings);

    Row *rows = static_cast<Row *>(calloc((size_t)a.count, sizeof(Row)));
    if (rows == nullptr) Refuse("out of memory for the table");
    for (int i = 0; i < a.count; i++) rows[i] = table_row(a, i, &tasks[(size_t)(a.count - 1 - i) * R], in, held, P);
    int chosen = chosen_row(rows, a.count, a.criterion);
    write_table(rows, a.count, chosen, held > 0);
    FinishStandardOutput();
    if (a.output) WriteModel(&out, &rows[chosen].kept->hmm);

    for (int i = 0; i < tasks_count; i++) {
        FreeFitOutcome(&tasks[i].outcome);
        FreeHMM(&tasks[i].start);
    }
    free(tasks);
    free(rows);
    free(a.states);
    FreeSequenceInput(&in);
    return 0;
}
