// Baum-Welch on many sequences: the loop of BaumWelch over the totals of
// the sequences' expected counts.
//
// Every expectation step forms one record per sequence and adds the records
// in sequence order on the calling thread, so the totals, and with them the
// fitted model, are the same bits whatever the number of threads.  Worker
// threads take sequences from a shared counter and leave each record in a
// slot of a small ring; a worker may run ahead of the reduction by at most
// the ring's size, so memory holds a few records, not one per sequence, and
// each worker holds the working arrays of the longest sequence it has taken.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hmmpost.h"

namespace {

// Worker threads get an explicit stack: the kernels' frames (the largest a
// transposed copy of A, over 128 KiB, twice when a narrower kernel runs
// inside a wider one) with room to spare; the sanitizers' red zones
// multiply them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = 8 * 1024 * 1024;
#else
constexpr size_t kStackBytes = 1024 * 1024;
#endif
// Records in the ring per worker.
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

struct Sequences {
    int K;
    const int *T;
    int *const *O;
};

// Working arrays that grow to the longest sequence their owner meets;
// zero-filled is empty.
struct GrowingWork {
    HMMWork *work;
    int capacity;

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
    }
};

int counts_of(HMM *phmm, const Sequences &seqs, int k, GrowingWork *gw, HMMCounts *record) {
    HMMWork *w = gw->for_length(seqs.T[k], phmm->N, phmm->M);
    if (w == nullptr) return HMM_ERR_NOMEM;
    return ExpectedCounts(phmm, seqs.T[k], seqs.O[k], w, record);
}

class Pool;

struct Worker {
    Pool *pool;
    pthread_t thread;
    GrowingWork work;
};

// Expectation steps spread over worker threads.  All fields below the lock
// are guarded by it.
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
    void stop();

    HMM *phmm_;
    Sequences seqs_;
    Worker *workers_ = nullptr;
    int nworkers_ = 0;
    HMMCounts *slots_ = nullptr;
    int *slot_status_ = nullptr;
    unsigned char *ready_ = nullptr;
    int nslots_ = 0;
    bool locks_made_ = false;

    pthread_mutex_t lock_;
    pthread_cond_t claimable_;  // a new step, a freed slot, or the end
    pthread_cond_t finished_;   // a record is ready
    unsigned generation_ = 0;
    bool quit_ = false;
    int next_ = 0;     // the next sequence to claim in this step
    int reduced_ = 0;  // sequences added to the total in this step
};

int Pool::start(int n) {
    nslots_ = n * kSlotsPerWorker < seqs_.K ? n * kSlotsPerWorker : seqs_.K;
    slots_ = (HMMCounts *)calloc((size_t)nslots_, sizeof *slots_);
    slot_status_ = (int *)calloc((size_t)nslots_, sizeof *slot_status_);
    ready_ = (unsigned char *)calloc((size_t)nslots_, 1);
    workers_ = (Worker *)calloc((size_t)n, sizeof *workers_);
    if (!slots_ || !slot_status_ || !ready_ || !workers_) return 0;
    for (int s = 0; s < nslots_; s++)
        if (HMMCountsAlloc(&slots_[s], phmm_->N, phmm_->M) != HMM_OK) return 0;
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
    for (int s = 0; slots_ && s < nslots_; s++) HMMCountsFree(&slots_[s]);
    free(slots_);
    free(slot_status_);
    free(ready_);
    free(workers_);
    slots_ = nullptr;
    slot_status_ = nullptr;
    ready_ = nullptr;
    workers_ = nullptr;
}

void *Pool::run(void *arg) {
    Worker *self = static_cast<Worker *>(arg);
    self->pool->work(self);
    return nullptr;
}

void Pool::work(Worker *self) {
    unsigned seen = 0;
    pthread_mutex_lock(&lock_);
    for (;;) {
        while (!quit_ && generation_ == seen) pthread_cond_wait(&claimable_, &lock_);
        if (quit_) break;
        for (;;) {
            // Sequence k goes to slot k mod nslots once sequence k - nslots
            // has been added to the total.
            while (next_ < seqs_.K && next_ >= reduced_ + nslots_)
                pthread_cond_wait(&claimable_, &lock_);
            if (next_ >= seqs_.K) break;
            int k = next_++, s = k % nslots_;
            pthread_mutex_unlock(&lock_);
            int status = counts_of(phmm_, seqs_, k, &self->work, &slots_[s]);
            pthread_mutex_lock(&lock_);
            slot_status_[s] = status;
            ready_[s] = 1;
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

    // Every record is consumed even after a failure, so that no worker is
    // still busy with this step when the next one starts.
    int status = HMM_OK;
    for (int k = 0; k < seqs_.K; k++) {
        int s = k % nslots_;
        pthread_mutex_lock(&lock_);
        while (!ready_[s]) pthread_cond_wait(&finished_, &lock_);
        int record_status = slot_status_[s];
        pthread_mutex_unlock(&lock_);
        if (status == HMM_OK) status = record_status;
        if (status == HMM_OK) status = HMMCountsAdd(total, &slots_[s]);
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

int check_arguments(const HMM *phmm, const Sequences &seqs) {
    if (phmm == nullptr || phmm->N < 1 || phmm->M < 1 || seqs.K < 1 || seqs.T == nullptr ||
        seqs.O == nullptr)
        return HMM_ERR_ARG;
    for (int k = 0; k < seqs.K; k++)
        if (seqs.T[k] < 1 || seqs.O[k] == nullptr) return HMM_ERR_ARG;
    for (int k = 0; k < seqs.K; k++)
        if (FirstBadSymbol(seqs.T[k], seqs.O[k], phmm->M) != 0) return HMM_ERR_SYMBOL;
    return HMM_OK;
}

// The loop of BaumWelch over the totals, with the cap and the callback.
int fit_loop(HMM *phmm, Expectation *e, HMMCounts *total, const HMMFitOptions *opt,
             HMMFitResult *result) {
    int status = e->step(total);
    if (status != HMM_OK) return status;
    double logprobprev = total->logprob;
    result->logprobinit = logprobprev;
    result->logprobfinal = logprobprev;
    for (;;) {
        status = ReestimateFromCounts(phmm, total);
        if (status == HMM_OK) status = e->step(total);
        if (status != HMM_OK) return status;
        double logprob = total->logprob;
        double gain = logprob - logprobprev;
        logprobprev = logprob;
        result->niter++;
        result->logprobfinal = logprob;
        bool go_on = opt->callback == nullptr ||
                     opt->callback(opt->callback_arg, result->niter, logprob, gain) != 0;
        if (!(gain > opt->tolerance)) return HMM_OK;
        if (!go_on) {
            result->stopped_by_callback = 1;
            return HMM_OK;
        }
        if (opt->max_iter >= 1 && result->niter >= opt->max_iter) {
            result->reached_max_iter = 1;
            return HMM_OK;
        }
    }
}

}  // namespace

extern "C" {

void HMMFitOptionsInit(HMMFitOptions *opt) {
    if (opt == nullptr) return;
    memset(opt, 0, sizeof *opt);
    opt->tolerance = 0.0001;
    opt->max_iter = 1000;
    opt->threads = 0;
    opt->memory = 0;
    opt->callback = nullptr;
    opt->callback_arg = nullptr;
}

int FitSequences(HMM *phmm, int K, const int *T, int *const *O, const HMMFitOptions *opt,
                 HMMFitResult *result) {
    Sequences seqs{K, T, O};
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

    HMMCounts total;
    status = HMMCountsAlloc(&total, phmm->N, phmm->M);
    if (status != HMM_OK) return status;
    Expectation e{phmm, seqs, nullptr, {nullptr, 0}, {}};
    status = HMMCountsAlloc(&e.record, phmm->N, phmm->M);

    int threads = opt->threads > 0 ? opt->threads : processors_available();
    if (threads > K) threads = K;
    Pool pool(phmm, seqs);
    if (status == HMM_OK && threads > 1 && pool.start(threads) > 0) e.pool = &pool;

    if (status == HMM_OK) status = fit_loop(phmm, &e, &total, opt, result);
    e.release();
    HMMCountsFree(&total);
    return status;
}

}  // extern "C"
