// The fit of hmmpost as a routine of its own, for every command that fits:
// the options of a fit as the command line gives them, and the running of
// its starts (a model given, or random starts from seeds S, S+1, ...,
// S+R-1), on threads over the starts and within each, keeping the best.
// The result does not depend on the number of threads or the memory
// budget.
#ifndef HMM_HMMPOST_FIT_H
#define HMM_HMMPOST_FIT_H

#include <getopt.h>
#include <stddef.h>

#include "hmm.h"
#include "hmmpost.h"
#include "hmmpost_cli.h"

// ---- the options of a fit -----------------------------------------------

// What a fit's options set.  The defaults are hmmpost's: the normalised
// rule, maximum likelihood (no pseudo-counts), nothing fixed.
struct FitSettings {
    bool classic = false;      // --classic: the rule of trainpost
    double prior_A = 0.0;      // pseudo-counts of the normalised rule
    double prior_B = 0.0;
    double prior_pi = 0.0;
    bool prior_given = false;  // any --prior option seen
    int fix = 0;               // HMM_FIX_PI | HMM_FIX_A | HMM_FIX_B: parts kept as started
    const char *labels = nullptr;  // --labels: a file of state labels, or null
    int max_iter = 1000;       // 0: no cap
    double tolerance = 0.0001;
    double rtol = 0.0;         // > 0: stop on a gain not above rtol * |log-likelihood|
    bool rtol_given = false, tol_given = false;
    int threads = 0;           // 0: the processors available
    size_t memory = DefaultMemory();
    bool verbose = false;
};

// The long options of a fit, terminated by a zero entry, for a command's
// CommandOptions (its `shared` table), and the lines of --help that
// describe them.  Their values are 512 and up, so that a command's own
// options may take values from 256 to 511.  The short options among them
// (-j, -v) go into the command's shortopts with FIT_SHORT_OPTIONS.
extern const struct option kFitLongOptions[];
extern const char kFitOptionsHelp[];
// The help of --labels, which fit takes and select does not.
extern const char kFitLabelsHelp[];
#define FIT_SHORT_OPTIONS "j:v"

// Takes option c (as NextOption returned it, its argument in optarg) into
// s when it is an option of a fit; returns false for any other option.
// A bad argument is a usage error.
bool TakeFitOption(int c, FitSettings *s);
// After the last option: the combinations that are refused (--classic with
// a pseudo-count, --tol with --rtol) are usage errors.
void CheckFitSettings(const FitSettings &s);

// ---- the starts ----------------------------------------------------------

// What to fit: a start model, or `restarts` random models of N states and
// M symbols from seeds seed, seed+1, ..., seed+restarts-1.
struct FitRequest {
    const HMM *model = nullptr;  // copied; the caller keeps it
    int N = 0, M = 0;
    int seed = 0;                // with a model: the seed it was drawn from, if any, for reports
    int restarts = 1;
    const char *label = "";      // put before every report of the fit, e.g. "N=3: "
};

// One start and what became of it.
struct FitStart {
    int seed = 0;               // the seed of a random start, or the request's
    HMM hmm{};                  // the start, then the fitted model
    HMMFitResult result{};
    int status = HMM_OK;        // of the library's fit
    double last_gain = 0.0;     // the gain of the last iteration
    double seconds = 0.0;       // the fit's time
    char label[64] = "";        // the request's label and "seed 7: "
    char cause[256] = "";       // why the fit failed, when it did
};

struct FitOutcome {
    FitStart *starts = nullptr;  // [0..count-1], in seed order
    int count = 0;
    int kept = 0;                // the start of the highest final log-likelihood (the first on ties)
    double seconds = 0.0;        // the whole fit's time
};

// Fits every start of the request to the sequences of `data` with the
// settings, and keeps the best.  Returns HMM_OK, or the status of the first
// start (in seed order) that failed, whose `cause` names what went wrong:
// a sequence of probability 0 under the start, a log-likelihood or a model
// that is not finite, out of memory.  With s.verbose every iteration and
// every start's result is reported, and on a terminal a progress line
// tells the start, the iteration and the log-likelihood.  The outcome is
// filled either way; FreeFitOutcome releases it.
int RunFitStarts(const FitSettings &s, const FitRequest &request, const SequenceInput &data,
                 FitOutcome *out);
void FreeFitOutcome(FitOutcome *out);

// The warning that a start stopped at the settings' --max-iter, with its
// last gain and the bound that gain is above; nothing when it did not.
void WarnIfCapped(const FitSettings &s, const FitStart &start);

// Runs work(arg) on `workers` threads, the calling one among them, and
// returns when all have; work takes its share of the jobs from arg (a
// shared counter).  The threads get the main thread's usual stack.
void RunOnThreads(int workers, void *(*work)(void *), void *arg);

#endif
