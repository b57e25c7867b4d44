// The workflow interface's statuses in words, and the readers'
// descriptions of what they refuse.
#include <stdarg.h>
#include <stdio.h>

#include "fault.h"
#include "hmmpost.h"

void describe_fault_v(char *fault, size_t faultsize, const char *format, va_list args) {
    if (fault != nullptr && faultsize > 0) vsnprintf(fault, faultsize, format, args);
}

void describe_fault(char *fault, size_t faultsize, const char *format, ...) {
    va_list args;
    va_start(args, format);
    describe_fault_v(fault, faultsize, format, args);
    va_end(args);
}

extern "C" {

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
