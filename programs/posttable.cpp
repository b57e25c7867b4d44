#include "posttable.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <bit>

#include "nrutil.h"

namespace {

// Exactly eight digits of f < 10^8, leading zeros included, formed in one
// 64-bit word: f splits into two 4-digit lanes, each into two 2-digit lanes,
// each into two digits, most significant digit in the lowest byte.  The
// multiply-shift pairs are exact quotients by 100 (below 43699) and by 10
// (below 179); the masks drop what a lane's product spills into its
// neighbour.
char *put_eight_digits(char *out, uint32_t f) {
    uint64_t fours = (f / 10000) | (uint64_t)(f % 10000) << 32;
    uint64_t hundreds = (fours * 10486 >> 20) & 0x0000007f0000007f;
    uint64_t pairs = hundreds | (fours - 100 * hundreds) << 16;
    uint64_t tens = (pairs * 103 >> 10) & 0x000f000f000f000f;
    uint64_t digits = tens | (pairs - 10 * tens) << 8;
    digits += 0x3030303030303030;
    memcpy(out, &digits, 8);
    return out + 8;
}

int decimal_length(uint64_t v) {
    int n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

// The n digits of v, written from the right.
char *put_digits(char *out, uint64_t v, int n) {
    for (char *p = out + n; p != out; v /= 10) *--p = (char)('0' + v % 10);
    return out + n;
}

// text, with a leading minus when negative, right-aligned in width.
char *put_padded(char *out, int width, bool negative, const char *text, int length) {
    int pad = width - (length + negative);
    if (pad > 0) {
        memset(out, ' ', pad);
        out += pad;
    }
    if (negative) *out++ = '-';
    memcpy(out, text, length);
    return out + length;
}

constexpr int kPostWidth = 12;
constexpr uint64_t kHundredMillion = 100000000;
// Below 2^32 every value times 10^8, rounded, fits in 64 bits.
constexpr int kFastExponentLimit = 1023 + 32;

// |value| times 10^8, rounded half to even on the exact binary value:
// |value| = m * 2^e, so the product is m * 10^8 * 2^e, whose dropped bits
// are compared with one half.  For biased exponents below the fast limit.
uint64_t scaled_magnitude(uint64_t bits) {
    int biased = (int)(bits >> 52 & 0x7ff);
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= uint64_t(1) << 52;
        e = biased - 1075;
    }
    unsigned __int128 product = (unsigned __int128)m * kHundredMillion;
    if (e >= 0) return (uint64_t)(product << e);
    int shift = -e;
    // m * 10^8 < 2^80, so beyond 81 dropped bits it is below one half.
    if (shift > 81) return 0;
    uint64_t kept = (uint64_t)(product >> shift);
    unsigned __int128 rest = product - ((unsigned __int128)kept << shift);
    unsigned __int128 half = (unsigned __int128)1 << (shift - 1);
    if (rest > half || (rest == half && (kept & 1))) kept++;
    return kept;
}

// The same for magnitudes below 8, through the double product x = |value| *
// 10^8 (below 2^30, so within 2^-24 of the exact product): rounding x to
// the nearest integer gives the exact product's rounding unless x lies
// within 2^-20 of a half, and only then is the exact product formed.
uint64_t scaled_small_magnitude(double magnitude, uint64_t bits) {
    double x = magnitude * 1e8;
    uint64_t whole = (uint64_t)x;
    double fraction = x - (double)whole;  // exact: the bits of x below the point
    constexpr double kMargin = 0x1p-20;
    double from_half = fraction - 0.5;
    if (__builtin_expect(from_half >= -kMargin && from_half <= kMargin, 0))
        return scaled_magnitude(bits);
    return whole + (from_half > 0);  // no branch: the direction is a coin toss
}

}  // namespace

char *FormatPositionField(char *out, int t) {
    bool negative = t < 0;
    uint64_t magnitude = negative ? -(int64_t)t : t;
    char digits[16];
    int length = decimal_length(magnitude);
    put_digits(digits, magnitude, length);
    return put_padded(out, 5, negative, digits, length);
}

char *FormatPosteriorField(char *out, double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    bool negative = bits >> 63;
    int biased = (int)(bits >> 52 & 0x7ff);
    if (biased == 0x7ff) {
        bool nan = (bits & ((uint64_t(1) << 52) - 1)) != 0;
        return put_padded(out, kPostWidth, negative, nan ? "nan" : "inf", 3);
    }
    if (biased >= kFastExponentLimit) {
        // Only values of 2^32 and beyond come here; the C library does them.
        char text[kPostFieldMax + 1];
        int length = snprintf(text, sizeof text, "%12.8f", value);
        memcpy(out, text, length);
        return out + length;
    }
    double magnitude = std::bit_cast<double>(bits & ~(uint64_t(1) << 63));
    uint64_t scaled = magnitude < 8.0 ? scaled_small_magnitude(magnitude, bits) : scaled_magnitude(bits);
    uint64_t whole = scaled / kHundredMillion;
    uint32_t fraction = (uint32_t)(scaled % kHundredMillion);
    if (whole < 10) {
        // The common case, every probability among it: one digit, width 12.
        out[0] = ' ';
        out[1] = negative ? '-' : ' ';
        out[2] = (char)('0' + whole);
        out[3] = '.';
        return put_eight_digits(out + 4, fraction);
    }
    char text[24];
    int whole_length = decimal_length(whole);
    char *p = put_digits(text, whole, whole_length);
    *p++ = '.';
    p = put_eight_digits(p, fraction);
    return put_padded(out, kPostWidth, negative, text, (int)(p - text));
}

namespace {

constexpr size_t kBlockSize = size_t(1) << 20;

struct Block {
    FILE *fp;
    char *start, *next;
    bool flush() {
        size_t length = (size_t)(next - start);
        next = start;
        return fwrite(start, 1, length, fp) == length;
    }
    // Room for one more field, flushing the block when it is nearly full.
    bool reserve() {
        return (size_t)(next - start) <= kBlockSize - kPostFieldMax || flush();
    }
};

}  // namespace

bool WritePosteriorTable(FILE *fp, int T, int N, double *const *gamma) {
    char *buffer = static_cast<char *>(malloc(kBlockSize));
    if (!buffer) nrerror("allocation failure of the posterior table buffer");
    Block block{fp, buffer, buffer};
    bool ok = true;
    for (int t = 1; ok && t <= T; t++) {
        ok = block.reserve();
        block.next = FormatPositionField(block.next, t);
        const double *row = gamma[t];
        for (int i = 1; ok && i <= N; i++) {
            ok = block.reserve();
            block.next = FormatPosteriorField(block.next, row[i]);
        }
        *block.next++ = '\n';
    }
    if (ok) ok = block.flush();
    int write_error = errno;
    free(buffer);
    errno = write_error;
    return ok;
}
