// The description of a refused input that the readers give their callers:
// one printf-formatted line into the caller's buffer, cut to its size.
// Internal to the library.
#ifndef HMM_FAULT_H
#define HMM_FAULT_H

#include <stdarg.h>
#include <stddef.h>

// Writes the line into fault[0..faultsize-1]; nothing when fault is null or
// faultsize 0, so that callers may pass no buffer.
__attribute__((format(printf, 3, 4))) void describe_fault(char *fault, size_t faultsize,
                                                          const char *format, ...);
// The same with the arguments as a va_list, for readers that wrap it.
void describe_fault_v(char *fault, size_t faultsize, const char *format, va_list args);

#endif
