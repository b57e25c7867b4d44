// The version of the library linked, which may differ from the header's
// that a program was compiled with.
#include "hmmpost.h"

extern "C" const char *HMMVersion(void) { return HMMPOST_VERSION; }
