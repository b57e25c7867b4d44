// The workflow interface's statuses in words.
#include "hmmpost.h"

extern "C" {

// The text is a string literal that callers must not free. A status without a case of its own
// gives "unknown status" and never null, so the result can go straight into a %s.
const char *HMMStatusText(int status) {
    switch (status) {
        case HMM_OK:
            return "success";
        case HMM_ERR_NOMEM:
            return "out of memory";
        case HMM_ERR_ARG:
            return "invalid argument";
        case HMM_ERR_SYMBOL:
            return "symbol outside the model's alphabet";
        case HMM_ERR_IO:
            return "read or write error";
        case HMM_ERR_FORMAT:
            return "not in the file format";
        case HMM_ERR_NOT_FINITE:
            return "the log-likelihood or the model is not finite";
        default:
            return "unknown status";
    }
}

}  // extern "C"
