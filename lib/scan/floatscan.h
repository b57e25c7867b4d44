// The "%lf" directive of the C library's formatted input, for the model
// reader: the same characters consumed, the same one character given back,
// the same double stored.
//
// The scanner collects exactly the characters that the C library's scanner
// takes for a floating-point numeral (white space first, then the longest
// prefix its grammar accepts, with a one-character pushback) and converts
// them with strtod, which rounds as the formatted input does.  A decimal
// numeral of at most 19 significant digits is mostly converted without
// strtod, to the same correctly rounded double: by one multiplication or
// division of two exact doubles when the digits form an integer of at most
// 2^53 and the power of ten lies between 10^-22 and 10^22, or else from the
// leading bits of a power of five when they decide the rounding (see
// Decimal).  Like the formatted input of a program that has not changed its
// locale, the decimal point is '.'.
#ifndef HMM_FLOATSCAN_H
#define HMM_FLOATSCAN_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nrutil.h"
#include "pow5table.h"
#include "textscan.h"

namespace floatscan {

// The characters of one numeral, in a block that grows for very long digit
// strings: every digit matters to the rounding.
class NumeralText {
public:
    NumeralText() = default;
    NumeralText(const NumeralText &) = delete;
    NumeralText &operator=(const NumeralText &) = delete;
    ~NumeralText() {
        if (text_ != local_) free(text_);
    }

    void add(int c) {
        if (size_ + 1 == capacity_) grow();
        text_[size_++] = (char)c;
    }
    long long size() const { return size_; }
    char last() const { return text_[size_ - 1]; }
    const char *terminated() {
        text_[size_] = '\0';
        return text_;
    }

private:
    void grow() {
        long long wider = 2 * capacity_;
        char *bigger = static_cast<char *>(text_ == local_ ? malloc((size_t)wider) : realloc(text_, (size_t)wider));
        if (!bigger) nrerror("allocation failure in the model reader");
        if (text_ == local_) memcpy(bigger, local_, (size_t)size_);
        text_ = bigger;
        capacity_ = wider;
    }

    char local_[64];
    char *text_ = local_;
    long long size_ = 0, capacity_ = sizeof local_;
};

// A decimal numeral as digits times a power of ten, while it fits.
struct Decimal {
    uint64_t digits = 0;       // the significant digits read, as an integer
    int significant = 0;       // how many, leading zeros not counted
    bool any_digit = false;    // before the exponent
    long long fraction = 0;    // digits after the point
    long long exponent = 0;    // saturated far beyond any double
    bool exponent_negative = false, any_exponent_digit = false;

    void mantissa_digit(int c, bool after_point) {
        any_digit = true;
        fraction += after_point;
        if (significant == 0 && c == '0') return;
        if (++significant <= 19) digits = digits * 10 + (unsigned)(c - '0');
    }
    void exponent_digit(int c) {
        any_exponent_digit = true;
        if (exponent < 100000) exponent = exponent * 10 + (c - '0');
    }
    // The value, when it can be had without strtod.
    bool exact(bool negative, double *out) const {
        if (!any_digit || significant > 19) return false;
        long long power = (any_exponent_digit ? (exponent_negative ? -exponent : exponent) : 0) - fraction;
        return by_exact_operands(digits, power, negative, out) ||
               by_leading_bits_of_five(digits, power, negative, out);
    }

    // digits * 10^power as one operation on two exact doubles.
    static bool by_exact_operands(uint64_t digits, long long power, bool negative, double *out) {
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if (digits > (1ULL << 53) || power < -22 || power > 22) return false;
        double x = (double)digits;
        x = power < 0 ? x / kPowers[-power] : x * kPowers[power];
        *out = negative ? -x : x;
        return true;
    }

    // digits * 10^power = digits * 5^power * 2^power from the leading 64
    // bits of 5^power.  Their product with the digits (shifted to a leading
    // one) falls short of the exact product by less than one unit of its
    // low 64 bits, so the 53 bits of the double and the rounding bit above
    // them are the exact ones, and the exact bits below them are not all
    // zero (no tie), unless the bits below are all ones (a carry may be
    // missing) or all zeros.  Those rare cases, zero digits, and results
    // that are not normal doubles are left to strtod.
    static bool by_leading_bits_of_five(uint64_t digits, long long power, bool negative, double *out) {
        if (digits == 0 || power < kPow5First || power > kPow5Last) return false;
        int lz = __builtin_clzll(digits);
        __extension__ typedef unsigned __int128 u128;
        u128 product = (u128)(digits << lz) * kPow5[power - kPow5First];
        uint64_t high = (uint64_t)(product >> 64), low = (uint64_t)product;
        int upper = (int)(high >> 63), shift = 9 + upper;
        uint64_t below = high & ((1ULL << shift) - 1);
        if (below == (1ULL << shift) - 1 || (below == 0 && low == 0)) return false;
        uint64_t m = high >> shift;  // 2^53 <= m < 2^54
        // The biased exponent: floor(power log2 10) + 1086 + upper - lz.
        long long e = ((217706 * power) >> 16) + 1086 + upper - lz;
        m = (m + (m & 1)) >> 1;
        if (m == 1ULL << 53) {
            m >>= 1;
            e++;
        }
        if (e <= 0 || e >= 0x7FF) return false;
        uint64_t bits = (uint64_t)negative << 63 | (uint64_t)e << 52 | (m & ((1ULL << 52) - 1));
        memcpy(out, &bits, sizeof bits);
        return true;
    }
};

inline int lower(int c) { return c | 0x20; }  // for letters only
inline bool is_hex_digit(int c) { return textscan::is_digit(c) || (unsigned)(lower(c) - 'a') <= 'f' - 'a'; }

// The rest of a word such as "nan" or "infinity" after its first letter:
// each letter must follow, in either case.  The character that differs is
// consumed, as the formatted input consumes it.
inline bool letters_follow(textscan::StreamReader &in, const char *rest, NumeralText *text) {
    for (; *rest; rest++) {
        int c = in.get();
        if (c == EOF || lower(c) != *rest) return false;
        text->add(c);
    }
    return true;
}

inline bool convert(NumeralText *text, double *out) {
    const char *start = text->terminated();
    char *end;
    double x = strtod(start, &end);
    if (end == start) return false;
    *out = x;
    return true;
}

// strtod on a copy of the n characters at text (a plain decimal numeral),
// unless they are too many for a small copy.
[[gnu::noinline]] inline bool convert_copy(const unsigned char *text, long long n, double *out) {
    char copy[64];
    if (n >= (long long)sizeof copy) return false;
    memcpy(copy, text, (size_t)n);
    copy[n] = '\0';
    *out = strtod(copy, nullptr);
    return true;
}

// The common case, in the stream's buffer: white space and a plain decimal
// numeral ([sign] digits [. digits] [e [sign] digits]) ended by a character
// inside the buffer.  Consumes what "%lf" would and returns true; returns
// false, consuming nothing, for anything else.
[[gnu::always_inline]] inline bool scan_plain_decimal(textscan::StreamReader &in, double *out) {
    using textscan::is_digit;
    const unsigned char *p = in.buffered(), *end = p + in.buffered_count(), *q = p;
    while (q < end && textscan::is_space(*q)) q++;
    if (end - q < 2) return false;
    const unsigned char *start = q;
    bool negative = *q == '-';
    if (*q == '-' || *q == '+') q++;
    if (q[0] == '0' && (q + 1 == end || lower(q[1]) == 'x')) return false;

    // Digits before and after the point, leading zeros apart: the value is
    // digits * 10^(exponent - fraction) while at most 19 are significant.
    Decimal d;
    const unsigned char *first = q;
    while (q < end && *q == '0') q++;
    const unsigned char *first_significant = q;
    uint64_t digits = 0;
    for (; q < end && is_digit(*q); q++) digits = digits * 10 + (unsigned)(*q - '0');
    d.significant = (int)(q - first_significant < 20 ? q - first_significant : 20);
    d.any_digit = q > first;
    if (q < end && *q == '.') {
        const unsigned char *point = ++q;
        if (d.significant == 0) {
            while (q < end && *q == '0') q++;
            first_significant = q;
        }
        for (; q < end && is_digit(*q); q++) digits = digits * 10 + (unsigned)(*q - '0');
        long long all = q - first_significant - (first_significant < point);  // the point is not a digit
        d.significant = (int)(all < 20 ? all : 20);
        d.fraction = q - point;
        d.any_digit = d.any_digit || q > point;
    }
    if (!d.any_digit) return false;
    d.digits = digits;
    if (q < end && lower(*q) == 'e') {
        q++;
        if (q < end && (*q == '+' || *q == '-')) d.exponent_negative = *q++ == '-';
        while (q < end && is_digit(*q)) d.exponent_digit(*q++);
    }
    if (q == end) return false;  // it may go on in the stream's next buffer
    if (!d.exact(negative, out) && !convert_copy(start, q - start, out)) return false;
    in.consume(q - p);
    return true;
}

// Everything else: the characters collected by the C library's rules.
[[gnu::noinline]] inline bool scan_numeral_text(textscan::StreamReader &in, double *out) {
    NumeralText text;
    int c;
    do c = in.get();
    while (textscan::is_space(c));
    if (c == EOF) return false;

    bool negative = false, signed_ = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        signed_ = true;
        text.add(c);
        c = in.get();
        if (c == EOF) return false;
    }

    if (lower(c) == 'n') {
        text.add(c);
        return letters_follow(in, "an", &text) && convert(&text, out);
    }
    if (lower(c) == 'i') {
        text.add(c);
        if (!letters_follow(in, "nf", &text)) return false;
        c = in.get();
        if (lower(c) == 'i') {
            text.add(c);
            if (!letters_follow(in, "nity", &text)) return false;
        } else if (c != EOF) {
            in.unget(c);
        }
        return convert(&text, out);
    }

    Decimal d;
    bool hex = false, got_digit = false, got_point = false, got_exponent = false;
    int exponent_char = 'e';
    if (c == '0') {
        text.add(c);
        c = in.get();
        if (lower(c) == 'x') {
            text.add(c);
            hex = true;
            exponent_char = 'p';
            c = in.get();
        } else {
            got_digit = true;
            d.mantissa_digit('0', false);
        }
    }
    for (;; c = in.get()) {
        if (textscan::is_digit(c)) {
            got_digit = true;
            if (got_exponent)
                d.exponent_digit(c);
            else
                d.mantissa_digit(c, got_point);
        } else if (hex && !got_exponent && is_hex_digit(c)) {
            got_digit = true;
        } else if (got_exponent && lower(text.last()) == exponent_char && (c == '-' || c == '+')) {
            d.exponent_negative = c == '-';
        } else if (got_digit && !got_exponent && lower(c) == exponent_char) {
            got_exponent = got_point = true;
        } else if (!got_point && c == '.') {
            got_point = true;
        } else {
            if (c != EOF) in.unget(c);
            break;
        }
        text.add(c);
    }
    // A sign alone, or "0x" with nothing after it, is no numeral.
    if (text.size() == signed_ + (hex ? 2 : 0)) return false;
    if (!hex && d.exact(negative, out)) return true;
    return convert(&text, out);
}

// "%lf": returns true with *out set when a numeral was converted, false
// with *out unchanged otherwise (then feof tells an early end of the stream
// from a character that is not a number).
inline bool scan_double(textscan::StreamReader &in, double *out) {
    return scan_plain_decimal(in, out) || scan_numeral_text(in, out);
}

}  // namespace floatscan

#endif
