// Re-estimation of a model from the totals of its expected counts, by the
// normalised or the classic rule, with pseudo-counts and fixed parts.
#include <math.h>
#include <string.h>

#include "hmmpost.h"
#include "rules.h"

namespace {

bool usable_count(double c) { return isfinite(c) && c >= 0.0; }

// nseq must be at least 1 because the classic rule divides gamma1 by it. start is read without a
// null test, so HMMReestimate substitutes the model for a null one first.
int check(const HMM *model, const HMM *start, const HMMCounts *total) {
    if (model == nullptr || model->N < 1 || model->M < 1 || total == nullptr ||
        total->block == nullptr || total->N != model->N || total->M != model->M ||
        total->nseq < 1 || start->N != model->N || start->M != model->M)
        return HMM_ERR_ARG;
    return HMM_OK;
}

int check_rule(const HMMFitOptions *opt) {
    if (opt->rule != HMM_RULE_NORMALISED && opt->rule != HMM_RULE_CLASSIC) return HMM_ERR_ARG;
    if (opt->fix & ~(HMM_FIX_PI | HMM_FIX_A | HMM_FIX_B)) return HMM_ERR_ARG;
    if (!usable_count(opt->prior_A) || !usable_count(opt->prior_B) ||
        !usable_count(opt->prior_pi))
        return HMM_ERR_ARG;
    // The classic formula has no term for pseudo-counts, so they are refused rather than ignored.
    if (opt->rule == HMM_RULE_CLASSIC &&
        (opt->prior_A != 0.0 || opt->prior_B != 0.0 || opt->prior_pi != 0.0))
        return HMM_ERR_ARG;
    return HMM_OK;
}

// row[1..n] from the counts count[0..n-1], each with the pseudo-count c
// where start_row[1..n] is not zero.  The values are formed twice, for the
// sum and for the quotients, with the same bits.
void normalised_row(double *row, const double *start_row, const double *count, long long n,
                    double c) {
    // Counts 3, 0, 1 with c = 1 and a zero second start value become 4, 0, 2, so s = 6 and the row
    // is 2/3, 0, 1/3. start_row may be row itself: the sum is complete before the first write, and
    // each start_row[j] is read before row[j] is replaced.
    double s = 0.0;
    for (long long j = 1; j <= n; j++) s = s + (count[j - 1] + (start_row[j] != 0.0 ? c : 0.0));
    // A sum that is zero, NaN or infinite leaves the row as it was.
    if (!(s > 0.0) || !isfinite(s)) return;
    for (long long j = 1; j <= n; j++)
        row[j] = (count[j - 1] + (start_row[j] != 0.0 ? c : 0.0)) / s;
}

// row[1..n] = (kWeight * numerator[0..n-1]) / denominator + kFloor.
void classic_row(double *row, const double *numerator, long long n, double denominator) {
    // Numerator 2 over denominator 4 gives 0.999 * 2 / 4 + 0.001 = 0.5005. A zero denominator
    // yields NaN or infinity, which HMMRunLoop reports when checked is set.
    for (long long j = 1; j <= n; j++)
        row[j] = (rules::kWeight * numerator[j - 1]) / denominator + rules::kFloor;
}

// memcpy needs blocks that do not overlap, and a row that is its own source is already in place.
void copy_row(double *row, const double *from, long long n) {
    if (row != from) memcpy(row + 1, from + 1, sizeof(double) * n);
}

}  // namespace

// With rtol 0, a NaN tolerance would fail every gain test and end the fit after one iteration.
int rules::check_options(const HMMFitOptions *opt) {
    if (isnan(opt->tolerance) || isnan(opt->rtol) || opt->rtol < 0.0) return HMM_ERR_ARG;
    return check_rule(opt);
}

extern "C" {

// The checks come before the first write, so an error return leaves the model untouched. Fixed
// parts are copied from start, whatever the model holds.
int HMMReestimate(HMM *model, const HMM *start, const HMMCounts *total,
                  const HMMFitOptions *opt) {
    HMMFitOptions defaults;
    if (opt == nullptr) {
        HMMFitOptionsInit(&defaults);
        opt = &defaults;
    }
    if (start == nullptr) start = model;
    if (model == nullptr) return HMM_ERR_ARG;
    int status = check(model, start, total);
    if (status == HMM_OK) status = check_rule(opt);
    if (status != HMM_OK) return status;

    long long N = model->N, M = model->M;
    bool classic = opt->rule == HMM_RULE_CLASSIC;
    if (opt->fix & HMM_FIX_PI)
        copy_row(model->pi, start->pi, N);
    else if (classic)
        classic_row(model->pi, total->gamma1, N, (double)total->nseq);
    else
        normalised_row(model->pi, start->pi, total->gamma1, N, opt->prior_pi);
    for (long long i = 1; i <= N; i++) {
        // The counts are packed from 0: with N = 3, the A numerators of state 2 are elements 3 to
        // 5.
        const double *numA = total->numeratorA + (i - 1) * N;
        const double *numB = total->numeratorB + (i - 1) * M;
        if (opt->fix & HMM_FIX_A)
            copy_row(model->A[i], start->A[i], N);
        else if (classic)
            classic_row(model->A[i], numA, N, total->denominatorA[i - 1]);
        else
            normalised_row(model->A[i], start->A[i], numA, N, opt->prior_A);
        if (opt->fix & HMM_FIX_B)
            copy_row(model->B[i], start->B[i], M);
        else if (classic)
            classic_row(model->B[i], numB, M, total->denominatorB[i - 1]);
        else
            normalised_row(model->B[i], start->B[i], numB, M, opt->prior_B);
    }
    return HMM_OK;
}

}  // extern "C"
