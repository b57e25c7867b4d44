// The model record's arrays for the workflow routines, which report an
// allocation failure instead of ending the process.  Internal to the
// library.
#ifndef HMM_MODEL_H
#define HMM_MODEL_H

#include "hmm.h"

// A, B and pi of N states and M symbols, zero-filled, as InitHMM allocates
// them (FreeHMM releases them), and N and M set; false when they cannot all
// be had, and then the record is left as it was.
bool model_arrays_or_null(HMM *phmm, int N, int M);

#endif
