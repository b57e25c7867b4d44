// The library's random source.  This file is also delivered on its own as
// the relocatable object drawsrc.o, so it must reference nothing but
// getpid, srand and rand and hold no writable data.
#include "hmm.h"

#include <stdlib.h>
#include <unistd.h>

extern "C" {

int hmmgetseed(void) { return (int)getpid(); }

void hmmsetseed(int seed) { srand((unsigned int)seed); }

// A fixed divisor, not RAND_MAX: on the C library this toolkit targets the
// two agree, and a fixed value keeps a seed's models the same everywhere.
double hmmgetrand(void) { return (double)rand() / 2147483647.0; }

}
