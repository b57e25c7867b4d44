#include "table.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <bit>

#include "simd.h"

#ifndef HMM_SIMD_GENERIC_ONLY
#include <immintrin.h>
#endif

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

// Any field: NaN and the infinities, the C library's text from 2^32 on, and
// otherwise the exact product.
__attribute__((noinline)) char *format_posterior_exactly(char *out, double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    bool negative = bits >> 63;
    int biased = (int)(bits >> 52 & 0x7ff);
    if (biased == 0x7ff) {
        bool nan = (bits & ((uint64_t(1) << 52) - 1)) != 0;
        return put_padded(out, kPostWidth, negative, nan ? "nan" : "inf", 3);
    }
    if (biased >= kFastExponentLimit) {
        char text[HMM_TABLE_FIELD_MAX + 1];
        int length = snprintf(text, sizeof text, "%12.8f", value);
        memcpy(out, text, length);
        return out + length;
    }
    uint64_t scaled = scaled_magnitude(bits);
    uint64_t whole = scaled / kHundredMillion;
    char text[24];
    int whole_length = decimal_length(whole);
    char *p = put_digits(text, whole, whole_length);
    *p++ = '.';
    p = put_eight_digits(p, (uint32_t)(scaled % kHundredMillion));
    return put_padded(out, kPostWidth, negative, text, (int)(p - text));
}

// The common case, every probability among it: a magnitude below 8 takes
// one digit before the point and exactly twelve characters.  Its rounding
// goes through the double product x = |value| * 10^8, which lies below 2^30
// and so within 2^-24 of the exact product: the nearest integer to x is the
// exact product's rounding unless x lies within 2^-20 of a half, and only
// then is the exact product formed.  The field is two stores: the four
// bytes up to the point, then the eight decimals.
__attribute__((always_inline)) inline char *format_posterior(char *out, double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    double magnitude = std::bit_cast<double>(bits & ~(uint64_t(1) << 63));
    if (magnitude < 8.0) {  // false for NaN
        double x = magnitude * 1e8;
        uint32_t truncated = (uint32_t)x;
        double from_half = (x - truncated) - 0.5;  // x - truncated is exact
        constexpr double kMargin = 0x1p-20;
        // One test of the distance, not two of the sides: which side is a coin toss.
        if (__builtin_expect(__builtin_fabs(from_half) > kMargin, 1)) {
            // Below 8 * 10^8 + 1: the whole part is one digit, 8 after rounding up
            // from just below 8.
            uint32_t scaled = truncated + (from_half > 0);
            uint32_t whole = scaled / 100000000;
            // "  d." or " -d." as little-endian bytes.
            uint32_t head = 0x2e302020 | (uint32_t)(bits >> 63) * 0x0d00 | whole << 16;
            memcpy(out, &head, 4);
            return put_eight_digits(out + 4, scaled - whole * 100000000);
        }
    }
    return format_posterior_exactly(out, value);
}

// The position column of consecutive rows: "%5d" of the current position,
// left in the buffer and counted up in place, so that a line costs a
// carry through its last digits instead of a conversion.  Positions run
// from 1 and never go negative.
struct PositionText {
    char text[16];  // "%5d" of the position, width bytes; the rest is room
    int width;
};

void start_position(PositionText *position, int t) {
    memset(position->text, ' ', sizeof position->text);
    position->width = (int)(FormatPositionField(position->text, t) - position->text);
}

void advance_position(PositionText *position) {
    char *text = position->text;
    char *p = text + position->width - 1;
    while (p >= text && *p == '9') *p-- = '0';
    if (p < text) {  // all nines at full width: one digit more
        text[0] = '1';
        text[position->width++] = '0';
    } else {
        *p = *p == ' ' ? '1' : (char)(*p + 1);
    }
}

// Copies all sixteen bytes, room a field always has, and moves past the width.
char *put_position(char *out, const PositionText *position) {
    memcpy(out, position->text, sizeof position->text);
    return out + position->width;
}

}  // namespace

char *FormatPosteriorField(char *out, double value) { return format_posterior(out, value); }

char *FormatPositionField(char *out, int t) {
    if (t >= 0 && t < 100000) {
        // Every position of a table below 10^5 lines: five characters.
        memcpy(out, "    0", 5);
        for (char *p = out + 4; t != 0; t /= 10) *p-- = (char)('0' + t % 10);
        return out + 5;
    }
    bool negative = t < 0;
    uint64_t magnitude = negative ? -(int64_t)t : t;
    char digits[16];
    int length = decimal_length(magnitude);
    put_digits(digits, magnitude, length);
    return put_padded(out, 5, negative, digits, length);
}

namespace {

// Small enough to stay in the core's cache between formatting and writing,
// large enough that the writes are few.
constexpr size_t kBlockSize = size_t(1) << 18;

// Fields of one row formatted between two checks of the room left: as many
// as a block takes in the worst case, so most rows need a single check.
constexpr int kFieldsPerCheck = (int)(kBlockSize / HMM_TABLE_FIELD_MAX) - 1;

// Where formatted rows go: a block that is written to fp whenever it lacks
// room, or (fp null) a caller's buffer, which is never flushed: rows are
// formatted into it only while a whole row's worst case fits.
struct Block {
    FILE *fp;
    char *start, *next;
    size_t capacity;
    size_t room() const { return capacity - (size_t)(next - start); }
    bool flush() {
        size_t length = (size_t)(next - start);
        next = start;
        return fwrite(start, 1, length, fp) == length;
    }
    // Room for `fields` more fields, flushing the block when it lacks it.
    bool reserve(int fields) {
        return fp == nullptr || (size_t)(next - start) <= capacity - (size_t)fields * HMM_TABLE_FIELD_MAX ||
               flush();
    }
};

// The fields of row[first..end-1], one at a time.
struct ScalarFields {
    static HMM_INLINE char *format(char *out, const double *row, int first, int end) {
        for (int i = first; i < end; i++) out = format_posterior(out, row[i]);
        return out;
    }
};

// Row t: the position, the fields of the row, and the line end, with one
// check of the room for a row of up to kFieldsPerCheck fields.  A field's
// room of HMM_TABLE_FIELD_MAX bytes also covers the 96 bytes a group of
// eight common-case fields stores.
template <class Fields>
inline bool write_row(Block *block, const PositionText *position, int N, const double *row) {
    int first = 1;
    do {
        // The position counts as one more field of the first part.
        int remaining = N >= first ? N - first + 1 : 0;
        int count = remaining < kFieldsPerCheck ? remaining : kFieldsPerCheck;
        if (!block->reserve(count + 1)) return false;
        char *next = block->next;
        if (first == 1) next = put_position(next, position);
        block->next = Fields::format(next, row, first, first + count);
        first += count;
    } while (first <= N);
    *block->next++ = '\n';
    return true;
}

// Rows *pt..t1, advancing *pt past each one formatted; into a caller's
// buffer only while a row's worst case fits.
template <class Fields>
inline bool write_rows(Block *block, long long *pt, int t1, int N, double *const *gamma) {
    PositionText position;
    start_position(&position, (int)*pt);
    size_t row_bytes = HMMTableRowBytes(N);
    for (; *pt <= t1; ++*pt, advance_position(&position)) {
        if (block->fp == nullptr && block->room() < row_bytes) return true;
        if (!write_row<Fields>(block, &position, N, gamma[*pt])) return false;
    }
    return true;
}

}  // namespace

#define HMM_KERNELS_FILE "table_kernels.inc"
#include "simd_kernels.h"

// The position (at most 11 characters, but 16 bytes stored), the fields,
// the bytes that a group of four stores past its last field (at most 36),
// and the line end: N + 2 fields' room and one byte cover them all.
extern "C" size_t HMMTableRowBytes(int N) {
    return ((size_t)(N > 0 ? N : 0) + 2) * HMM_TABLE_FIELD_MAX + 1;
}

extern "C" int HMMWriteTableRows(FILE *fp, int t0, int t1, int N, double *const *gamma) {
    if (t1 < t0) return HMM_OK;
    char *buffer = static_cast<char *>(malloc(kBlockSize));
    if (!buffer) return HMM_ERR_NOMEM;
    Block block{fp, buffer, buffer, kBlockSize};
    long long t = t0;
    bool ok = HMM_DISPATCH(TableRows, N, &block, &t, t1, N, gamma);
    if (ok) ok = block.flush();
    int write_error = errno;
    free(buffer);
    errno = write_error;
    return ok ? HMM_OK : HMM_ERR_IO;
}

extern "C" size_t HMMFormatTableRows(char *buf, size_t size, long long *pt, int t1, int N,
                                     double *const *gamma) {
    Block block{nullptr, buf, buf, size};
    HMM_DISPATCH(TableRows, N, &block, pt, t1, N, gamma);
    return (size_t)(block.next - block.start);
}
