// Formatted-input steps shared by the model and sequence readers ("%lf" is
// in floatscan.h).  Each does
// what the corresponding scanf directive does, so that the readers keep the
// C library's rules for white space, signs and failed conversions, except
// that a numeral too large for an int is a failed conversion rather than an
// undefined result.
#ifndef HMM_TEXTSCAN_H
#define HMM_TEXTSCAN_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(__SSE2__) && !defined(HMM_SIMD_GENERIC_ONLY)
#include <emmintrin.h>
#endif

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

    // The characters already in the stream's buffer, from the next one to
    // be read: a scanner may look at them in bulk and then consume the
    // ones it has used.  None without the C library's buffered streams.
    const unsigned char *buffered() const { return next_; }
    long long buffered_count() const { return end_ - next_; }
    void consume(long long n) { next_ += n; }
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

inline void skip_space(StreamReader &in) {
    int c;
    do c = in.get();
    while (is_space(c));
    if (c != EOF) in.unget(c);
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

// Bit k of each mask stands for byte k of a window of 64 bytes.
struct WindowClasses {
    uint64_t digit, space;
};

inline WindowClasses classify_window(const unsigned char *p) {
    WindowClasses c{0, 0};
#if defined(__SSE2__) && !defined(HMM_SIMD_GENERIC_ONLY)
    // Unsigned ranges as min(x, top) == x after a shift of the range's base.
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    const __m128i tab = _mm_set1_epi8('\t'), tab_to_cr = _mm_set1_epi8('\r' - '\t'), blank = _mm_set1_epi8(' ');
    for (int k = 0; k < 4; k++) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        __m128i d = _mm_sub_epi8(v, zero);
        __m128i w = _mm_sub_epi8(v, tab);
        __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
        __m128i is_space = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(w, tab_to_cr), w), _mm_cmpeq_epi8(v, blank));
        c.digit |= (uint64_t)(uint16_t)_mm_movemask_epi8(is_digit) << (16 * k);
        c.space |= (uint64_t)(uint16_t)_mm_movemask_epi8(is_space) << (16 * k);
    }
#else
    for (int k = 0; k < 64; k++) {
        c.digit |= (uint64_t)is_digit(p[k]) << k;
        c.space |= (uint64_t)is_space(p[k]) << k;
    }
#endif
    return c;
}

// The value of the len decimal digits at p (1 <= len <= 8); p[0..7] must be
// readable, whatever follows the digits.
inline int digits_value(const unsigned char *p, int len) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The digits go to the top len bytes, most significant first, with
    // zero bytes below them as leading zeros; then pairs, quads and the
    // whole are formed by multiplications that cannot carry across fields.
    uint64_t v;
    memcpy(&v, p, 8);
    v = (v << 8 * (8 - len)) & 0x0F0F0F0F0F0F0F0F;
    v = v * 10 + (v >> 8);
    const uint64_t pairs = 0x000000FF000000FF;
    v = ((v & pairs) * (100 + (1000000ULL << 32)) + ((v >> 16) & pairs) * (1 + (10000ULL << 32))) >> 32;
    return (int)(uint32_t)v;
#else
    int value = 0;
    for (int k = 0; k < len; k++) value = value * 10 + (p[k] - '0');
    return value;
#endif
}

// The numerals of one or two digits that begin at the bits of starts and
// end at those of ends, in order, into out; returns how many.
inline int two_digit_numerals(const unsigned char *p, uint64_t starts, uint64_t ends, int *out) {
    int n = 0;
    for (; starts; starts &= starts - 1, ends &= ends - 1) {
        int s = __builtin_ctzll(starts), e = __builtin_ctzll(ends);
        // The last digit, and the one before it when the numeral has two
        // (p[e - 1] is then p[s]; otherwise its weight is zero).
        int two = e - s;
        out[n++] = (p[e] - '0') + two * 10 * (p[e - two] - '0');
    }
    return n;
}

// Up to count "%d" reads into out[0..count-1], as many as can be done in
// bulk, 64 buffered bytes at a time: numerals of at most eight digits
// (which always fit an int), each preceded by white space and ended, inside
// the stream's buffer, by white space or by another character.  Returns how
// many reads it has done, each of them converted and leaving the stream
// where scan_int_status would.  When that is fewer than count, the next
// read is the caller's, through scan_int_status: it may be anything (a sign,
// a longer numeral, one that runs past the buffer, a character that stops
// the reading, the end of the stream).
inline long long scan_ints_bulk(StreamReader &in, int *out, long long count) {
    constexpr long long kWindow = 64, kLastLoad = 8;
    long long done = 0;
    while (done < count && in.buffered_count() >= kWindow + kLastLoad) {
        const unsigned char *p = in.buffered();
        WindowClasses c = classify_window(p);
        uint64_t other = ~(c.digit | c.space);
        // Only the numerals before the first other character are read here.
        uint64_t digit = c.digit & ((other & (0 - other)) - 1);
        uint64_t starts = digit & ~(digit << 1), ends = digit & ~(digit >> 1);
        long long next = kWindow;  // where the next window begins
        if (digit >> 63) {
            // The last numeral may go on past the window: the next window
            // begins with it, unless it fills this one.
            next = 63 - __builtin_clzll(starts);
            if (next == 0) break;
            starts ^= 1ULL << next;
            ends ^= 1ULL << 63;
        }
        uint64_t runs3 = digit & (digit >> 1) & (digit >> 2);  // bit k: digits k..k+2
        uint64_t runs8 = runs3 & (runs3 >> 3) & (digit >> 6) & (digit >> 7);
        long long used = 0;  // up to the character that ended the last numeral read
        // A window holds at most 32 numerals.
        if (runs8 == 0 && count - done >= 32) {
            if (ends) used = 64 - __builtin_clzll(ends);
            if (runs3 == 0)
                done += two_digit_numerals(p, starts, ends, out + done);
            else
                for (; starts; starts &= starts - 1, ends &= ends - 1) {
                    int s = __builtin_ctzll(starts);
                    out[done++] = digits_value(p + s, __builtin_ctzll(ends) - s + 1);
                }
        } else {
            for (; starts; starts &= starts - 1, ends &= ends - 1) {
                int s = __builtin_ctzll(starts), e = __builtin_ctzll(ends);
                if (e - s >= 8) break;
                out[done++] = digits_value(p + s, e - s + 1);
                used = e + 1;
                if (done == count) break;
            }
        }
        if (other || starts || done == count) {
            in.consume(used);
            break;
        }
        // White space before a numeral is consumed by the read of it.
        in.consume(next);
    }
    return done;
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
