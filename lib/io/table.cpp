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

#ifndef HMM_SIMD_GENERIC_ONLY
// The four digits of each group < 10^4 held in a 64-bit lane, as 16-bit
// lanes, most significant first.
HMM_TARGET_AVX2 HMM_INLINE __m256i four_digits_avx2(__m256i group) {
    __m256i spread = _mm256_slli_epi64(group, 2);
    spread = _mm256_or_si256(spread, _mm256_slli_epi64(spread, 16));
    spread = _mm256_or_si256(spread, _mm256_slli_epi64(spread, 32));
    const __m256i by_power = _mm256_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768,
                                               8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
    const __m256i shift = _mm256_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11,
                                            1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768,
                                            1 << 7, 1 << 11, 1 << 13, -32768);
    __m256i quotients = _mm256_mulhi_epu16(_mm256_mulhi_epu16(spread, by_power), shift);
    __m256i tens = _mm256_slli_epi64(_mm256_mullo_epi16(quotients, _mm256_set1_epi16(10)), 16);
    return _mm256_sub_epi16(quotients, tens);
}

// Four fields of the common case at once, the same operations lane by lane
// as format_posterior: x = |v| * 10^8, its truncation and distance from a
// half, and the rounded product split into its whole digit and two groups
// of four decimals.  Each group is spread over four 16-bit lanes holding
// its quotients by 1000, 100, 10 and 1 (two high-half multiplies: by
// 2^18/10^k rounded up, which is exact below 10^4, then by 2^(16-s) for the
// shift); a digit is its quotient less ten times its neighbour's.  Every
// field ends up as a 16-byte record, "  d." or " -d." and the decimals then
// four spare bytes, stored at out + 12k so that each spare is overwritten by
// the next.  Returns false, having written nothing, unless all four values
// are in the common case.
HMM_TARGET_AVX2 HMM_INLINE bool format_four_avx2(char *out, __m256d v) {
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    __m256d magnitude = _mm256_andnot_pd(sign_bit, v);
    __m256d x = _mm256_mul_pd(magnitude, _mm256_set1_pd(1e8));
    __m128i truncated = _mm256_cvttpd_epi32(x);
    __m256d from_half =
        _mm256_sub_pd(_mm256_sub_pd(x, _mm256_cvtepi32_pd(truncated)), _mm256_set1_pd(0.5));
    __m256d distance = _mm256_andnot_pd(sign_bit, from_half);
    __m256d fast = _mm256_and_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(8.0), _CMP_LT_OQ),
                                 _mm256_cmp_pd(distance, _mm256_set1_pd(0x1p-20), _CMP_GT_OQ));
    if (_mm256_movemask_pd(fast) != 0xf) return false;

    // The comparison is all ones (minus one) where x rounds up.
    __m256i round_up = _mm256_castpd_si256(_mm256_cmp_pd(from_half, _mm256_setzero_pd(), _CMP_GT_OQ));
    __m256i scaled = _mm256_sub_epi64(_mm256_cvtepu32_epi64(truncated), round_up);
    // Quotients by 10^8 and 10^4 as the compiler forms them for 32-bit values.
    __m256i whole = _mm256_srli_epi64(_mm256_mul_epu32(scaled, _mm256_set1_epi64x(1441151881)), 57);
    __m256i decimals = _mm256_sub_epi64(scaled, _mm256_mul_epu32(whole, _mm256_set1_epi64x(100000000)));
    __m256i upper = _mm256_srli_epi64(_mm256_mul_epu32(decimals, _mm256_set1_epi64x(3518437209)), 45);
    __m256i lower = _mm256_sub_epi64(decimals, _mm256_mul_epu32(upper, _mm256_set1_epi64x(10000)));

    __m256i upper_digits = four_digits_avx2(upper), lower_digits = four_digits_avx2(lower);
    // Bytes of fields 0, 1 | 2, 3: packing works within each 128-bit half.
    __m256i digits = _mm256_packus_epi16(_mm256_unpacklo_epi64(upper_digits, lower_digits),
                                         _mm256_unpackhi_epi64(upper_digits, lower_digits));
    digits = _mm256_or_si256(digits, _mm256_set1_epi8('0'));

    __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_castpd_si256(v));
    __m256i head = _mm256_or_si256(_mm256_set1_epi64x(0x2e302020), _mm256_slli_epi64(whole, 16));
    head = _mm256_or_si256(head, _mm256_and_si256(negative, _mm256_set1_epi64x(0x0d00)));
    __m256i first_half = _mm256_or_si256(head, _mm256_slli_epi64(digits, 32));
    __m256i second_half = _mm256_srli_epi64(digits, 32);
    __m256i fields02 = _mm256_unpacklo_epi64(first_half, second_half);
    __m256i fields13 = _mm256_unpackhi_epi64(first_half, second_half);
    _mm_storeu_si128((__m128i *)out, _mm256_castsi256_si128(fields02));
    _mm_storeu_si128((__m128i *)(out + 12), _mm256_castsi256_si128(fields13));
    _mm_storeu_si128((__m128i *)(out + 24), _mm256_extracti128_si256(fields02, 1));
    _mm_storeu_si128((__m128i *)(out + 36), _mm256_extracti128_si256(fields13, 1));
    return true;
}

// Four at a time, the last one to three through the same kernel with the
// missing values loaded as zeros, whose fields are overwritten or lie beyond
// the row.  Groups with a value outside the common case go one at a time.
struct Avx2Fields {
    static HMM_TARGET_AVX2 char *format(char *out, const double *row, int first, int end) {
        int i = first;
        for (; i + 4 <= end; i += 4) {
            if (format_four_avx2(out, _mm256_loadu_pd(row + i)))
                out += 48;
            else
                out = ScalarFields::format(out, row, i, i + 4);
        }
        if (i < end) {
            int rest = end - i;
            __m256i present = _mm256_cmpgt_epi64(_mm256_set1_epi64x(rest), _mm256_setr_epi64x(0, 1, 2, 3));
            if (format_four_avx2(out, _mm256_maskload_pd(row + i, present)))
                out += 12 * rest;
            else
                out = ScalarFields::format(out, row, i, end);
        }
        return out;
    }
};

// The operations below as their zero-masked forms with every lane kept:
// the plain forms of this compiler's headers start from an undefined
// vector, which its warnings take for an uninitialised one.
HMM_TARGET_AVX512 HMM_INLINE __m512i srli32(__m512i a, unsigned n) { return _mm512_maskz_srli_epi32(0xffff, a, n); }
HMM_TARGET_AVX512 HMM_INLINE __m512i slli32(__m512i a, unsigned n) { return _mm512_maskz_slli_epi32(0xffff, a, n); }
HMM_TARGET_AVX512 HMM_INLINE __m256i truncate_to_int32(__m512d a) { return _mm512_maskz_cvttpd_epi32(0xff, a); }
HMM_TARGET_AVX512 HMM_INLINE __m512d int32_to_double(__m256i a) { return _mm512_maskz_cvtepi32_pd(0xff, a); }

// Each group g < 10^4 of four decimals in a 32-bit lane as its four digit
// characters, most significant in the lowest byte: g splits into two
// 2-digit halves in the lane's 16-bit halves, each into two digits.  The
// multiply-shifts are exact quotients by 100 (below 43699) and by 10
// (below 179); no product leaves its lane, and the mask drops what the high
// half's quotient spills into the low half's bits.
HMM_TARGET_AVX512 HMM_INLINE __m512i four_digit_text_avx512(__m512i g) {
    __m512i hundreds = srli32(_mm512_mullo_epi32(g, _mm512_set1_epi32(5243)), 19);
    __m512i rest = _mm512_sub_epi32(g, _mm512_mullo_epi32(hundreds, _mm512_set1_epi32(100)));
    __m512i pairs = _mm512_or_si512(hundreds, slli32(rest, 16));
    __m512i tens = _mm512_and_si512(srli32(_mm512_mullo_epi32(pairs, _mm512_set1_epi32(103)), 10),
                                    _mm512_set1_epi32(0x000f000f));
    __m512i units = _mm512_sub_epi32(pairs, _mm512_mullo_epi32(tens, _mm512_set1_epi32(10)));
    return _mm512_add_epi32(_mm512_or_si512(tens, slli32(units, 8)), _mm512_set1_epi32(0x30303030));
}

// Eight fields of the common case at once, lane by lane the operations of
// format_posterior (x = |v| * 10^8, its truncation and distance from a
// half, the product rounded), as 96 contiguous bytes at out.  The rounded
// product r < 2^30 is split exactly in doubles: r * 10^-8 truncates to the
// whole digit and, with d = r - whole * 10^8, d * 10^-4 to the upper four
// decimals, since the double nearest 10^-k lies above it by less than a
// multiple of 10^k below 2^30 could notice, and a quotient that is not an
// integer lies at least 10^-k from one.  The fields' text, a head ("  d."
// or " -d.") and two groups of four digits each, is put together by two
// permutations of 32-bit lanes.  Returns false, having written nothing,
// unless every value is in the common case.
HMM_TARGET_AVX512 HMM_INLINE bool format_eight_avx512(char *out, __m512d v) {
    __m512i bits = _mm512_castpd_si512(v);
    __m512i magnitude_bits = _mm512_set1_epi64((long long)((uint64_t(1) << 63) - 1));
    __m512d magnitude = _mm512_castsi512_pd(_mm512_and_si512(bits, magnitude_bits));
    __mmask8 small = _mm512_cmp_pd_mask(magnitude, _mm512_set1_pd(8.0), _CMP_LT_OQ);
    // Other lanes go on as zeros, which convert; they are never used.
    __m512d x = _mm512_maskz_mul_pd(small, magnitude, _mm512_set1_pd(1e8));
    __m512d truncated = int32_to_double(truncate_to_int32(x));
    __m512d from_half = _mm512_sub_pd(_mm512_sub_pd(x, truncated), _mm512_set1_pd(0.5));
    __mmask8 fast = _mm512_mask_cmp_pd_mask(small, _mm512_abs_pd(from_half), _mm512_set1_pd(0x1p-20),
                                            _CMP_GT_OQ);
    if (fast != 0xff) return false;

    __mmask8 round_up = _mm512_cmp_pd_mask(from_half, _mm512_setzero_pd(), _CMP_GT_OQ);
    __m512d rounded = _mm512_mask_add_pd(truncated, round_up, truncated, _mm512_set1_pd(1.0));
    __m256i whole = truncate_to_int32(_mm512_mul_pd(rounded, _mm512_set1_pd(1e-8)));
    __m512d decimals =
        _mm512_sub_pd(rounded, _mm512_mul_pd(int32_to_double(whole), _mm512_set1_pd(1e8)));
    __m256i upper = truncate_to_int32(_mm512_mul_pd(decimals, _mm512_set1_pd(1e-4)));
    __m256i lower = truncate_to_int32(
        _mm512_sub_pd(decimals, _mm512_mul_pd(int32_to_double(upper), _mm512_set1_pd(1e4))));

    // Lanes upper0, lower0, upper1, ...: each field's eight digits in order.
    __m512i groups = four_digit_text_avx512(_mm512_permutex2var_epi32(
        _mm512_castsi256_si512(upper),
        _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23),
        _mm512_castsi256_si512(lower)));
    // The heads in lanes 0..7.
    __mmask16 negative = _mm512_cmplt_epi64_mask(bits, _mm512_setzero_si512());
    __m512i head = _mm512_or_si512(_mm512_set1_epi32(0x2e302020),
                                   slli32(_mm512_castsi256_si512(whole), 16));
    head = _mm512_mask_or_epi32(head, negative, head, _mm512_set1_epi32(0x0d00));
    // Field f is lanes 3f (head f) to 3f + 2 (groups 2f and 2f + 1) of the text.
    __m512i first = _mm512_permutex2var_epi32(
        head, _mm512_setr_epi32(0, 16, 17, 1, 18, 19, 2, 20, 21, 3, 22, 23, 4, 24, 25, 5), groups);
    __m512i last = _mm512_permutex2var_epi32(
        head, _mm512_setr_epi32(26, 27, 6, 28, 29, 7, 30, 31, 0, 0, 0, 0, 0, 0, 0, 0), groups);
    _mm512_storeu_si512(out, first);
    _mm512_mask_storeu_epi32(out + 64, 0x00ff, last);
    return true;
}

// Eight at a time, the last one to seven through the four-field kernel.
struct Avx512Fields {
    static HMM_TARGET_AVX512 char *format(char *out, const double *row, int first, int end) {
        int i = first;
        for (; i + 8 <= end; i += 8) {
            if (format_eight_avx512(out, _mm512_loadu_pd(row + i)))
                out += 96;
            else
                out = ScalarFields::format(out, row, i, i + 8);
        }
        return Avx2Fields::format(out, row, i, end);
    }
};
#endif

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

// Four or eight fields at a time take vectors of as many doubles; the
// table's width has nothing to do with the vectors, so the formatter never
// narrows.
struct TableRows {
    static constexpr simd::Narrowing kNarrowing = simd::kNever;

    template <int W>
    static HMM_INLINE bool run(Block *block, long long *pt, int t1, int N, double *const *gamma) {
#ifndef HMM_SIMD_GENERIC_ONLY
        if constexpr (W == 8) return write_rows<Avx512Fields>(block, pt, t1, N, gamma);
        if constexpr (W == 4) return write_rows<Avx2Fields>(block, pt, t1, N, gamma);
#endif
        return write_rows<ScalarFields>(block, pt, t1, N, gamma);
    }
};

}  // namespace

// The position (at most 11 characters, but 16 bytes stored), the fields,
// the bytes that a group of four stores past its last field (at most 40),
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
    bool ok = simd::dispatch<TableRows>(N, &block, &t, t1, N, gamma);
    if (ok) ok = block.flush();
    int write_error = errno;
    free(buffer);
    errno = write_error;
    return ok ? HMM_OK : HMM_ERR_IO;
}

extern "C" size_t HMMFormatTableRows(char *buf, size_t size, long long *pt, int t1, int N,
                                     double *const *gamma) {
    Block block{nullptr, buf, buf, size};
    simd::dispatch<TableRows>(N, &block, pt, t1, N, gamma);
    return (size_t)(block.next - block.start);
}
