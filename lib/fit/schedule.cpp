// The schedule of long sequences: how a memory budget is shared out.
#include "hmmpost.h"

extern "C" size_t HMMThreadShare(size_t memory, int threads) {
    if (memory == 0) return 0;
    size_t share = memory / (size_t)(threads > 1 ? threads : 1);
    // A budget too small to share still limits each thread.
    return share > 0 ? share : 1;
}
