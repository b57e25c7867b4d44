/* Offset-indexed vectors and matrices of float, int and double.
 *
 * A vector made by vector(nl, nh) is addressed v[nl..nh]; a matrix made by
 * matrix(nrl, nrh, ncl, nch) is addressed m[nrl..nrh][ncl..nch], every row a
 * block of its own.  All storage starts zero-filled.  An allocation that
 * cannot be satisfied (including a negative element count) never returns:
 * it ends the process through nrerror with status 1.
 */
#ifndef HMM_NRUTIL_H
#define HMM_NRUTIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes "Run-time error...", error_text and "...now exiting to system..."
 * to standard error, one line each, and exits with status 1. */
void nrerror(const char *error_text) __attribute__((noreturn));

float *vector(int nl, int nh);
int *ivector(int nl, int nh);
double *dvector(int nl, int nh);
float **matrix(int nrl, int nrh, int ncl, int nch);
double **dmatrix(int nrl, int nrh, int ncl, int nch);
int **imatrix(int nrl, int nrh, int ncl, int nch);

/* Row-pointer views: no element is copied, writes reach the storage viewed.
 * submatrix renumbers rows oldrl..oldrh (from column oldcl) of a as rows
 * newrl.. and columns newcl..; convert_matrix reads the flat array a, stored
 * row after row, as m[nrl..nrh][ncl..nch]. */
float **submatrix(float **a, int oldrl, int oldrh, int oldcl, int oldch,
                  int newrl, int newcl);
float **convert_matrix(float *a, int nrl, int nrh, int ncl, int nch);

void free_vector(float *v, int nl, int nh);
void free_ivector(int *v, int nl, int nh);
void free_dvector(double *v, int nl, int nh);
void free_matrix(float **m, int nrl, int nrh, int ncl, int nch);
void free_dmatrix(double **m, int nrl, int nrh, int ncl, int nch);
void free_imatrix(int **m, int nrl, int nrh, int ncl, int nch);
void free_submatrix(float **b, int nrl, int nrh, int ncl, int nch);
void free_convert_matrix(float **b, int nrl, int nrh, int ncl, int nch);

#ifdef __cplusplus
}
#endif

#endif
