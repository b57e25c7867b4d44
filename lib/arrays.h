// Offset-indexed arrays laid out as nrutil.h lays them out, so that its
// free_ routines (and FreeHMM) release them, for the workflow routines,
// which report an allocation failure instead of ending the process.
// Internal to the library.
#ifndef HMM_ARRAYS_H
#define HMM_ARRAYS_H

// dvector and dmatrix, or nullptr when the storage cannot be had; a
// matrix that fails part-way releases the rows it had.
double *dvector_or_null(int nl, int nh);
double **dmatrix_or_null(int nrl, int nrh, int ncl, int nch);

#endif
