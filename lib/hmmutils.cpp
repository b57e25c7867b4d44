#include <limits.h>
#include <stdarg.h>
#include <stdio.h>

#include "hmm.h"
#include "nrutil.h"
#include "textscan.h"

// Loops over 1..N or 1..M count in long long: a size of INT_MAX is a valid
// int, and an int counter would overflow on the step that ends the loop.

namespace {

// The values of a checked read, in the order of the file, in a block that
// grows with what the file holds.  The model's arrays are allocated only once
// every value has been read, so a header naming a huge model costs nothing
// unless the file really holds that model.
struct StagedValues {
    double *v = nullptr;  // v[1..count] of v[1..capacity]
    long long count = 0, capacity = 0;

    void push(double x) {
        if (count == capacity) grow();
        v[++count] = x;
    }
    void grow() {
        long long wider = capacity ? 2 * capacity : 1024;
        // dvector takes int bounds; past INT_MAX values it fails as usual.
        int top = wider > INT_MAX ? (capacity == INT_MAX ? -1 : INT_MAX) : (int)wider;
        double *bigger = dvector(1, top);
        for (long long k = 1; k <= count; k++) bigger[k] = v[k];
        release();
        v = bigger;
        capacity = top;
    }
    void release() {
        if (v) free_dvector(v, 1, (int)capacity);
        v = nullptr;
    }
    // Rows 1..rows of columns 1..cols from the values starting after *taken.
    void copy_to(double **m, int rows, int cols, long long *taken) const {
        for (long long i = 1; i <= rows; i++)
            for (long long j = 1; j <= cols; j++) m[i][j] = v[++*taken];
    }
};

// Records the first item that could not be read.  A lenient read (no fault
// buffer) goes on past every failure and leaves the zero fill in place; a
// checked read stops at the first one and keeps its values staged.
struct ModelReader {
    FILE *fp;
    char *fault;
    size_t faultsize;
    StagedValues *staged;
    bool failed = false;

    bool stop_here() const { return failed && fault != nullptr; }

    __attribute__((format(printf, 2, 3))) void note(const char *format, ...) {
        if (!failed && fault != nullptr) {
            va_list args;
            va_start(args, format);
            vsnprintf(fault, faultsize, format, args);
            va_end(args);
        }
        failed = true;
    }

    const char *why_value_failed() const {
        return feof(fp) ? "the file ends before it" : "not a number";
    }

    void label(const char *text, const char *item) {
        if (textscan::match_literal(fp, text))
            textscan::skip_space(fp);
        else
            note("%s", item);
    }

    // Row `row` of matrix `name`, or the vector `name` when row is 0, into
    // v[1..n] or, for a checked read, onto the staged values.
    void values(double *v, int n, const char *name, int row) {
        for (long long k = 1; k <= n && !stop_here(); k++) {
            double x;
            if (fscanf(fp, "%lf", &x) == 1) {
                if (staged)
                    staged->push(x);
                else
                    v[k] = x;
                continue;
            }
            if (row > 0)
                note("%s[%d][%lld] (%s)", name, row, k, why_value_failed());
            else
                note("%s[%lld] (%s)", name, k, why_value_failed());
        }
    }
};

// A checked read that fails after the sizes leaves an empty model (no states,
// no symbols) in the record, which FreeHMM releases like any other.
void set_empty_model(HMM *phmm) {
    phmm->N = 0;
    phmm->M = 0;
    phmm->A = dmatrix(1, 0, 1, 0);
    phmm->B = dmatrix(1, 0, 1, 0);
    phmm->pi = dvector(1, 0);
}

int read_model(FILE *fp, HMM *phmm, char *fault, size_t faultsize) {
    bool checked = fault != nullptr;
    StagedValues staged;
    ModelReader in{fp, fault, faultsize, checked ? &staged : nullptr};
    if (!textscan::scan_header(fp, "M=", &phmm->M)) in.note("the header \"M= <symbols>\"");
    if (in.stop_here()) return 0;
    if (!textscan::scan_header(fp, "N=", &phmm->N)) in.note("the header \"N= <states>\"");
    if (in.stop_here()) return 0;
    if (checked && phmm->M < 1) in.note("M= %d (a model needs at least one symbol)", phmm->M);
    if (checked && phmm->N < 1) in.note("N= %d (a model needs at least one state)", phmm->N);
    if (in.stop_here()) return 0;
    int N = phmm->N, M = phmm->M;

    in.label("A:", "the label \"A:\"");
    if (!checked) phmm->A = dmatrix(1, N, 1, N);
    for (long long i = 1; i <= N && !in.stop_here(); i++) {
        in.values(checked ? nullptr : phmm->A[i], N, "A", i);
        textscan::skip_space(fp);
    }

    if (!in.stop_here()) in.label("B:", "the label \"B:\"");
    if (!checked) phmm->B = dmatrix(1, N, 1, M);
    for (long long j = 1; j <= N && !in.stop_here(); j++) {
        in.values(checked ? nullptr : phmm->B[j], M, "B", j);
        textscan::skip_space(fp);
    }

    if (!in.stop_here()) in.label("pi:", "the label \"pi:\"");
    if (!checked) phmm->pi = dvector(1, N);
    if (!in.stop_here()) in.values(checked ? nullptr : phmm->pi, N, "pi", 0);

    if (checked) {
        if (in.failed) {
            staged.release();
            set_empty_model(phmm);
            return 0;
        }
        long long taken = 0;
        phmm->A = dmatrix(1, N, 1, N);
        staged.copy_to(phmm->A, N, N, &taken);
        phmm->B = dmatrix(1, N, 1, M);
        staged.copy_to(phmm->B, N, M, &taken);
        phmm->pi = dvector(1, N);
        for (long long i = 1; i <= N; i++) phmm->pi[i] = staged.v[++taken];
        staged.release();
    }
    return !in.failed;
}

}  // namespace

extern "C" {

void ReadHMM(FILE *fp, HMM *phmm) { read_model(fp, phmm, nullptr, 0); }

int ReadHMMChecked(FILE *fp, HMM *phmm, char *fault, size_t faultsize) {
    return read_model(fp, phmm, fault, faultsize);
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
    free_dmatrix(phmm->A, 1, phmm->N, 1, phmm->N);
    free_dmatrix(phmm->B, 1, phmm->N, 1, phmm->M);
    free_dvector(phmm->pi, 1, phmm->N);
}

}  // extern "C"

namespace {

// Fills v[1..n] with draws and divides each entry by their sum, which adds
// the stored draws in ascending order.
void draw_distribution(double *v, int n) {
    double sum = 0.0;
    for (long long k = 1; k <= n; k++) {
        v[k] = hmmgetrand();
        sum = sum + v[k];
    }
    for (long long k = 1; k <= n; k++) v[k] = v[k] / sum;
}

}  // namespace

extern "C" void InitHMM(HMM *phmm, int N, int M, int seed) {
    hmmsetseed(seed);
    phmm->M = M;
    phmm->N = N;
    phmm->A = dmatrix(1, phmm->N, 1, phmm->N);
    for (long long i = 1; i <= phmm->N; i++) draw_distribution(phmm->A[i], phmm->N);
    phmm->B = dmatrix(1, phmm->N, 1, phmm->M);
    for (long long j = 1; j <= phmm->N; j++) draw_distribution(phmm->B[j], phmm->M);
    phmm->pi = dvector(1, phmm->N);
    draw_distribution(phmm->pi, phmm->N);
}
