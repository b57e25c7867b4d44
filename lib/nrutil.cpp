#include "nrutil.h"

#include "arrays.h"
#include "offset.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// Element counts are formed in 64 bits so that no int bounds can wrap them;
// a count the allocator cannot represent is a failure like any other.
long long element_count(int low, int high) { return (long long)high - low + 1; }

// One zero-filled block, or nullptr.  A count of zero still yields a block
// (of one element) so that an empty range is a usable empty array.
void *zeroed_block(long long count, size_t size) {
    if (count < 0 || (unsigned long long)count > PTRDIFF_MAX / size) return nullptr;
    return calloc(count ? (size_t)count : 1, size);
}

// The handed-out pointer lies outside its block whenever the lowest index is
// not 0 (offset.h).
template <typename T>
T *shift_back(T *p, long long n) { return offset::from(p, n); }

template <typename T>
T *shift_forward(T *p, long long n) { return offset::block_of(p, n); }

template <typename T>
T *offset_vector_or_null(int nl, int nh) {
    T *block = static_cast<T *>(zeroed_block(element_count(nl, nh), sizeof(T)));
    return block ? shift_back(block, nl) : nullptr;
}

template <typename T>
T *offset_vector(int nl, int nh, const char *message) {
    T *v = offset_vector_or_null<T>(nl, nh);
    if (!v) nrerror(message);
    return v;
}

template <typename T>
void free_offset_vector(T *v, int nl) { free(shift_forward(v, nl)); }

// A block of count row pointers addressed from nrl.  The count is formed by
// the caller in 64 bits: a view counts its rows from the bounds of the
// matrix it looks into, whose difference need not fit an int.
template <typename T>
T **row_pointers(int nrl, long long count, const char *message) {
    T **block = static_cast<T **>(zeroed_block(count, sizeof(T *)));
    if (!block) nrerror(message);
    return shift_back(block, nrl);
}

template <typename T>
T **offset_matrix(int nrl, int nrh, int ncl, int nch,
                  const char *pointers_message, const char *row_message) {
    T **m = row_pointers<T>(nrl, element_count(nrl, nrh), pointers_message);
    long long ncol = element_count(ncl, nch);
    for (long long i = nrl; i <= nrh; i++) {
        T *row = static_cast<T *>(zeroed_block(ncol, sizeof(T)));
        if (!row) nrerror(row_message);
        m[i] = shift_back(row, ncl);
    }
    return m;
}

template <typename T>
void free_offset_matrix(T **m, int nrl, int nrh, int ncl) {
    for (long long i = nrh; i >= nrl; i--) free(shift_forward(m[i], ncl));
    free(shift_forward(m, nrl));
}

// offset_matrix that gives back what it holds and nullptr on a failure.
template <typename T>
T **offset_matrix_or_null(int nrl, int nrh, int ncl, int nch) {
    T **block = static_cast<T **>(zeroed_block(element_count(nrl, nrh), sizeof(T *)));
    if (!block) return nullptr;
    T **m = shift_back(block, nrl);
    long long ncol = element_count(ncl, nch);
    for (long long i = nrl; i <= nrh; i++) {
        T *row = static_cast<T *>(zeroed_block(ncol, sizeof(T)));
        if (!row) {
            free_offset_matrix(m, nrl, i - 1, ncl);
            return nullptr;
        }
        m[i] = shift_back(row, ncl);
    }
    (void)nch;
    return m;
}

}  // namespace

extern "C" {

void nrerror(const char *error_text) {
    fprintf(stderr, "Run-time error...\n");
    fprintf(stderr, "%s\n", error_text);
    fprintf(stderr, "...now exiting to system...\n");
    exit(1);
}

float *vector(int nl, int nh) {
    return offset_vector<float>(nl, nh, "allocation failure in vector()");
}
int *ivector(int nl, int nh) {
    return offset_vector<int>(nl, nh, "allocation failure in ivector()");
}
double *dvector(int nl, int nh) {
    return offset_vector<double>(nl, nh, "allocation failure in dvector()");
}

float **matrix(int nrl, int nrh, int ncl, int nch) {
    return offset_matrix<float>(nrl, nrh, ncl, nch, "allocation failure 1 in matrix()",
                                "allocation failure 2 in matrix()");
}
double **dmatrix(int nrl, int nrh, int ncl, int nch) {
    return offset_matrix<double>(nrl, nrh, ncl, nch, "allocation failure 1 in dmatrix()",
                                 "allocation failure 2 in dmatrix()");
}
int **imatrix(int nrl, int nrh, int ncl, int nch) {
    return offset_matrix<int>(nrl, nrh, ncl, nch, "allocation failure 1 in imatrix()",
                              "allocation failure 2 in imatrix()");
}

float **submatrix(float **a, int oldrl, int oldrh, int oldcl, int /*oldch*/,
                  int newrl, int newcl) {
    float **m = row_pointers<float>(newrl, element_count(oldrl, oldrh),
                                    "allocation failure in submatrix()");
    for (long long i = oldrl; i <= oldrh; i++)
        m[newrl + (i - oldrl)] = shift_forward(a[i], (long long)oldcl - newcl);
    return m;
}

float **convert_matrix(float *a, int nrl, int nrh, int ncl, int nch) {
    long long nrow = element_count(nrl, nrh), ncol = element_count(ncl, nch);
    float **m = row_pointers<float>(nrl, nrow, "allocation failure in convert_matrix()");
    for (long long k = 0; k < nrow; k++) m[nrl + k] = shift_back(shift_forward(a, ncol * k), ncl);
    return m;
}

void free_vector(float *v, int nl, int) { free_offset_vector(v, nl); }
void free_ivector(int *v, int nl, int) { free_offset_vector(v, nl); }
void free_dvector(double *v, int nl, int) { free_offset_vector(v, nl); }

void free_matrix(float **m, int nrl, int nrh, int ncl, int) {
    free_offset_matrix(m, nrl, nrh, ncl);
}
void free_dmatrix(double **m, int nrl, int nrh, int ncl, int) {
    free_offset_matrix(m, nrl, nrh, ncl);
}
void free_imatrix(int **m, int nrl, int nrh, int ncl, int) {
    free_offset_matrix(m, nrl, nrh, ncl);
}

void free_submatrix(float **b, int nrl, int, int, int) { free_offset_vector(b, nrl); }
void free_convert_matrix(float **b, int nrl, int, int, int) { free_offset_vector(b, nrl); }

}  // extern "C"

double *dvector_or_null(int nl, int nh) { return offset_vector_or_null<double>(nl, nh); }

double **dmatrix_or_null(int nrl, int nrh, int ncl, int nch) {
    return offset_matrix_or_null<double>(nrl, nrh, ncl, nch);
}
