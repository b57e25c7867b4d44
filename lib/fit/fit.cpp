// Baum-Welch on many sequences: the expectation step of a set on several
// threads, and the fit that runs it in the one loop.
//
// Each thread takes the next sequence from a shared counter, forms its
// counts and adds them to totals of its own; after the step the partial
// totals are merged.  Totals are exact, so which thread took which
// sequence, and in what order the totals are merged, changes no bit: the
// fitted model is the same for every number of threads.  Each thread holds
// the working arrays of the longest sequence it has taken.
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "checkpoint.h"
#include "estep.h"
#include "hmmpost.h"
#include "labels.h"
#include "offset.h"
#include "rules.h"

namespace {

// Worker threads get an explicit stack: library routines use at most 16 KiB,
// so this leaves ample room; the sanitizers' red zones multiply frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = 2 * 1024 * 1024;
#else
constexpr size_t kStackBytes = 256 * 1024;
#endif

bool lost(double logprob) { return isnan(logprob) || logprob == -INFINITY; }

// Working arrays that grow to the longest sequence their owner meets;
// zero-filled is empty.
struct GrowingWork {
    HMMWork *work;
    int capacity;
    int *symbols;  // symbols[1..symbols_capacity]: a byte sequence widened
    int symbols_capacity;

    // O[1..T] as int.
    const int *widened(int T, const unsigned char *O) {
        if (T > symbols_capacity) {
            free(symbols);
            symbols_capacity = 0;
            symbols = (int *)malloc(((size_t)T + 1) * sizeof(int));
            if (symbols == nullptr) return nullptr;
            symbols_capacity = T;
        }
        for (long long t = 1; t <= T; t++) symbols[t] = O[t];
        return symbols;
    }

    HMMWork *for_length(int T, int N, int M) {
        if (T > capacity) {
            HMMWorkFree(work);
            capacity = 0;
            work = HMMWorkAlloc(T, N, M);
            if (work == nullptr) return nullptr;
            capacity = T;
        }
        return work;
    }
    void release() {
        HMMWorkFree(work);
        work = nullptr;
        capacity = 0;
        free(symbols);
        symbols = nullptr;
        symbols_capacity = 0;
    }
};

// The counts of a sequence without labels into record.  A sequence run in
// blocks of L < T positions has working storage of its own for the call:
// it is long, so the allocation is small beside its passes.
int plain_counts(const HMM *model, const HMMSequence &s, int L, GrowingWork *gw,
                 HMMCounts *record) {
    HMM *phmm = const_cast<HMM *>(model);  // the kernels never write the model
    int T = s.T, N = model->N, M = model->M;
    if (L < T)
        return sequences::visit_symbols(
            s, [&](auto obs) { return checkpoint::counts(phmm, obs, L, record); });
    HMMWork *w = gw->for_length(T, N, M);
    const int *O = s.O8 ? gw->widened(T, s.O8) : s.O;
    if (w == nullptr || O == nullptr) return HMM_ERR_NOMEM;
    HMMSequence whole{T, O, nullptr, nullptr};
    return HMMExpectedCounts(phmm, &whole, w, record);
}

// What one thread adds up in a step: its totals, its status and the first
// of its sequences whose log-likelihood is NaN or -inf.
struct Share {
    GrowingWork work;
    HMMCounts record;
    HMMTotals *totals;
    int status;
    int first_lost;
    // Labelled sequences run under the extended model of the step's model,
    // built when the step first meets one.
    labels::Extended labelled;
    GrowingWork labelled_work;
    bool labelled_ready;

    bool make(int N, int M) {
        return HMMCountsAlloc(&record, N, M) == HMM_OK && HMMTotalsAlloc(&totals, N, M) == HMM_OK;
    }
    void release() {
        work.release();
        labelled.release();
        labelled_work.release();
        HMMCountsFree(&record);
        HMMTotalsFree(totals);
        totals = nullptr;
    }
};

class Expectation;
struct WorkerStart {
    Expectation *e;
    Share *share;
};

// One sequence's counts into the share's record.  The form is chosen for
// the step's model and the sequence as given (HMMPassBlockLength): the
// labelled form holds its extended symbols where the plain one widens its
// bytes.
int counts_of(const HMM *model, const HMMSequence &s, size_t budget, Share *share) {
    int L = HMMPassBlockLength(s.T, model->N, model->M, budget);
    if (s.labels == nullptr) return plain_counts(model, s, L, &share->work, &share->record);
    labels::Extended &e = share->labelled;
    if (!share->labelled_ready) {
        int status = e.build(model);
        if (status != HMM_OK) return status;
        share->labelled_ready = true;
    }
    const int *O = e.extend(s, model->M);
    if (O == nullptr) return HMM_ERR_NOMEM;
    HMMSequence wide{s.T, O, nullptr, nullptr};
    int status = plain_counts(&e.model, wide, L, &share->labelled_work, &e.record);
    if (status == HMM_OK) e.fold(&share->record);
    return status;
}

// Expectation steps of a set on the calling thread and up to n - 1
// workers, which wait between steps.  The fields below the lock are
// guarded by it; next_ and failed_ are taken atomically.
class Expectation {
public:
    Expectation(const HMMSequenceSet *set, size_t budget) : set_(set), budget_(budget) {}
    ~Expectation() { stop(); }
    Expectation(const Expectation &) = delete;
    Expectation &operator=(const Expectation &) = delete;

    // Storage for n threads of work and the workers that can be started.
    int start(int n, int N, int M);
    // The counts of every sequence under model, added exactly into out
    // (overwritten); *first_lost is the first sequence whose
    // log-likelihood is NaN or -inf, or the set's count.
    int step(const HMM *model, HMMTotals *out, int *first_lost);

private:
    static void *run(void *arg);
    void wait_for_steps(Share *share);
    void take(Share *share);
    void stop();

    const HMMSequenceSet *set_;
    size_t budget_;
    const HMM *model_ = nullptr;
    Share *shares_ = nullptr;  // shares_[0] is the calling thread's
    int nshares_ = 0;
    pthread_t *threads_ = nullptr;
    WorkerStart *starts_ = nullptr;
    int nthreads_ = 0;
    int next_ = 0, failed_ = 0;

    bool locks_made_ = false;
    pthread_mutex_t lock_;
    pthread_cond_t begun_;     // a new step, or the end
    pthread_cond_t finished_;  // the last worker is done with the step
    unsigned generation_ = 0;
    int busy_ = 0;
    bool quit_ = false;
};

int Expectation::start(int n, int N, int M) {
    shares_ = (Share *)calloc((size_t)n, sizeof *shares_);
    if (shares_ == nullptr) return HMM_ERR_NOMEM;
    nshares_ = n;
    for (int r = 0; r < n; r++)
        if (!shares_[r].make(N, M)) return HMM_ERR_NOMEM;
    if (n == 1) return HMM_OK;

    threads_ = (pthread_t *)calloc((size_t)n, sizeof *threads_);
    starts_ = (WorkerStart *)calloc((size_t)n, sizeof *starts_);
    if (threads_ == nullptr || starts_ == nullptr) return HMM_ERR_NOMEM;
    if (pthread_mutex_init(&lock_, nullptr) == 0) {
        if (pthread_cond_init(&begun_, nullptr) == 0) {
            if (pthread_cond_init(&finished_, nullptr) == 0)
                locks_made_ = true;
            else
                pthread_cond_destroy(&begun_);
        }
        if (!locks_made_) pthread_mutex_destroy(&lock_);
    }
    pthread_attr_t attr;
    if (locks_made_ && pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, kStackBytes);
        // Workers that cannot be started leave their share of the work to
        // the others.
        for (int r = 1; r < n; r++) {
            starts_[r] = WorkerStart{this, &shares_[r]};
            if (pthread_create(&threads_[nthreads_], &attr, run, &starts_[r]) != 0) break;
            nthreads_++;
        }
        pthread_attr_destroy(&attr);
    }
    return HMM_OK;
}

void *Expectation::run(void *arg) {
    WorkerStart *s = static_cast<WorkerStart *>(arg);
    s->e->wait_for_steps(s->share);
    return nullptr;
}

void Expectation::wait_for_steps(Share *share) {
    unsigned seen = 0;
    pthread_mutex_lock(&lock_);
    for (;;) {
        while (!quit_ && generation_ == seen) pthread_cond_wait(&begun_, &lock_);
        if (quit_) break;
        seen = generation_;
        pthread_mutex_unlock(&lock_);
        take(share);
        pthread_mutex_lock(&lock_);
        if (--busy_ == 0) pthread_cond_signal(&finished_);
    }
    pthread_mutex_unlock(&lock_);
}

void Expectation::take(Share *share) {
    for (;;) {
        int k = __atomic_fetch_add(&next_, 1, __ATOMIC_RELAXED);
        if (k >= set_->count || __atomic_load_n(&failed_, __ATOMIC_RELAXED)) return;
        int status = counts_of(model_, set_->seq[k], budget_, share);
        if (status == HMM_OK && lost(share->record.logprob) && k < share->first_lost)
            share->first_lost = k;
        if (status == HMM_OK) status = HMMTotalsAdd(share->totals, &share->record);
        if (status != HMM_OK) {
            share->status = status;
            __atomic_store_n(&failed_, 1, __ATOMIC_RELAXED);
            return;
        }
    }
}

int Expectation::step(const HMM *model, HMMTotals *out, int *first_lost) {
    model_ = model;
    next_ = 0;
    failed_ = 0;
    for (int r = 0; r < nshares_; r++) {
        HMMTotalsClear(shares_[r].totals);
        shares_[r].status = HMM_OK;
        shares_[r].first_lost = set_->count;
        shares_[r].labelled_ready = false;
    }
    if (nthreads_ > 0) {
        pthread_mutex_lock(&lock_);
        busy_ = nthreads_;
        generation_++;
        pthread_cond_broadcast(&begun_);
        pthread_mutex_unlock(&lock_);
    }
    take(&shares_[0]);
    if (nthreads_ > 0) {
        pthread_mutex_lock(&lock_);
        while (busy_ > 0) pthread_cond_wait(&finished_, &lock_);
        pthread_mutex_unlock(&lock_);
    }

    int status = HMM_OK;
    *first_lost = set_->count;
    HMMTotalsClear(out);
    for (int r = 0; r < nshares_; r++) {
        if (status == HMM_OK) status = shares_[r].status;
        if (shares_[r].first_lost < *first_lost) *first_lost = shares_[r].first_lost;
        if (status == HMM_OK) status = HMMTotalsMerge(out, shares_[r].totals);
    }
    return status;
}

void Expectation::stop() {
    if (locks_made_) {
        pthread_mutex_lock(&lock_);
        quit_ = true;
        pthread_cond_broadcast(&begun_);
        pthread_mutex_unlock(&lock_);
        for (int r = 0; r < nthreads_; r++) pthread_join(threads_[r], nullptr);
        pthread_cond_destroy(&finished_);
        pthread_cond_destroy(&begun_);
        pthread_mutex_destroy(&lock_);
        locks_made_ = false;
    }
    nthreads_ = 0;
    for (int r = 0; r < nshares_; r++) shares_[r].release();
    free(shares_);
    free(threads_);
    free(starts_);
    shares_ = nullptr;
    threads_ = nullptr;
    starts_ = nullptr;
    nshares_ = 0;
}

// Every length, pointer and label first, then every symbol.
int check_set(const HMM *model, const HMMSequenceSet *set) {
    if (model == nullptr || model->N < 1 || model->M < 1 || set == nullptr || set->count < 1 ||
        set->seq == nullptr)
        return HMM_ERR_ARG;
    for (int k = 0; k < set->count; k++) {
        const HMMSequence &s = set->seq[k];
        if (s.T < 1 || (s.O8 == nullptr && s.O == nullptr)) return HMM_ERR_ARG;
        if (labels::check(s, model->N) != HMM_OK) return HMM_ERR_ARG;
    }
    for (int k = 0; k < set->count; k++)
        if (HMMFirstBadSymbol(&set->seq[k], model->M) != 0) return HMM_ERR_SYMBOL;
    return HMM_OK;
}

int threads_for(const HMMFitOptions *opt, int K) {
    int threads = opt->threads > 0 ? opt->threads : HMMProcessorCount();
    return threads < K ? threads : K;
}

// A model's values held apart from it, in storage of its own.
struct ModelCopy {
    HMM h{};
    double *values = nullptr;
    double **rows = nullptr;

    bool take(const HMM *m) {
        size_t N = (size_t)m->N, M = (size_t)m->M;
        values = (double *)malloc(sizeof(double) * (N + 1) * (1 + N + 1 + M + 1));
        rows = (double **)malloc(sizeof(double *) * 2 * (N + 1));
        if (values == nullptr || rows == nullptr) return false;
        h.N = m->N;
        h.M = m->M;
        h.pi = values;
        h.A = rows;
        h.B = rows + N + 1;
        for (size_t i = 1; i <= N; i++) {
            h.A[i] = values + (N + 1) + (i - 1) * (N + 1 + M + 1);
            h.B[i] = h.A[i] + N + 1;
        }
        copy(m, &h);
        return true;
    }
    static void copy(const HMM *from, HMM *to) {
        size_t N = (size_t)from->N, M = (size_t)from->M;
        memcpy(to->pi + 1, from->pi + 1, sizeof(double) * N);
        for (size_t i = 1; i <= N; i++) {
            memcpy(to->A[i] + 1, from->A[i] + 1, sizeof(double) * N);
            memcpy(to->B[i] + 1, from->B[i] + 1, sizeof(double) * M);
        }
    }
    ~ModelCopy() {
        free(values);
        free(rows);
    }
};

// p with p[t] = a[t - k] (offset.h).
template <typename E>
E *shift(E *a, long long k) {
    return offset::from(a, k);
}

// The first position of s (without labels) whose forward scale factor is
// not a positive finite number: where its probability under the model is
// lost.  0 when none is found (or memory fails).
long long first_unlabelled_loss(const HMM *model, const HMMSequence &s) {
    constexpr int kRun = 256;
    int N = model->N;
    double *values = (double *)malloc(sizeof(double) * (size_t)(kRun + 1) * (N + 1));
    double **rows = (double **)malloc(sizeof(double *) * (kRun + 1));
    double *scale = (double *)malloc(sizeof(double) * (kRun + 1));
    int *symbols = (int *)malloc(sizeof(int) * (kRun + 2));
    long long found = 0;
    if (values && rows && scale && symbols) {
        for (int r = 0; r <= kRun; r++) rows[r] = values + (size_t)r * (N + 1);
        double log_sum = 0.0;
        for (int t0 = 0; t0 < s.T && found == 0;) {
            int t1 = s.T - t0 < kRun ? s.T : t0 + kRun;
            // Positions t0..t1 as indices 0..t1-t0 of the run's arrays.
            for (int t = t0 + 1; t <= t1; t++) symbols[t - t0] = s.O8 ? s.O8[t] : s.O[t];
            estep::forward_rows(model, shift(symbols, t0), shift(rows, t0), shift(scale, t0), t0,
                                t1, &log_sum);
            for (int t = t0 + 1; t <= t1 && found == 0; t++)
                if (!(scale[t - t0] > 0.0) || !isfinite(scale[t - t0])) found = t;
            memcpy(rows[0] + 1, rows[t1 - t0] + 1, sizeof(double) * N);
            t0 = t1;
        }
    }
    free(values);
    free(rows);
    free(scale);
    free(symbols);
    return found;
}

long long first_lost_position(const HMM *model, const HMMSequence &s) {
    if (s.labels == nullptr) return first_unlabelled_loss(model, s);
    labels::Extended e{};
    const int *O = e.build(model) == HMM_OK ? e.extend(s, model->M) : nullptr;
    HMMSequence wide{s.T, O, nullptr, nullptr};
    long long found = O ? first_unlabelled_loss(&e.model, wide) : 0;
    e.release();
    return found;
}

// The fit's expectation step for the loop: every sequence's counts, rounded
// into the loop's record.  The sums are formed whatever the loop decides.
struct FitStep {
    Expectation *e;
    HMMTotals *totals;
    HMMCounts *counts;
    int first_lost;

    static int passes(void *arg, const HMM *model, double *plogprob) {
        FitStep *s = static_cast<FitStep *>(arg);
        int status = s->e->step(model, s->totals, &s->first_lost);
        if (status == HMM_OK) status = HMMTotalsRound(s->totals, s->counts);
        *plogprob = s->counts->logprob;
        return status;
    }
    static int complete(void *, const HMM *, int, HMMCounts *) { return HMM_OK; }
};

}  // namespace

extern "C" {

int HMMExpectation(const HMM *model, const HMMSequenceSet *set, const HMMFitOptions *opt,
                   HMMTotals *out) {
    HMMFitOptions defaults;
    if (opt == nullptr) {
        HMMFitOptionsInit(&defaults);
        opt = &defaults;
    }
    int status = check_set(model, set);
    if (status != HMM_OK) return status;
    if (out == nullptr) return HMM_ERR_ARG;
    int threads = threads_for(opt, set->count);
    Expectation e(set, HMMThreadShare(opt->memory, threads));
    status = e.start(threads, model->N, model->M);
    int first_lost;
    if (status == HMM_OK) status = e.step(model, out, &first_lost);
    return status;
}

int HMMFit(HMM *model, const HMMSequenceSet *data, const HMMFitOptions *opt,
           HMMFitResult *result) {
    HMMFitOptions defaults;
    if (opt == nullptr) {
        HMMFitOptionsInit(&defaults);
        opt = &defaults;
    }
    HMMFitResult local;
    if (result == nullptr) result = &local;
    memset(result, 0, sizeof *result);
    int status = check_set(model, data);
    if (status == HMM_OK) status = rules::check_options(opt);
    if (status != HMM_OK) return status;

    int N = model->N, M = model->M, threads = threads_for(opt, data->count);
    ModelCopy start;
    HMMCounts counts;
    HMMTotals *totals = nullptr;
    Expectation e(data, HMMThreadShare(opt->memory, threads));
    status = HMMCountsAlloc(&counts, N, M);
    if (status == HMM_OK) status = HMMTotalsAlloc(&totals, N, M);
    if (status == HMM_OK && !start.take(model)) status = HMM_ERR_NOMEM;
    if (status == HMM_OK) status = e.start(threads, N, M);

    if (status == HMM_OK) {
        FitStep fit{&e, totals, &counts, data->count};
        HMMExpectationStep step{FitStep::passes, FitStep::complete, &fit};
        HMMLoop loop;
        status = HMMRunLoop(model, &start.h, &step, opt, 1, &counts, &loop);
        *result = loop.result;
        if (result->failure == HMM_FAILED_LOGPROB) {
            result->failed_sequence = fit.first_lost;
            // A total lost with no sequence lost (a sum out of range)
            // names the set's count, no sequence.
            if (fit.first_lost < data->count)
                result->failed_position = first_lost_position(model, data->seq[fit.first_lost]);
        }
    }
    // A fit that fails leaves the model as it was given.
    if (status != HMM_OK && start.values != nullptr) ModelCopy::copy(&start.h, model);
    HMMTotalsFree(totals);
    HMMCountsFree(&counts);
    return status;
}

}  // extern "C"
