// The offset-pointer convention of the whole library, in one place: an
// array addressed a[lo..hi] is handed out as a pointer lo elements before
// its first element.  Such a pointer may lie outside the array, where
// pointer arithmetic is undefined, so it is formed in integer arithmetic.
// Internal to the library.
#ifndef HMM_OFFSET_H
#define HMM_OFFSET_H

#include <stddef.h>
#include <stdint.h>

namespace offset {

// p such that p[k] is first[0]: first moved back by k elements (k may be
// negative).
template <typename E>
E *from(E *first, long long k) {
    return reinterpret_cast<E *>(reinterpret_cast<uintptr_t>(first) -
                                 (uintptr_t)(k * (long long)sizeof(E)));
}

// The first element of an array handed out from index k, as allocated.
template <typename E>
E *block_of(E *p, long long k) {
    return from(p, -k);
}

// Row pointers rows[0..n-1] over n rows of N doubles at data, each indexed
// from 1: rows[r][1] is data[r * N].
inline void place_rows(double **rows, double *data, long long n, long long N) {
    for (long long r = 0; r < n; r++) rows[r] = from(data + r * N, 1);
}

}  // namespace offset

#endif
