// The fields of the posterior table (posttable.h), one at a time, for the
// table's own tests: the same formatters as the rows.
#ifndef HMM_TABLE_H
#define HMM_TABLE_H

#include "posttable.h"

// Each writes one field at out (at least HMM_TABLE_FIELD_MAX bytes of room)
// and returns the position after it.  No terminating NUL is written.
char *FormatPositionField(char *out, int t);         // "%5d"
char *FormatPosteriorField(char *out, double value);  // "%12.8f"

#endif
