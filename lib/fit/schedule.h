// The schedule of long sequences: how positions are cut into blocks, and
// how a memory budget chooses the block length.  Internal to the library.
#ifndef HMM_SCHEDULE_H
#define HMM_SCHEDULE_H

#include <stddef.h>
#include <stdint.h>

namespace schedule {

// Positions from..to in blocks of L (the last may be shorter), numbered
// from 0.
struct Blocks {
    long long from, to;
    int L;
    int count() const { return to < from ? 0 : (int)((to - from + L) / L); }
    long long first(int b) const { return from + (long long)b * L; }
    long long last(int b) const {
        long long e = first(b) + L - 1;
        return e < to ? e : to;
    }
};

// Sizes in bytes, saturated at SIZE_MAX: a size that does not fit is more
// than any budget and fails any allocation.
inline size_t product(size_t a, size_t b) {
    size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}
inline size_t sum(size_t a, size_t b) {
    size_t r;
    return __builtin_add_overflow(a, b, &r) ? SIZE_MAX : r;
}
// A size rounded up to a multiple of 64 bytes, as aligned_alloc wants it
// for blocks on 64-byte boundaries; saturated likewise.
inline size_t aligned_bytes(size_t bytes) {
    return bytes <= SIZE_MAX - 63 ? (bytes + 63) & ~(size_t)63 : SIZE_MAX;
}

// Symbols of a model of up to 255 symbols may be held one byte each, and
// the full-array passes widen such a sequence to int: 4 * (T + 1) bytes.
size_t widened_symbol_bytes(int T, int M);

// T (everything at once) when `whole` bytes fit `memory` (0: no limit),
// otherwise about sqrt(T), the length that balances the rows kept at the
// blocks' ends against a block's own.
int block_length(int T, size_t whole, size_t memory);

}  // namespace schedule

#endif
