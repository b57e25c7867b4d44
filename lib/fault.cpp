// The readers' descriptions of what they refuse.
#include <stdarg.h>
#include <stdio.h>

#include "fault.h"

void describe_fault_v(char *fault, size_t faultsize, const char *format, va_list args) {
    // The terminating null counts in faultsize, so 160 bytes keep at most 159 characters.
    if (fault != nullptr && faultsize > 0) vsnprintf(fault, faultsize, format, args);
}

void describe_fault(char *fault, size_t faultsize, const char *format, ...) {
    va_list args;
    va_start(args, format);
    describe_fault_v(fault, faultsize, format, args);
    // describe_fault_v leaves the list open, so it is ended here where it was started.
    va_end(args);
}
