// Formatted-input steps shared by the model and sequence readers.  Each does
// what the corresponding scanf directive does, so that the readers keep the
// C library's rules for white space, signs and failed conversions, except
// that a numeral too large for an int is a failed conversion rather than an
// undefined result.
#ifndef HMM_TEXTSCAN_H
#define HMM_TEXTSCAN_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

namespace textscan {

// Blank, or one of \t \n \v \f \r, which are consecutive codes.
inline bool is_space(int c) { return c == ' ' || (unsigned)(c - '\t') <= '\r' - '\t'; }
inline bool is_digit(int c) { return (unsigned)(c - '0') <= 9; }

// Gives back c, the character that getc_unlocked has just returned.  In the
// C library's buffered streams that character still stands just before the
// read position, so stepping back over it is what ungetc does, without its
// call and its lock.
inline void unread(FILE *fp, int c) {
#ifdef __GLIBC__
    (void)c;
    fp->_IO_read_ptr--;
#else
    ungetc(c, fp);
#endif
}

// A stream read through pointers into its buffer held in registers, so that
// a character costs neither a call nor a store of the read position; the
// stream's position is brought up to date on every refill and when the
// reader goes.  Use the stream only through the reader while it lives.
class StreamReader {
public:
    explicit StreamReader(FILE *fp) : fp_(fp) { load(); }
    ~StreamReader() { store(); }
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    int get() { return next_ < end_ ? *next_++ : refill(); }
    // Gives back c, the character get has just returned (never EOF).
    void unget(int c) {
#ifdef __GLIBC__
        (void)c;
        next_--;
#else
        ungetc(c, fp_);
#endif
    }

private:
#ifdef __GLIBC__
    void load() {
        next_ = reinterpret_cast<const unsigned char *>(fp_->_IO_read_ptr);
        end_ = reinterpret_cast<const unsigned char *>(fp_->_IO_read_end);
    }
    void store() { fp_->_IO_read_ptr = const_cast<char *>(reinterpret_cast<const char *>(next_)); }
#else
    void load() {}
    void store() {}
#endif
    // The buffer is used up: the stream reads on (filling its buffer), and
    // the character it returns already lies behind the reloaded position.
    int refill() {
        store();
        int c = getc_unlocked(fp_);
        load();
        return c;
    }

    FILE *fp_;
    const unsigned char *next_ = nullptr, *end_ = nullptr;
};

// A blank in a pattern: any run of white space, possibly none.
inline void skip_space(FILE *fp) {
    int c;
    do c = getc_unlocked(fp);
    while (is_space(c));
    if (c != EOF) unread(fp, c);
}

// Literal characters of a pattern, matched without skipping white space
// before them.  Returns false at the first mismatch, which stays unread.
inline bool match_literal(FILE *fp, const char *text) {
    for (; *text; text++) {
        int c = getc_unlocked(fp);
        if (c != (unsigned char)*text) {
            if (c != EOF) unread(fp, c);
            return false;
        }
    }
    return true;
}

// How a "%d" read ended.
enum class IntScan {
    converted,  // the numeral fits an int and is stored
    too_large,  // the digits are consumed; the target is left as it was
    failed,     // no numeral, the character after a sign left unread
    stuck,      // no numeral, and none can follow: the stream is at its end,
                // or the character left unread is neither white space nor a
                // sign nor a digit, so every later read fails on it again
};

// "%d": white space, an optional sign, then decimal digits.  The character
// that ends the numeral stays unread; unless converted, *out is left as it
// was.
inline IntScan scan_int_status(StreamReader &in, int *out) {
    int c;
    do c = in.get();
    while (is_space(c));
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = in.get();
        if (c == EOF) return IntScan::stuck;
        if (!is_digit(c)) {
            in.unget(c);
            return IntScan::failed;
        }
    } else if (!is_digit(c)) {
        if (c != EOF) in.unget(c);
        return IntScan::stuck;
    }
    // The magnitude may reach INT_MAX + 1 for a negative numeral.  Past the
    // limit the value saturates just above it while the rest of the digits
    // are consumed, so it never wraps.
    const uint64_t limit = (uint64_t)INT_MAX + negative;
    uint64_t value = 0;
    do {
        value = value * 10 + (unsigned)(c - '0');
        if (value > limit) value = limit + 1;
        c = in.get();
    } while (is_digit(c));
    if (c != EOF) in.unget(c);
    if (value > limit) return IntScan::too_large;
    *out = negative ? (int)(0 - value) : (int)value;
    return IntScan::converted;
}

inline IntScan scan_int_status(FILE *fp, int *out) {
    StreamReader in(fp);
    return scan_int_status(in, out);
}

inline bool scan_int(FILE *fp, int *out) { return scan_int_status(fp, out) == IntScan::converted; }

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
