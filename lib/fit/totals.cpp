// Exact totals of count records.
//
// Every entry keeps one fixed-point accumulator: a two's-complement integer
// of kLimbs 64-bit limbs in units of 2^-1074, the smallest subnormal, so that
// every finite double is an integer multiple of the unit below 2^2098.  The
// 2176 bits leave 77 bits of room above the largest double: 2^77 terms can
// be added before anything could wrap.  Adding a double adds its 53-bit
// significand at its place; merging adds two integers; rounding takes the
// 53 bits below the highest set one and rounds the rest half to even.  The
// integer does not depend on the order of the additions, so neither does
// the rounded total.
//
// What an integer cannot hold goes into the entry's state: NaN (with the
// bits of the largest NaN added, so that one NaN is kept as it was), +inf
// and -inf, and whether any term was added and any term was not -0.0, for
// the sign of a zero total (-0.0 only when every term was -0.0, as IEEE
// round-to-nearest sums give it).
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hmmpost.h"

namespace {

constexpr int kLimbs = 34;

enum : uint8_t {
    kTerm = 1,      // a term was added
    kNotMinus0 = 2, // a term other than -0.0 was added
    kPlusInf = 4,
    kMinusInf = 8,
    kNaN = 16,      // limb[0] holds the bits of the largest NaN added
    kKnown = 31
};

uint64_t bits_of(double x) {
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

double double_of(uint64_t b) {
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

// limb[i..] += v (or -= v), carried to the top.
void add_at(uint64_t *limb, int i, uint64_t v, bool negative) {
    for (; i < kLimbs; i++) {
        uint64_t old = limb[i];
        if (!negative) {
            limb[i] = old + v;
            if (limb[i] >= old) return;
        } else {
            limb[i] = old - v;
            if (old >= v) return;
        }
        v = 1;
    }
}

void add_double(uint64_t *limb, uint8_t *state, double x) {
    uint64_t b = bits_of(x);
    bool negative = b >> 63;
    int field = (int)((b >> 52) & 0x7ff);
    uint64_t fraction = b & ((UINT64_C(1) << 52) - 1);
    *state |= kTerm;
    if (x != 0.0 || !negative) *state |= kNotMinus0;
    if (field == 0x7ff) {
        if (fraction == 0) {
            *state |= negative ? kMinusInf : kPlusInf;
        } else if (!(*state & kNaN) || b > limb[0]) {
            if (!(*state & kNaN)) memset(limb, 0, sizeof(uint64_t) * kLimbs);
            *state |= kNaN;
            limb[0] = b;
        }
        return;
    }
    if (*state & kNaN || x == 0.0) return;
    // x = significand * 2^(place - 1074): a 117-bit value at limbs i, i + 1.
    uint64_t significand = field ? fraction | (UINT64_C(1) << 52) : fraction;
    int place = field ? field - 1 : 0;
    int i = place / 64;
    unsigned __int128 v = (unsigned __int128)significand << (place % 64);
    unsigned __int128 old = ((unsigned __int128)limb[i + 1] << 64) | limb[i];
    unsigned __int128 now = negative ? old - v : old + v;
    limb[i] = (uint64_t)now;
    limb[i + 1] = (uint64_t)(now >> 64);
    if (negative ? now > old : now < old) add_at(limb, i + 2, 1, negative);
}

void merge_entry(uint64_t *limb, uint8_t *state, const uint64_t *other, uint8_t other_state) {
    if (other_state & kNaN) {
        if (!(*state & kNaN) || other[0] > limb[0]) {
            memset(limb, 0, sizeof(uint64_t) * kLimbs);
            limb[0] = other[0];
        }
    } else if (!(*state & kNaN)) {
        unsigned carry = 0;
        for (int i = 0; i < kLimbs; i++) {
            uint64_t sum = limb[i] + other[i];
            unsigned next = sum < limb[i];
            limb[i] = sum + carry;
            carry = next | (limb[i] < sum);
        }
    }
    *state |= other_state;
}

// Bits [at, at + n) of the integer, n <= 64.
uint64_t bits_at(const uint64_t *limb, int at, int n) {
    int i = at / 64, shift = at % 64;
    uint64_t v = limb[i] >> shift;
    if (shift && i + 1 < kLimbs) v |= limb[i + 1] << (64 - shift);
    return n == 64 ? v : v & ((UINT64_C(1) << n) - 1);
}

bool any_below(const uint64_t *limb, int at) {
    for (int i = 0; i < at / 64; i++)
        if (limb[i]) return true;
    return at % 64 && (limb[at / 64] & ((UINT64_C(1) << (at % 64)) - 1));
}

double round_entry(const uint64_t *limb, uint8_t state) {
    if (state & kNaN) return double_of(limb[0]);
    if ((state & kPlusInf) && (state & kMinusInf)) {
        volatile double inf = __builtin_inf();
        return inf - inf;  // the NaN that the processor's sum gives
    }
    if (state & kPlusInf) return __builtin_inf();
    if (state & kMinusInf) return -__builtin_inf();

    uint64_t magnitude[kLimbs];
    bool negative = limb[kLimbs - 1] >> 63;
    memcpy(magnitude, limb, sizeof magnitude);
    if (negative) {
        for (int i = 0; i < kLimbs; i++) magnitude[i] = ~magnitude[i];
        add_at(magnitude, 0, 1, false);
    }
    int top = kLimbs - 1;
    while (top >= 0 && magnitude[top] == 0) top--;
    uint64_t sign = negative ? UINT64_C(1) << 63 : 0;
    if (top < 0) return (state & kTerm) && !(state & kNotMinus0) ? -0.0 : 0.0;

    int length = top * 64 + (64 - __builtin_clzll(magnitude[top]));
    // Below 2^53 units the integer is the bit pattern itself: a subnormal,
    // or a normal of the smallest exponent.
    if (length <= 53) return double_of(sign | magnitude[0]);
    int shift = length - 53;
    uint64_t q = bits_at(magnitude, shift, 53);
    bool guard = bits_at(magnitude, shift - 1, 1);
    if (guard && ((q & 1) || any_below(magnitude, shift - 1))) q++;
    if (q >> 53) {
        q >>= 1;
        shift++;
    }
    // q * 2^(shift - 1074) with 2^52 <= q < 2^53: biased exponent shift + 1.
    if (shift + 1 >= 0x7ff) return double_of(sign | (UINT64_C(0x7ff) << 52));
    return double_of(sign | ((uint64_t)(shift + 1) << 52) | (q & ((UINT64_C(1) << 52) - 1)));
}

// Values of a record in the order of its block, then logprob.
size_t entries_of(int N, int M) { return HMMCountsSize(N, M) + 1; }

// The serialised form, little-endian throughout: "HMMT", version 1, N and M
// (4 bytes each), nseq (8 bytes), then per entry its state byte and either
// the NaN's 8 bytes or the index of the lowest non-zero limb, the number of
// limbs kept from there and those limbs.  The limbs below them are zeros,
// those above them sign extension: all ones when kNegative is set.
constexpr uint8_t kNegative = 128;
constexpr size_t kHeader = 4 + 1 + 4 + 4 + 8;

void put(unsigned char **p, uint64_t v, int n) {
    for (int k = 0; k < n; k++) *(*p)++ = (unsigned char)(v >> (8 * k));
}

uint64_t get(const unsigned char **p, int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; k++) v |= (uint64_t)*(*p)++ << (8 * k);
    return v;
}

// The limbs [*low, *low + *count) that a finite entry keeps.
void kept_limbs(const uint64_t *limb, int *low, int *count) {
    uint64_t extension = limb[kLimbs - 1] >> 63 ? ~UINT64_C(0) : 0;
    int lo = 0, hi = kLimbs - 1;
    while (lo < kLimbs && limb[lo] == 0) lo++;
    while (hi >= lo && limb[hi] == extension) hi--;
    *low = lo < kLimbs ? lo : 0;
    *count = hi >= lo ? hi - lo + 1 : 0;
}

// One entry of a packed form at *p (before end) into its limbs and state;
// false when the bytes are not such an entry.
bool unpack_entry(const unsigned char **p, const unsigned char *end, uint64_t *limb,
                  uint8_t *entry_state) {
    if (end - *p < 1) return false;
    uint8_t state = (uint8_t)get(p, 1);
    if (state & kNaN) {
        if ((state & ~kKnown) || end - *p < 8) return false;
        limb[0] = get(p, 8);
        *entry_state = state;
        return true;
    }
    if ((state & ~(kKnown | kNegative)) || end - *p < 2) return false;
    int low = (int)get(p, 1), count = (int)get(p, 1);
    if (low + count > kLimbs || end - *p < 8 * (ptrdiff_t)count) return false;
    for (int i = low; i < low + count; i++) limb[i] = get(p, 8);
    if (state & kNegative)
        for (int i = low + count; i < kLimbs; i++) limb[i] = ~UINT64_C(0);
    *entry_state = state & kKnown;
    return (bool)(state & kNegative) == (bool)(limb[kLimbs - 1] >> 63);
}

}  // namespace

struct HMMTotals {
    int N, M;
    long long nseq;
    size_t entries;
    uint64_t *limbs;  // [entries][kLimbs]
    uint8_t *state;   // [entries]
};

extern "C" {

int HMMTotalsAlloc(HMMTotals **t, int N, int M) {
    if (t == nullptr) return HMM_ERR_ARG;
    *t = nullptr;
    if (N < 1 || M < 1) return HMM_ERR_ARG;
    HMMTotals *n = (HMMTotals *)calloc(1, sizeof *n);
    if (n == nullptr) return HMM_ERR_NOMEM;
    n->N = N;
    n->M = M;
    n->entries = entries_of(N, M);
    size_t bytes;
    if (!__builtin_mul_overflow(n->entries, sizeof(uint64_t) * kLimbs, &bytes))
        n->limbs = (uint64_t *)calloc(1, bytes);
    n->state = (uint8_t *)calloc(n->entries, 1);
    if (n->limbs == nullptr || n->state == nullptr) {
        HMMTotalsFree(n);
        return HMM_ERR_NOMEM;
    }
    *t = n;
    return HMM_OK;
}

void HMMTotalsFree(HMMTotals *t) {
    if (t == nullptr) return;
    free(t->limbs);
    free(t->state);
    free(t);
}

void HMMTotalsClear(HMMTotals *t) {
    if (t == nullptr) return;
    memset(t->limbs, 0, t->entries * sizeof(uint64_t) * kLimbs);
    memset(t->state, 0, t->entries);
    t->nseq = 0;
}

long long HMMTotalsCount(const HMMTotals *t) { return t ? t->nseq : 0; }

int HMMTotalsAdd(HMMTotals *t, const HMMCounts *c) {
    if (t == nullptr || c == nullptr || c->block == nullptr || c->N != t->N || c->M != t->M)
        return HMM_ERR_ARG;
    if (c->nseq == 0) return HMM_OK;
    size_t n = t->entries - 1;
    for (size_t k = 0; k < n; k++) add_double(t->limbs + k * kLimbs, t->state + k, c->block[k]);
    add_double(t->limbs + n * kLimbs, t->state + n, c->logprob);
    t->nseq += c->nseq;
    return HMM_OK;
}

int HMMTotalsMerge(HMMTotals *t, const HMMTotals *other) {
    if (t == nullptr || other == nullptr || other->N != t->N || other->M != t->M)
        return HMM_ERR_ARG;
    if (t == other) return HMM_ERR_ARG;
    for (size_t k = 0; k < t->entries; k++)
        merge_entry(t->limbs + k * kLimbs, t->state + k, other->limbs + k * kLimbs,
                    other->state[k]);
    t->nseq += other->nseq;
    return HMM_OK;
}

int HMMTotalsRound(const HMMTotals *t, HMMCounts *out) {
    if (t == nullptr || out == nullptr || out->block == nullptr || out->N != t->N ||
        out->M != t->M || t->nseq > INT_MAX)
        return HMM_ERR_ARG;
    size_t n = t->entries - 1;
    for (size_t k = 0; k < n; k++) out->block[k] = round_entry(t->limbs + k * kLimbs, t->state[k]);
    out->logprob = round_entry(t->limbs + n * kLimbs, t->state[n]);
    out->nseq = (int)t->nseq;
    return HMM_OK;
}

size_t HMMTotalsPackedSize(const HMMTotals *t) {
    if (t == nullptr) return 0;
    size_t size = kHeader;
    for (size_t k = 0; k < t->entries; k++) {
        if (t->state[k] & kNaN) {
            size += 1 + 8;
            continue;
        }
        int low, count;
        kept_limbs(t->limbs + k * kLimbs, &low, &count);
        size += 3 + 8 * (size_t)count;
    }
    return size;
}

int HMMTotalsPack(const HMMTotals *t, void *buf, size_t size) {
    if (t == nullptr || buf == nullptr || size < HMMTotalsPackedSize(t)) return HMM_ERR_ARG;
    unsigned char *p = (unsigned char *)buf;
    memcpy(p, "HMMT", 4);
    p += 4;
    put(&p, 1, 1);
    put(&p, (uint64_t)t->N, 4);
    put(&p, (uint64_t)t->M, 4);
    put(&p, (uint64_t)t->nseq, 8);
    for (size_t k = 0; k < t->entries; k++) {
        const uint64_t *limb = t->limbs + k * kLimbs;
        if (t->state[k] & kNaN) {
            put(&p, t->state[k], 1);
            put(&p, limb[0], 8);
            continue;
        }
        int low, count;
        kept_limbs(limb, &low, &count);
        put(&p, t->state[k] | (limb[kLimbs - 1] >> 63 ? kNegative : 0), 1);
        put(&p, (uint64_t)low, 1);
        put(&p, (uint64_t)count, 1);
        for (int i = low; i < low + count; i++) put(&p, limb[i], 8);
    }
    return HMM_OK;
}

int HMMTotalsUnpack(HMMTotals *t, const void *buf, size_t size) {
    if (t == nullptr || buf == nullptr) return HMM_ERR_ARG;
    const unsigned char *p = (const unsigned char *)buf, *end = p + size;
    if (size < kHeader || memcmp(p, "HMMT", 4) != 0) return HMM_ERR_FORMAT;
    p += 4;
    uint64_t version = get(&p, 1), N = get(&p, 4), M = get(&p, 4), nseq = get(&p, 8);
    if (version != 1 || nseq > (uint64_t)LLONG_MAX) return HMM_ERR_FORMAT;
    if (N != (uint64_t)t->N || M != (uint64_t)t->M) return HMM_ERR_ARG;

    // Read into fresh storage, so that a malformed buffer leaves t as it was.
    HMMTotals *n;
    int status = HMMTotalsAlloc(&n, t->N, t->M);
    if (status != HMM_OK) return status;
    for (size_t k = 0; k < n->entries && status == HMM_OK; k++)
        if (!unpack_entry(&p, end, n->limbs + k * kLimbs, &n->state[k])) status = HMM_ERR_FORMAT;
    if (status == HMM_OK && p != end) status = HMM_ERR_FORMAT;
    if (status == HMM_OK) {
        uint64_t *limbs = t->limbs;
        uint8_t *states = t->state;
        t->limbs = n->limbs;
        t->state = n->state;
        t->nseq = (long long)nseq;
        n->limbs = limbs;
        n->state = states;
    }
    HMMTotalsFree(n);
    return status;
}

}  // extern "C"
