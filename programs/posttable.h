// The posterior table as text: per position t, "%5d" of t, "%12.8f" of each
// state's posterior, a newline.  The fields are formatted here rather than by
// printf, byte for byte as the C library formats them, and the table is
// written in large blocks.
#ifndef HMM_POSTTABLE_H
#define HMM_POSTTABLE_H

#include <stdio.h>

// Room one field may need: "%12.8f" of the largest double is 1 + 309 + 1 + 8
// characters, and one more keeps room for the line end after the last field.
// No terminating NUL is written.
enum { kPostFieldMax = 320 };

// Each writes one field at out (at least kPostFieldMax bytes of room) and
// returns the position after it.
char *FormatPositionField(char *out, int t);         // "%5d"
char *FormatPosteriorField(char *out, double value);  // "%12.8f"

// Writes rows 1..T of gamma[1..T][1..N] to fp.  Returns false when a write
// fails, with errno as the failed write left it.
bool WritePosteriorTable(FILE *fp, int T, int N, double *const *gamma);

#endif
