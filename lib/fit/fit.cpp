// Baum-Welch on many sequences: the loop of BaumWelch over the totals of
// the sequences' expected counts.
//
// Every expectation step forms one record per sequence and adds the records
// in sequence order on the calling thread, so the totals, and with them the
// fitted model, are the same bits whatever the number of threads.  Worker
// threads take batches of sequences from a shared counter and leave their
// records in a slot of a small ring; a worker may run ahead of the
// reduction by at most the ring's size, so memory holds a few batches of
// records, not one record per sequence, and each worker holds the working
// arrays of the longest sequence it has taken.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "checkpoint.h"
#include "hmmpost.h"
#include "labels.h"

namespace {

// Worker threads get an explicit stack: library routines use at most 16 KiB,
// so this leaves ample room; the sanitizers' red zones multiply frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = 2 * 1024 * 1024;
#else
constexpr size_t kStackBytes = 256 * 1024;
#endif
// Batches in the ring per worker.
constexpr int kSlotsPerWorker = 4;

int processors_available() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

// The sequences, each as int or one byte per symbol.
struct Sequences {
    int K;
    const HMMSequence *seq;
    size_t budget;  // per thread, 0: no limit
    int T(int k) const { return seq[k].T; }
};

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

// A sequence whose full-array passes do not fit the budget runs in blocks,
// with working storage of its own for the call: it is long, so the
// allocation is small beside its passes.
int counts_of(HMM *phmm, const Sequences &seqs, int k, GrowingWork *gw, HMMCounts *record) {
    const HMMSequence &s = seqs.seq[k];
    int T = s.T;
    int L = checkpoint::block_length(T, phmm->N, phmm->M, seqs.budget);
    if (s.labels) return labels::counts(phmm, &s, L, record);
    if (L < T)
        return checkpoint::visit_symbols(
            s, [&](auto obs) { return checkpoint::counts(phmm, obs, L, record); });
    HMMWork *w = gw->for_length(T, phmm->N, phmm->M);
    const int *O = s.O8 ? gw->widened(T, s.O8) : s.O;
    if (w == nullptr || O == nullptr) return HMM_ERR_NOMEM;
    return ExpectedCounts(phmm, T, O, w, record);
}

class Pool;

struct Worker {
    Pool *pool;
    pthread_t thread;
    GrowingWork work;
};

// Expectation steps spread over worker threads.  The sequences of a step
// are taken in batches of consecutive ones, sized so that the work of a
// batch outweighs its hand-over (many short sequences go several to a
// batch; long ones one by one), and batch b goes to slot b mod nslots of
// the ring once batch b - nslots has been added to the total.  The fields
// below the lock are guarded by it.
class Pool {
public:
    Pool(HMM *phmm, const Sequences &seqs) : phmm_(phmm), seqs_(seqs) {}
    ~Pool() { stop(); }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Starts up to n workers; returns the number running (0 when none could
    // be started, and then the caller works alone).
    int start(int n);
    // One expectation step under the pool's model into total.
    int step(HMMCounts *total);

private:
    static void *run(void *arg);
    void work(Worker *self);
    int counts_of_batch(int b, GrowingWork *gw);
    void stop();
    int first_of(int b) const { return b * batch_; }
    int end_of(int b) const {
        return b * batch_ + batch_ < seqs_.K ? b * batch_ + batch_ : seqs_.K;
    }

    HMM *phmm_;
    Sequences seqs_;
    int batch_ = 1, nbatches_ = 0;
    Worker *workers_ = nullptr;
    int nworkers_ = 0;
    HMMCounts *records_ = nullptr;  // batch_ records per slot
    int *slot_status_ = nullptr;
    unsigned char *ready_ = nullptr;
    int nslots_ = 0;
    bool locks_made_ = false;

    pthread_mutex_t lock_;
    pthread_cond_t claimable_;  // a new step, a freed slot, or the end
    pthread_cond_t finished_;   // a batch is ready
    unsigned generation_ = 0;
    bool quit_ = false;
    int next_ = 0;     // the next batch to claim in this step
    int reduced_ = 0;  // batches added to the total in this step
};

// Operations of the passes per batch, about a tenth of a millisecond.
constexpr double kBatchWork = 1 << 18;

int Pool::start(int n) {
    int K = seqs_.K, N = phmm_->N, M = phmm_->M;
    double positions = 0.0;
    for (int k = 0; k < K; k++) positions += seqs_.T(k);
    double per_sequence = positions / K * N * ((double)N + M + 1);
    double wanted = kBatchWork / per_sequence;
    int most = K / (n * kSlotsPerWorker);  // enough batches to share out
    batch_ = wanted < 1.0 ? 1 : wanted > most ? (most > 1 ? most : 1) : (int)wanted;
    nbatches_ = (K + batch_ - 1) / batch_;
    nslots_ = n * kSlotsPerWorker < nbatches_ ? n * kSlotsPerWorker : nbatches_;

    size_t nrecords = (size_t)nslots_ * batch_;
    records_ = (HMMCounts *)calloc(nrecords, sizeof *records_);
    slot_status_ = (int *)calloc((size_t)nslots_, sizeof *slot_status_);
    ready_ = (unsigned char *)calloc((size_t)nslots_, 1);
    workers_ = (Worker *)calloc((size_t)n, sizeof *workers_);
    if (!records_ || !slot_status_ || !ready_ || !workers_) return 0;
    for (size_t r = 0; r < nrecords; r++)
        if (HMMCountsAlloc(&records_[r], N, M) != HMM_OK) return 0;
    if (pthread_mutex_init(&lock_, nullptr) != 0) return 0;
    if (pthread_cond_init(&claimable_, nullptr) != 0) {
        pthread_mutex_destroy(&lock_);
        return 0;
    }
    if (pthread_cond_init(&finished_, nullptr) != 0) {
        pthread_cond_destroy(&claimable_);
        pthread_mutex_destroy(&lock_);
        return 0;
    }
    locks_made_ = true;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, kStackBytes);
    for (int r = 0; r < n; r++) {
        Worker *w = &workers_[r];
        w->pool = this;
        if (pthread_create(&w->thread, &attr, run, w) != 0) break;
        nworkers_++;
    }
    pthread_attr_destroy(&attr);
    return nworkers_;
}

void Pool::stop() {
    if (locks_made_) {
        pthread_mutex_lock(&lock_);
        quit_ = true;
        pthread_cond_broadcast(&claimable_);
        pthread_mutex_unlock(&lock_);
        for (int r = 0; r < nworkers_; r++) {
            pthread_join(workers_[r].thread, nullptr);
            workers_[r].work.release();
        }
        pthread_cond_destroy(&finished_);
        pthread_cond_destroy(&claimable_);
        pthread_mutex_destroy(&lock_);
        locks_made_ = false;
    }
    nworkers_ = 0;
    for (size_t r = 0; records_ && r < (size_t)nslots_ * batch_; r++) HMMCountsFree(&records_[r]);
    free(records_);
    free(slot_status_);
    free(ready_);
    free(workers_);
    records_ = nullptr;
    slot_status_ = nullptr;
    ready_ = nullptr;
    workers_ = nullptr;
}

void *Pool::run(void *arg) {
    Worker *self = static_cast<Worker *>(arg);
    self->pool->work(self);
    return nullptr;
}

int Pool::counts_of_batch(int b, GrowingWork *gw) {
    HMMCounts *records = records_ + (size_t)(b % nslots_) * batch_;
    for (int k = first_of(b); k < end_of(b); k++) {
        int status = counts_of(phmm_, seqs_, k, gw, &records[k - first_of(b)]);
        if (status != HMM_OK) return status;
    }
    return HMM_OK;
}

void Pool::work(Worker *self) {
    unsigned seen = 0;
    pthread_mutex_lock(&lock_);
    for (;;) {
        while (!quit_ && generation_ == seen) pthread_cond_wait(&claimable_, &lock_);
        if (quit_) break;
        for (;;) {
            while (next_ < nbatches_ && next_ >= reduced_ + nslots_)
                pthread_cond_wait(&claimable_, &lock_);
            if (next_ >= nbatches_) break;
            int b = next_++;
            pthread_mutex_unlock(&lock_);
            int status = counts_of_batch(b, &self->work);
            pthread_mutex_lock(&lock_);
            slot_status_[b % nslots_] = status;
            ready_[b % nslots_] = 1;
            pthread_cond_signal(&finished_);
        }
        seen = generation_;
    }
    pthread_mutex_unlock(&lock_);
}

int Pool::step(HMMCounts *total) {
    HMMCountsClear(total);
    pthread_mutex_lock(&lock_);
    next_ = 0;
    reduced_ = 0;
    generation_++;
    pthread_cond_broadcast(&claimable_);
    pthread_mutex_unlock(&lock_);

    // Every batch is consumed even after a failure, so that no worker is
    // still busy with this step when the next one starts.
    int status = HMM_OK;
    for (int b = 0; b < nbatches_; b++) {
        int s = b % nslots_;
        pthread_mutex_lock(&lock_);
        while (!ready_[s]) pthread_cond_wait(&finished_, &lock_);
        int batch_status = slot_status_[s];
        pthread_mutex_unlock(&lock_);
        if (status == HMM_OK) status = batch_status;
        const HMMCounts *records = records_ + (size_t)s * batch_;
        for (int k = first_of(b); status == HMM_OK && k < end_of(b); k++)
            status = HMMCountsAdd(total, &records[k - first_of(b)]);
        pthread_mutex_lock(&lock_);
        ready_[s] = 0;
        reduced_++;
        pthread_cond_broadcast(&claimable_);
        pthread_mutex_unlock(&lock_);
    }
    return status;
}

// The expectation step of all sequences into a total: by the pool when it
// runs, otherwise on the calling thread alone.
struct Expectation {
    HMM *phmm;
    Sequences seqs;
    Pool *pool;
    GrowingWork work;
    HMMCounts record;
    HMMCounts *total;

    int step(HMMCounts *total) {
        if (pool) return pool->step(total);
        HMMCountsClear(total);
        for (int k = 0; k < seqs.K; k++) {
            int status = counts_of(phmm, seqs, k, &work, &record);
            if (status == HMM_OK) status = HMMCountsAdd(total, &record);
            if (status != HMM_OK) return status;
        }
        return HMM_OK;
    }
    void release() {
        work.release();
        HMMCountsFree(&record);
    }
};

// Every length and pointer first, then every symbol.
int check_arguments(const HMM *phmm, const Sequences &seqs) {
    if (phmm == nullptr || phmm->N < 1 || phmm->M < 1 || seqs.K < 1 || seqs.seq == nullptr)
        return HMM_ERR_ARG;
    for (int k = 0; k < seqs.K; k++)
        if (seqs.T(k) < 1 || (seqs.seq[k].O8 == nullptr && seqs.seq[k].O == nullptr))
            return HMM_ERR_ARG;
    for (int k = 0; k < seqs.K; k++)
        if (HMMFirstBadSymbol(&seqs.seq[k], phmm->M) != 0) return HMM_ERR_SYMBOL;
    for (int k = 0; k < seqs.K; k++)
        if (labels::first_bad_label(&seqs.seq[k], phmm->N) != 0) return HMM_ERR_ARG;
    return HMM_OK;
}

// The expectation step of all sequences for the loop: the step forms the
// sums whatever the loop decides.
int passes_of(void *arg, const HMM *, double *plogprob) {
    Expectation *e = static_cast<Expectation *>(arg);
    int status = e->step(e->total);
    *plogprob = e->total->logprob;
    return status;
}
int complete_of(void *, const HMM *, int, HMMCounts *) { return HMM_OK; }

int fit_loop(HMM *phmm, Expectation *e, HMMCounts *total, const HMMFitOptions *opt,
             HMMFitResult *result) {
    e->total = total;
    HMMExpectationStep step{passes_of, complete_of, e};
    HMMLoop loop;
    int status = HMMRunLoop(phmm, phmm, &step, opt, 0, total, &loop);
    *result = loop.result;
    return status;
}

int fit(HMM *phmm, Sequences seqs, const HMMFitOptions *opt, HMMFitResult *result) {
    int K = seqs.K;
    int status = check_arguments(phmm, seqs);
    if (status != HMM_OK) return status;
    HMMFitOptions defaults;
    if (opt == nullptr) {
        HMMFitOptionsInit(&defaults);
        opt = &defaults;
    }
    HMMFitResult local;
    if (result == nullptr) result = &local;
    memset(result, 0, sizeof *result);

    int threads = opt->threads > 0 ? opt->threads : processors_available();
    if (threads > K) threads = K;
    // Each thread holds the working arrays of the sequence it works on.
    seqs.budget = HMMThreadShare(opt->memory, threads);

    HMMCounts total;
    status = HMMCountsAlloc(&total, phmm->N, phmm->M);
    if (status != HMM_OK) return status;
    Expectation e{phmm, seqs, nullptr, {nullptr, 0, nullptr, 0}, {}, nullptr};
    status = HMMCountsAlloc(&e.record, phmm->N, phmm->M);

    Pool pool(phmm, seqs);
    if (status == HMM_OK && threads > 1 && pool.start(threads) > 0) e.pool = &pool;

    if (status == HMM_OK) status = fit_loop(phmm, &e, &total, opt, result);
    e.release();
    HMMCountsFree(&total);
    return status;
}

}  // namespace

extern "C" {

int HMMFit(HMM *phmm, const HMMSequenceSet *data, const HMMFitOptions *opt,
           HMMFitResult *result) {
    if (data == nullptr) return HMM_ERR_ARG;
    return fit(phmm, Sequences{data->count, data->seq, 0}, opt, result);
}

}  // extern "C"
