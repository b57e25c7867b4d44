// Formatted-input steps shared by the model and sequence readers.  Each does
// what the corresponding scanf directive does, so that the readers keep the
// C library's rules for white space, signs and failed conversions, except
// that a numeral too large for an int is a failed conversion rather than an
// undefined result.
#ifndef HMM_TEXTSCAN_H
#define HMM_TEXTSCAN_H

#include <limits.h>
#include <stdio.h>

namespace textscan {

inline bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A blank in a pattern: any run of white space, possibly none.
inline void skip_space(FILE *fp) {
    int c;
    do c = getc_unlocked(fp);
    while (is_space(c));
    if (c != EOF) ungetc(c, fp);
}

// Literal characters of a pattern, matched without skipping white space
// before them.  Returns false at the first mismatch, which stays unread.
inline bool match_literal(FILE *fp, const char *text) {
    for (; *text; text++) {
        int c = getc_unlocked(fp);
        if (c != (unsigned char)*text) {
            if (c != EOF) ungetc(c, fp);
            return false;
        }
    }
    return true;
}

// "%d": white space, an optional sign, then decimal digits.  The character
// that ends the numeral stays unread; on failure *out is left as it was.
inline bool scan_int(FILE *fp, int *out) {
    int c;
    do c = getc_unlocked(fp);
    while (is_space(c));
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = getc_unlocked(fp);
    }
    if (!is_digit(c)) {
        if (c != EOF) ungetc(c, fp);
        return false;
    }
    long long value = 0;
    bool too_large = false;
    for (; is_digit(c); c = getc_unlocked(fp)) {
        value = value * 10 + (c - '0');
        if (value > (long long)INT_MAX + 1) {
            too_large = true;
            value = 0;
        }
    }
    if (c != EOF) ungetc(c, fp);
    if (negative) value = -value;
    if (too_large || value > INT_MAX || value < INT_MIN) return false;
    *out = (int)value;
    return true;
}

// A header "<label>= %d\n": the label and '=' exactly, white space, an int,
// white space.  Each step runs only when the one before it succeeded.
inline bool scan_header(FILE *fp, const char *label_and_equals, int *out) {
    if (!match_literal(fp, label_and_equals)) return false;
    if (!scan_int(fp, out)) return false;
    skip_space(fp);
    return true;
}

}  // namespace textscan

#endif
