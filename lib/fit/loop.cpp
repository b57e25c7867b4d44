// The loop of every Baum-Welch fit: the options' defaults, the stop rule and
// the driver that alternates re-estimation with an expectation step.
#include <math.h>
#include <string.h>

#include "hmmpost.h"
#include "loop.h"
#include "rules.h"

namespace {

bool lost(double logprob) { return isnan(logprob) || logprob == -INFINITY; }

bool model_finite(const HMM *m) {
    for (long long i = 1; i <= m->N; i++) {
        if (!isfinite(m->pi[i])) return false;
        for (long long j = 1; j <= m->N; j++)
            if (!isfinite(m->A[i][j])) return false;
        for (long long k = 1; k <= m->M; k++)
            if (!isfinite(m->B[i][k])) return false;
    }
    return true;
}

// niter is still 0 before the first re-estimation, so a failure of the starting model is reported
// as iteration 0.
int fail(HMMLoop *loop, int failure) {
    loop->result.failure = failure;
    loop->result.failed_iteration = loop->result.niter;
    return HMM_ERR_NOT_FINITE;
}

}  // namespace

extern "C" {

void HMMFitOptionsInit(HMMFitOptions *opt) {
    if (opt == nullptr) return;
    memset(opt, 0, sizeof *opt);
    opt->rule = HMM_RULE_NORMALISED;
    opt->tolerance = rules::kTolerance;
    opt->rtol = 0.0;
    opt->max_iter = 1000;
    opt->callback = nullptr;
    opt->callback_arg = nullptr;
}

void HMMLoopBegin(HMMLoop *loop, const HMMFitOptions *opt, double logprob_start) {
    HMMFitOptions defaults;
    if (opt == nullptr) {
        HMMFitOptionsInit(&defaults);
        opt = &defaults;
    }
    memset(loop, 0, sizeof *loop);
    loop->tolerance = opt->tolerance;
    loop->rtol = opt->rtol;
    loop->max_iter = opt->max_iter;
    loop->callback = opt->callback;
    loop->callback_arg = opt->callback_arg;
    loop->logprob = logprob_start;
    loop->result.logprobinit = logprob_start;
    loop->result.logprobfinal = logprob_start;
}

// Records one finished iteration and returns 1 to go on or 0 to stop. The callback runs before the
// stop tests, so it sees the last iteration too; its request to stop is flagged only when the gain
// alone would have let the loop continue.
int HMMLoopContinue(HMMLoop *loop, double logprob) {
    HMMFitResult *r = &loop->result;
    double gain = logprob - loop->logprob;
    loop->logprob = logprob;
    r->niter++;
    r->logprobfinal = logprob;
    bool go_on = loop->callback == nullptr ||
                 loop->callback(loop->callback_arg, r->niter, logprob, gain) != 0;
    // A positive rtol replaces the tolerance: 1e-6 at a logprob of -5000 asks for a gain above
    // 0.005.
    double threshold = loop->rtol > 0.0 ? loop->rtol * fabs(logprob) : loop->tolerance;
    // The negated comparison also stops on a NaN gain. Stopping here sets neither flag, even at
    // the iteration cap.
    if (!(gain > threshold)) return 0;
    if (!go_on) {
        r->stopped_by_callback = 1;
        return 0;
    }
    if (loop->max_iter >= 1 && r->niter >= loop->max_iter) {
        r->reached_max_iter = 1;
        return 0;
    }
    return 1;
}

// Each round re-estimates the model in place from total, runs passes for the new log-likelihood,
// then calls complete to prepare the next round. The model therefore keeps its last re-estimation
// even when the gain was too small or negative. loop is filled in only once the first passes
// succeed.
int HMMRunLoop(HMM *model, const HMM *start, const HMMExpectationStep *step,
               const HMMFitOptions *opt, int checked, HMMCounts *total, HMMLoop *loop) {
    if (model == nullptr || step == nullptr || step->passes == nullptr ||
        step->complete == nullptr || total == nullptr || loop == nullptr)
        return HMM_ERR_ARG;
    double logprob;
    int status = step->passes(step->arg, model, &logprob);
    if (status != HMM_OK) return status;
    HMMLoopBegin(loop, opt, logprob);
    if (checked && lost(logprob)) return fail(loop, HMM_FAILED_LOGPROB);
    status = step->complete(step->arg, model, 1, total);
    for (bool go_on = true; status == HMM_OK && go_on;) {
        status = HMMReestimate(model, start, total, opt);
        if (status != HMM_OK) break;
        if (checked && !model_finite(model)) {
            // HMMLoopContinue has not run for this iteration, so it is counted here for
            // failed_iteration to name it.
            loop->result.niter++;
            return fail(loop, HMM_FAILED_MODEL);
        }
        status = step->passes(step->arg, model, &logprob);
        if (status != HMM_OK) break;
        go_on = HMMLoopContinue(loop, logprob);
        if (checked && lost(logprob)) return fail(loop, HMM_FAILED_LOGPROB);
        // go_on tells complete whether another re-estimation will need the sums; the call is made
        // either way, since a step may have closing work, as FlatStep does with gamma.
        status = step->complete(step->arg, model, go_on, total);
    }
    return status;
}

}  // extern "C"

namespace loop {

int run_classic(HMM *model, const HMMExpectationStep *step, HMMCounts *total,
                HMMFitResult *result) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.rule = HMM_RULE_CLASSIC;
    opt.max_iter = 0;
    HMMLoop run;
    // Under the classic rule with no fixed parts, start is read only for its sizes, so model can
    // serve as both.
    int status = HMMRunLoop(model, model, step, &opt, 0, total, &run);
    *result = run.result;
    return status;
}

}  // namespace loop
