#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "arrays.h"
#include "draws.h"
#include "fault.h"
#include "floatscan.h"
#include "hmm.h"
#include "hmmpost.h"
#include "model.h"
#include "nrutil.h"
#include "textscan.h"

// Loops over 1..N or 1..M count in long long: a size of INT_MAX is a valid
// int, and an int counter would overflow on the step that ends the loop.

namespace {

// The first values of a checked read, in the order of the file, in blocks
// of a fixed size taken one at a time as the stream supplies values.
class StagedValues {
public:
    StagedValues() = default;
    StagedValues(const StagedValues &) = delete;
    StagedValues &operator=(const StagedValues &) = delete;
    ~StagedValues() {
        while (head_) drop_head();
    }

    // False when a block for x cannot be had.
    bool push(double x) {
        if ((tail_ == nullptr || tail_fill_ == kBlockValues) && !append_block()) return false;
        tail_->v[tail_fill_++] = x;
        return true;
    }

    // The values in the order they were pushed, each taken once; a block is
    // released as soon as its last value is taken.
    double take() {
        if (head_taken_ == kBlockValues) {
            drop_head();
            head_taken_ = 0;
        }
        return head_->v[head_taken_++];
    }

private:
    static constexpr long long kBlockValues = (1 << 17) - 1;  // 1 MiB with the link
    struct Block {
        Block *next;
        double v[kBlockValues];
    };

    bool append_block() {
        Block *b = static_cast<Block *>(malloc(sizeof(Block)));
        if (!b) return false;
        b->next = nullptr;
        (tail_ ? tail_->next : head_) = b;
        tail_ = b;
        tail_fill_ = 0;
        return true;
    }
    void drop_head() {
        Block *next = head_->next;
        free(head_);
        head_ = next;
        if (!head_) tail_ = nullptr;
    }

    Block *head_ = nullptr, *tail_ = nullptr;
    long long tail_fill_ = 0, head_taken_ = 0;
};

// Where the values of a checked read go.  The model is allocated only once
// the stream has supplied a sixteenth of its values, and the values before
// that are staged: a header naming a huge model in a short file costs at
// most sixteen times the values the file holds, and a complete file peaks
// at about the model's own size (the staged sixteenth is released as it is
// copied, but the model is zero-filled, and so touched, when it is
// allocated).  An allocation that fails ends the process through nrerror
// (ReadHMMChecked) or, when the store reports failures, makes the store
// failed and every later put a no-op (HMMReadModel).
class CheckedStore {
public:
    CheckedStore(HMM *phmm, bool reports_failure) : h_(phmm), reports_(reports_failure) {
        long long N = phmm->N, M = phmm->M;
        threshold_ = (N * N + N * M + N) / 16;
        if (threshold_ == 0) allocate();
    }
    bool allocated() const { return allocated_; }
    bool failed() const { return failed_; }

    enum Part { A, B, pi };
    // Stores the next value of the file, entry j of row i of A or B, or
    // entry j of pi.
    void put(Part part, long long i, long long j, double x) {
        if (allocated_) {
            (part == A ? h_->A[i] : part == B ? h_->B[i] : h_->pi)[j] = x;
            return;
        }
        if (failed_) return;
        if (!staged_.push(x)) {
            fail("allocation failure in ReadHMMChecked()");
            return;
        }
        if (++staged_count_ >= threshold_) allocate();
    }

private:
    void fail(const char *message) {
        if (!reports_) nrerror(message);
        failed_ = true;
    }
    void allocate() {
        int N = h_->N, M = h_->M;
        if (reports_) {
            if (!model_arrays_or_null(h_, N, M)) return fail(nullptr);
        } else {
            h_->A = dmatrix(1, N, 1, N);
            h_->B = dmatrix(1, N, 1, M);
            h_->pi = dvector(1, N);
        }
        allocated_ = true;
        long long left = staged_count_;
        replay(h_->A, N, N, &left);
        replay(h_->B, N, M, &left);
        double *pi_as_row[2] = {nullptr, h_->pi};
        replay(pi_as_row, 1, N, &left);
    }
    // The next *left staged values into m[1..rows][1..cols], row by row.
    void replay(double **m, int rows, int cols, long long *left) {
        for (long long i = 1; i <= rows && *left > 0; i++)
            for (long long j = 1; j <= cols && *left > 0; j++, --*left) m[i][j] = staged_.take();
    }

    HMM *h_;
    bool reports_;
    StagedValues staged_;
    long long threshold_, staged_count_ = 0;
    bool allocated_ = false, failed_ = false;
};

enum class ValueRead { converted, not_a_number, at_end };

// One "%lf".
ValueRead read_value(FILE *fp, textscan::StreamReader &in, double *x) {
    if (floatscan::scan_double(in, x)) return ValueRead::converted;
    return feof(fp) ? ValueRead::at_end : ValueRead::not_a_number;
}

// The first value of a block that could not be read; row 0 while none.
struct ValueFault {
    long long row = 0, col = 0;
    ValueRead why = ValueRead::converted;
};

// One block of the file: its label, then rows of cols values, each row
// followed by white space when space_after_rows.  A label that does not
// match is passed over, as the formatted read of a literal fails without
// consuming the character that differs; the values are read all the same.
// Each value read goes to store(row, col, value); a value that cannot be
// read is left to the caller's zero fill.  Reading stops at the first such
// value when stop_at_fault.
template <class Store>
ValueFault read_block(FILE *fp, const char *label, int rows, int cols, bool space_after_rows, bool stop_at_fault,
                      Store &&store) {
    if (textscan::match_literal(fp, label)) textscan::skip_space(fp);
    ValueFault first;
    textscan::StreamReader in(fp);
    for (long long i = 1; i <= rows; i++) {
        for (long long j = 1; j <= cols; j++) {
            double x;
            ValueRead r = read_value(fp, in, &x);
            if (r == ValueRead::converted) {
                store(i, j, x);
                continue;
            }
            if (first.row == 0) first = {i, j, r};
            if (stop_at_fault) return first;
        }
        if (space_after_rows) textscan::skip_space(in);
    }
    return first;
}

void read_lenient(FILE *fp, HMM *phmm) {
    textscan::scan_header(fp, "M=", &phmm->M);
    textscan::scan_header(fp, "N=", &phmm->N);
    int N = phmm->N, M = phmm->M;
    double **A = phmm->A = dmatrix(1, N, 1, N);
    read_block(fp, "A:", N, N, true, false, [A](long long i, long long j, double x) { A[i][j] = x; });
    double **B = phmm->B = dmatrix(1, N, 1, M);
    read_block(fp, "B:", N, M, true, false, [B](long long j, long long k, double x) { B[j][k] = x; });
    double *pi = phmm->pi = dvector(1, N);
    read_block(fp, "pi:", 1, N, false, false, [pi](long long, long long i, double x) { pi[i] = x; });
}

__attribute__((format(printf, 3, 4))) int refuse(char *fault, size_t faultsize, const char *format, ...) {
    va_list args;
    va_start(args, format);
    describe_fault_v(fault, faultsize, format, args);
    va_end(args);
    return HMM_ERR_FORMAT;
}

// A checked read that fails after the sizes leaves an empty model (no states,
// no symbols) in the record, which FreeHMM releases like any other.
void leave_empty_model(HMM *phmm, bool allocated, bool reports_failure) {
    if (allocated) FreeHMM(phmm);
    phmm->N = 0;
    phmm->M = 0;
    if (reports_failure) {
        // FreeHMM passes over the arrays that could not be had.
        phmm->A = dmatrix_or_null(1, 0, 1, 0);
        phmm->B = dmatrix_or_null(1, 0, 1, 0);
        phmm->pi = dvector_or_null(1, 0);
    } else {
        phmm->A = dmatrix(1, 0, 1, 0);
        phmm->B = dmatrix(1, 0, 1, 0);
        phmm->pi = dvector(1, 0);
    }
}

int refuse_value(char *fault, size_t faultsize, const char *name, bool vector, ValueFault f) {
    const char *why = f.why == ValueRead::at_end ? "the file ends before it" : "not a number";
    if (vector) return refuse(fault, faultsize, "%s[%lld] (%s)", name, f.col, why);
    return refuse(fault, faultsize, "%s[%lld][%lld] (%s)", name, f.row, f.col, why);
}

// The values of the three blocks into the store; HMM_OK, HMM_ERR_FORMAT
// with the first value that cannot be read, or HMM_ERR_NOMEM, which wins:
// the values after a failed allocation are read but not kept.
int read_values(FILE *fp, CheckedStore &store, int N, int M, char *fault, size_t faultsize) {
    auto into = [&store](CheckedStore::Part part) {
        return [&store, part](long long i, long long j, double x) { store.put(part, i, j, x); };
    };
    struct Block {
        const char *label, *name;
        CheckedStore::Part part;
        int rows, cols;
        bool space_after_rows, vector;
    } blocks[] = {{"A:", "A", CheckedStore::A, N, N, true, false},
                  {"B:", "B", CheckedStore::B, N, M, true, false},
                  {"pi:", "pi", CheckedStore::pi, 1, N, false, true}};
    for (const Block &b : blocks) {
        ValueFault f = read_block(fp, b.label, b.rows, b.cols, b.space_after_rows, true, into(b.part));
        if (store.failed()) return HMM_ERR_NOMEM;
        if (f.row) return refuse_value(fault, faultsize, b.name, b.vector, f);
    }
    return HMM_OK;
}

int read_checked(FILE *fp, HMM *phmm, char *fault, size_t faultsize, bool reports_failure) {
    if (!textscan::scan_header(fp, "M=", &phmm->M))
        return refuse(fault, faultsize, "the header \"M= <symbols>\"");
    if (!textscan::scan_header(fp, "N=", &phmm->N))
        return refuse(fault, faultsize, "the header \"N= <states>\"");
    int N = phmm->N, M = phmm->M;
    if (M < 1) return refuse(fault, faultsize, "M= %d (a model needs at least one symbol)", M);
    if (N < 1) return refuse(fault, faultsize, "N= %d (a model needs at least one state)", N);

    CheckedStore store(phmm, reports_failure);
    int status = read_values(fp, store, N, M, fault, faultsize);
    if (status == HMM_ERR_NOMEM) refuse(fault, faultsize, "out of memory for the model");
    if (status != HMM_OK) leave_empty_model(phmm, store.allocated(), reports_failure);
    return status;
}

}  // namespace

extern "C" {

void ReadHMM(FILE *fp, HMM *phmm) { read_lenient(fp, phmm); }

int ReadHMMChecked(FILE *fp, HMM *phmm, char *fault, size_t faultsize) {
    return read_checked(fp, phmm, fault, faultsize, false) == HMM_OK;
}

int HMMReadModel(FILE *fp, HMM *phmm, char *fault, size_t faultsize) {
    if (fp == nullptr || phmm == nullptr) return HMM_ERR_ARG;
    int status = read_checked(fp, phmm, fault, faultsize, true);
    return status == HMM_ERR_FORMAT && ferror(fp) ? HMM_ERR_IO : status;
}

void PrintHMM(FILE *fp, HMM *phmm) {
    int N = phmm->N, M = phmm->M;
    fprintf(fp, "M= %d\n", M);
    fprintf(fp, "N= %d\n", N);
    fprintf(fp, "A:\n");
    for (long long i = 1; i <= N; i++) {
        for (long long j = 1; j <= N; j++) fprintf(fp, "%f ", phmm->A[i][j]);
        fprintf(fp, "\n");
    }
    fprintf(fp, "B:\n");
    for (long long j = 1; j <= N; j++) {
        for (long long k = 1; k <= M; k++) fprintf(fp, "%f ", phmm->B[j][k]);
        fprintf(fp, "\n");
    }
    fprintf(fp, "pi:\n");
    for (long long i = 1; i <= N; i++) fprintf(fp, "%f ", phmm->pi[i]);
    fprintf(fp, "\n\n");
}

void CopyHMM(HMM *phmm1, HMM *phmm2) {
    int N = phmm1->N, M = phmm1->M;
    phmm2->M = M;
    phmm2->N = N;
    phmm2->A = dmatrix(1, N, 1, N);
    for (long long i = 1; i <= N; i++)
        for (long long j = 1; j <= N; j++) phmm2->A[i][j] = phmm1->A[i][j];
    phmm2->B = dmatrix(1, N, 1, M);
    for (long long j = 1; j <= N; j++)
        for (long long k = 1; k <= M; k++) phmm2->B[j][k] = phmm1->B[j][k];
    phmm2->pi = dvector(1, N);
    for (long long i = 1; i <= N; i++) phmm2->pi[i] = phmm1->pi[i];
}

void FreeHMM(HMM *phmm) {
    // Null arrays are those a reporting allocation could not have.
    if (phmm->A) free_dmatrix(phmm->A, 1, phmm->N, 1, phmm->N);
    if (phmm->B) free_dmatrix(phmm->B, 1, phmm->N, 1, phmm->M);
    if (phmm->pi) free_dvector(phmm->pi, 1, phmm->N);
}

}  // extern "C"

namespace {

struct ProcessGenerator {
    double operator()() const { return hmmgetrand(); }
};

}  // namespace

extern "C" void InitHMM(HMM *phmm, int N, int M, int seed) {
    hmmsetseed(seed);
    phmm->M = M;
    phmm->N = N;
    phmm->A = dmatrix(1, phmm->N, 1, phmm->N);
    phmm->B = dmatrix(1, phmm->N, 1, phmm->M);
    phmm->pi = dvector(1, phmm->N);
    ProcessGenerator g;
    draws::model(phmm, g);
}

bool model_arrays_or_null(HMM *phmm, int N, int M) {
    double **A = dmatrix_or_null(1, N, 1, N);
    double **B = A ? dmatrix_or_null(1, N, 1, M) : nullptr;
    double *pi = B ? dvector_or_null(1, N) : nullptr;
    if (pi == nullptr) {
        if (B) free_dmatrix(B, 1, N, 1, M);
        if (A) free_dmatrix(A, 1, N, 1, N);
        return false;
    }
    phmm->N = N;
    phmm->M = M;
    phmm->A = A;
    phmm->B = B;
    phmm->pi = pi;
    return true;
}
