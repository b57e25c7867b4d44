/* The posterior table: one line per position t, the position in "%5d",
 * then the posterior gamma[t][i] of each state i = 1..N in "%12.8f", then a
 * newline, with no header and no separator.  The routines below give
 * exactly the bytes that printf gives for those formats, without calling
 * it, and write in large blocks; rows t0..t1 of a table may be formatted a
 * piece at a time, for a table that is never held whole.
 */
#ifndef HMM_POSTTABLE_H
#define HMM_POSTTABLE_H

#include <stddef.h>
#include <stdio.h>

#include "hmmpost.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room one field may take: "%12.8f" of the largest double is 1 + 309 + 1 + 8
 * characters; the position column takes at most 11. */
#define HMM_TABLE_FIELD_MAX 320

/* The most bytes one row of N states may take: HMMFormatTableRows formats a
 * row only into at least this much room. */
size_t HMMTableRowBytes(int N);

/* Writes rows t0..t1 of gamma[t][1..N] to fp.  HMM_OK; HMM_ERR_IO when a
 * write fails, with errno as the failed write left it; HMM_ERR_NOMEM when
 * the block buffer cannot be had.  Nothing for t1 < t0. */
int HMMWriteTableRows(FILE *fp, int t0, int t1, int N, double *const *gamma);

/* Formats rows *pt..t1 of gamma into buf, as many whole rows as fit in
 * `size` bytes (a row is formatted while at least HMMTableRowBytes(N)
 * bytes are left), and advances *pt past them (a long long, so that it can
 * pass a last row of INT_MAX).  Returns the bytes formatted; no
 * terminating NUL is written. */
size_t HMMFormatTableRows(char *buf, size_t size, long long *pt, int t1, int N,
                          double *const *gamma);

#ifdef __cplusplus
}
#endif

#endif
