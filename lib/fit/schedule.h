// The schedule of long sequences: how positions are cut into blocks, and
// how a memory budget chooses the block length.  Internal to the library.
#ifndef HMM_SCHEDULE_H
#define HMM_SCHEDULE_H

#include <stddef.h>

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

// T (everything at once) when `whole` bytes fit `memory` (0: no limit),
// otherwise about sqrt(T), the length that balances the rows kept at the
// blocks' ends against a block's own.
int block_length(int T, size_t whole, size_t memory);

}  // namespace schedule

#endif
