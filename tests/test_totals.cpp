// Exact totals of count records.
//
// Every total must be the exact sum rounded once, to the nearest double with
// ties to even: MPFR at a precision that holds any sum of doubles exactly is
// the oracle.  No order or grouping of additions and merges may change a
// bit, the packed form must carry the totals whole, and the total of one
// record must be that record.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "hmm_fixtures.h"
#include "hmmpost.h"

namespace {

using namespace fixtures;

// A record of one state and one symbol has six entries; each value goes
// into all of them, with logprob, so that every entry's accumulator is
// checked.
void add_values(HMMTotals *t, const std::vector<double> &values) {
    Record r(1, 1);
    for (double v : values) {
        for (size_t k = 0; k < r.size(); k++) r.c.block[k] = v;
        r.c.logprob = v;
        r.c.nseq = 1;
        ASSERT_EQ(HMMTotalsAdd(t, &r.c), HMM_OK);
    }
}

// The six rounded totals, which must agree; returns the first.
double rounded(const HMMTotals *t) {
    Record r(1, 1);
    EXPECT_EQ(HMMTotalsRound(t, &r.c), HMM_OK);
    for (size_t k = 0; k < r.size(); k++)
        EXPECT_PRED_FORMAT2(SameBits, r.c.block[k], r.c.logprob) << "entry " << k;
    return r.c.logprob;
}

// The exact sum rounded to nearest, ties to even; MPFR keeps the sign of
// zero as IEEE round-to-nearest sums give it.  Finite values only.
double exact_sum(const std::vector<double> &values) {
    mpfr_t sum;
    mpfr_init2(sum, 2400);
    mpfr_set_zero(sum, 1);
    for (size_t k = 0; k < values.size(); k++) {
        if (k == 0)
            mpfr_set_d(sum, values[k], MPFR_RNDN);
        else
            mpfr_add_d(sum, sum, values[k], MPFR_RNDN);
    }
    double d = mpfr_get_d(sum, MPFR_RNDN);
    mpfr_clear(sum);
    return d;
}

double sum_of(const std::vector<double> &values) {
    Totals t(1, 1);
    add_values(t.t, values);
    return rounded(t.t);
}

const double kTiny = 4.9406564584124654e-324;  // 2^-1074
const double kMinNormal = DBL_MIN;

// Values of any sign and exponent, some subnormal, some zero.
std::vector<double> drawn_values(std::mt19937_64 &rng, int n, int lowest_exponent, int highest_exponent) {
    std::uniform_int_distribution<int> exponent(lowest_exponent, highest_exponent);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    std::vector<double> v;
    for (int k = 0; k < n; k++) {
        double x = ldexp(unit(rng), exponent(rng));
        if (rng() % 2) x = -x;
        if (rng() % 17 == 0) x = 0.0;
        v.push_back(x);
    }
    return v;
}

TEST(Totals, FiniteSumsAreTheExactSumRoundedOnce) {
    const std::vector<double> a_third = {1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3};
    struct Case {
        const char *what;
        std::vector<double> values;
    } cases[] = {
        {"one value", {0.1}},
        {"magnitudes far apart", {1e308, 1.0, -1e308, 1e-308}},
        {"cancellation leaves the small term", {1e16, 1.0, -1e16}},
        {"cancellation to zero", {0.1, 0.2, -0.1, -0.2}},
        {"a tie goes to even, down", {9007199254740992.0, 1.0}},
        {"a tie goes to even, up", {9007199254740994.0, 1.0}},
        {"just above a tie goes up", {9007199254740992.0, 1.0, 1e-300}},
        {"subnormals", {kTiny, kTiny, 3 * kTiny, -kTiny}},
        {"subnormals reaching the normals", {kMinNormal - kTiny, kTiny}},
        {"halves of the smallest normal", {kMinNormal / 2, kMinNormal / 2, -kTiny}},
        {"overflow to infinity", {DBL_MAX, DBL_MAX}},
        {"the tie above DBL_MAX overflows", {DBL_MAX, ldexp(1.0, 970)}},
        {"below the tie stays finite", {DBL_MAX, ldexp(1.0, 969)}},
        {"large then cancelled", {DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX, 1.5}},
        {"negative totals", {-1.0, -1e-20, -3.5e100, 2.0}},
        {"thirds", a_third},
        {"log-likelihoods", {-1234.5678901234, -0.0001, -99999.123, -1e-17}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_PRED_FORMAT2(SameBits, sum_of(c.values), exact_sum(c.values));
    }
    EXPECT_EQ(sum_of({9007199254740992.0, 1.0}), 9007199254740992.0);
    EXPECT_EQ(sum_of({DBL_MAX, ldexp(1.0, 970)}), INFINITY);
    EXPECT_EQ(sum_of({1e16, 1.0, -1e16}), 1.0);

    std::mt19937_64 rng(5);
    for (int round = 0; round < 20; round++) {
        int lowest = round % 2 ? -1074 : -60, highest = round % 2 ? 1020 : 60;
        std::vector<double> v = drawn_values(rng, 1 + (int)(rng() % 200), lowest, highest);
        EXPECT_PRED_FORMAT2(SameBits, sum_of(v), exact_sum(v)) << "round " << round;
    }
}

// IEEE round-to-nearest sums give -0.0 only when every term is -0.0.
TEST(Totals, SignOfAZeroTotal) {
    struct Case {
        std::vector<double> values;
        double want;
    } cases[] = {
        {{}, 0.0},           {{-0.0}, -0.0},          {{-0.0, -0.0}, -0.0}, {{-0.0, 0.0}, 0.0},
        {{0.0, -0.0}, 0.0},  {{1.0, -1.0}, 0.0},      {{-1.0, 1.0}, 0.0},   {{-0.0, -1e-300, 1e-300}, 0.0},
    };
    for (const Case &c : cases) EXPECT_PRED_FORMAT2(SameBits, sum_of(c.values), c.want);
}

TEST(Totals, InfinitiesAndNaNAsIEEESumsGiveThem) {
    volatile double inf = INFINITY;
    const double invalid = inf - inf;  // the processor's NaN
    const double quiet = kernel::bits_to_double(0x7ff8000000000001),
                 larger = kernel::bits_to_double(0xfff8000000000002);
    struct Case {
        const char *what;
        std::vector<double> values;
        double want;
    } cases[] = {
        {"+inf", {1.0, INFINITY, -DBL_MAX}, INFINITY},
        {"-inf", {-INFINITY, DBL_MAX, -INFINITY}, -INFINITY},
        {"+inf and -inf", {INFINITY, 1.0, -INFINITY}, invalid},
        {"a NaN keeps its bits", {1.0, quiet, 2.0}, quiet},
        {"a NaN beside infinities", {INFINITY, quiet, -INFINITY}, quiet},
        {"the larger of two NaNs, first", {larger, quiet}, larger},
        {"the larger of two NaNs, second", {quiet, larger}, larger},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_PRED_FORMAT2(SameBits, sum_of(c.values), c.want);
    }
}

// Values split into groups, each group's totals added in its own order and
// the groups merged in several orders and trees: always the same bits, the
// exact sum's.
TEST(Totals, NoOrderOrGroupingChangesABit) {
    std::mt19937_64 rng(11);
    std::vector<double> values = drawn_values(rng, 600, -1074, 1000);
    for (double x : {1e300, -1e300, 1.0, kTiny}) values.push_back(x);
    const double want = exact_sum(values);
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::shuffle(values.begin(), values.end(), rng);
        int groups = 1 + round * 3;
        std::vector<Totals *> parts;
        for (int g = 0; g < groups; g++) parts.push_back(new Totals(1, 1));
        std::vector<std::vector<double>> split(groups);
        for (double x : values) split[rng() % groups].push_back(x);
        for (int g = 0; g < groups; g++) add_values(parts[g]->t, split[g]);
        // Merge pairwise in a random tree.
        while (parts.size() > 1) {
            size_t a = rng() % parts.size(), b = rng() % (parts.size() - 1);
            if (b >= a) b++;
            ASSERT_EQ(HMMTotalsMerge(parts[a]->t, parts[b]->t), HMM_OK);
            delete parts[b];
            parts.erase(parts.begin() + b);
        }
        EXPECT_EQ(HMMTotalsCount(parts[0]->t), (long long)values.size());
        EXPECT_PRED_FORMAT2(SameBits, rounded(parts[0]->t), want);
        delete parts[0];
    }
}

// The total of one record is the record; of records whose entries differ,
// each entry its own sum.
TEST(Totals, EachEntryIsItsOwnTotal) {
    const int N = 3, M = 2;
    Record a(N, M), b(N, M), got(N, M);
    for (size_t k = 0; k < a.size(); k++) {
        a.c.block[k] = k == 2 ? -0.0 : k == 4 ? NAN : 0.1 * (double)k - 0.5;
        b.c.block[k] = 1e-3 * (double)(k * k) + 1e10 * (k % 3 == 0);
    }
    a.c.logprob = -123.25;
    b.c.logprob = -1e-9;
    a.c.nseq = 1;
    b.c.nseq = 2;
    Totals t(N, M);
    ASSERT_EQ(HMMTotalsAdd(t.t, &a.c), HMM_OK);
    ASSERT_EQ(HMMTotalsRound(t.t, &got.c), HMM_OK);
    EXPECT_EQ(got.c.nseq, 1);
    EXPECT_PRED_FORMAT2(SameBits, got.c.logprob, a.c.logprob);
    for (size_t k = 0; k < a.size(); k++) EXPECT_PRED_FORMAT2(SameBits, got.c.block[k], a.c.block[k]) << k;

    ASSERT_EQ(HMMTotalsAdd(t.t, &b.c), HMM_OK);
    ASSERT_EQ(HMMTotalsRound(t.t, &got.c), HMM_OK);
    EXPECT_EQ(got.c.nseq, 3);
    EXPECT_PRED_FORMAT2(SameBits, got.c.logprob, exact_sum({a.c.logprob, b.c.logprob}));
    for (size_t k = 0; k < a.size(); k++) {
        double want = k == 4 ? a.c.block[k] : exact_sum({a.c.block[k], b.c.block[k]});
        EXPECT_PRED_FORMAT2(SameBits, got.c.block[k], want) << k;
    }

    HMMTotalsClear(t.t);
    EXPECT_EQ(HMMTotalsCount(t.t), 0);
    Record empty(N, M);  // nseq 0: adds nothing
    ASSERT_EQ(HMMTotalsAdd(t.t, &empty.c), HMM_OK);
    ASSERT_EQ(HMMTotalsRound(t.t, &got.c), HMM_OK);
    EXPECT_EQ(got.c.nseq, 0);
    for (size_t k = 0; k < a.size(); k++) EXPECT_PRED_FORMAT2(SameBits, got.c.block[k], 0.0) << k;
}

TEST(Totals, RefusesRecordsAndTotalsOfOtherSizes) {
    Totals t(2, 3), other(3, 2);
    Record wide(3, 3);
    HMMTotals *none = nullptr;
    EXPECT_EQ(HMMTotalsAlloc(&none, 0, 2), HMM_ERR_ARG);
    EXPECT_EQ(none, nullptr);
    HMMTotalsFree(nullptr);
    EXPECT_EQ(HMMTotalsAdd(t.t, &wide.c), HMM_ERR_ARG);
    EXPECT_EQ(HMMTotalsRound(t.t, &wide.c), HMM_ERR_ARG);
    EXPECT_EQ(HMMTotalsMerge(t.t, other.t), HMM_ERR_ARG);
    EXPECT_EQ(HMMTotalsAdd(nullptr, &wide.c), HMM_ERR_ARG);
}

std::vector<unsigned char> packed(const HMMTotals *t) {
    std::vector<unsigned char> buf(HMMTotalsPackedSize(t));
    EXPECT_EQ(HMMTotalsPack(t, buf.data(), buf.size()), HMM_OK);
    return buf;
}

// Packed totals unpacked elsewhere give the same totals and merge as the
// originals would; the form is the same bytes on every machine.
TEST(Totals, PackedFormCarriesTheTotalsWhole) {
    std::mt19937_64 rng(17);
    Totals a(1, 1), b(1, 1), copy(1, 1), direct(1, 1);
    std::vector<double> first = drawn_values(rng, 80, -1074, 1020);
    first.push_back(-INFINITY);
    std::vector<double> second = drawn_values(rng, 50, -30, 30);
    add_values(a.t, first);
    add_values(b.t, second);
    add_values(direct.t, first);
    add_values(direct.t, second);

    std::vector<unsigned char> buf = packed(a.t);
    ASSERT_EQ(HMMTotalsUnpack(copy.t, buf.data(), buf.size()), HMM_OK);
    EXPECT_EQ(packed(copy.t), buf);
    EXPECT_EQ(HMMTotalsCount(copy.t), 81);
    EXPECT_PRED_FORMAT2(SameBits, rounded(copy.t), rounded(a.t));
    ASSERT_EQ(HMMTotalsMerge(copy.t, b.t), HMM_OK);
    EXPECT_EQ(packed(copy.t), packed(direct.t));

    for (const std::vector<double> &v : {std::vector<double>{NAN, 1.0}, {-3.0, 1e-310}, {-0.0}}) {
        Totals from(1, 1), to(1, 1);
        add_values(from.t, v);
        std::vector<unsigned char> bytes = packed(from.t);
        ASSERT_EQ(HMMTotalsUnpack(to.t, bytes.data(), bytes.size()), HMM_OK);
        EXPECT_PRED_FORMAT2(SameBits, rounded(to.t), rounded(from.t));
    }

    // 1.0 in every entry: the header, then per entry its state (a term, not
    // -0.0), limb 16 and one limb holding 2^(1074 - 1024) at bit 50.
    Totals one(1, 1);
    add_values(one.t, {1.0});
    std::vector<unsigned char> want = {'H', 'M', 'M', 'T', 1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 6; k++) {
        const unsigned char entry[] = {3, 16, 1, 0, 0, 0, 0, 0, 0, 4, 0};
        want.insert(want.end(), entry, entry + sizeof entry);
    }
    EXPECT_EQ(packed(one.t), want);
}

TEST(Totals, MalformedPackedFormsAreRefusedLeavingTheTotals) {
    Totals t(1, 1), into(1, 1), wider(2, 1);
    add_values(t.t, {1.5, -2.25e-300});
    add_values(into.t, {7.0});
    const std::vector<unsigned char> good = packed(t.t);
    std::vector<unsigned char> small(good.size() - 1);
    EXPECT_EQ(HMMTotalsPack(t.t, small.data(), small.size()), HMM_ERR_ARG);

    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        int status;
    } cases[] = {
        {"cut short", std::vector<unsigned char>(good.begin(), good.end() - 1), HMM_ERR_FORMAT},
        {"a byte too many", [&] { auto v = good; v.push_back(0); return v; }(), HMM_ERR_FORMAT},
        {"another magic", [&] { auto v = good; v[0] = 'X'; return v; }(), HMM_ERR_FORMAT},
        {"another version", [&] { auto v = good; v[4] = 2; return v; }(), HMM_ERR_FORMAT},
        {"another N", [&] { auto v = good; v[5] = 2; return v; }(), HMM_ERR_ARG},
        {"an unknown state", [&] { auto v = good; v[21] |= 64; return v; }(), HMM_ERR_FORMAT},
        {"limbs beyond the accumulator", [&] { auto v = good; v[22] = 40; return v; }(), HMM_ERR_FORMAT},
        {"header only", std::vector<unsigned char>(good.begin(), good.begin() + 21), HMM_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HMMTotalsUnpack(into.t, c.bytes.data(), c.bytes.size()), c.status) << c.what;
        EXPECT_PRED_FORMAT2(SameBits, rounded(into.t), 7.0) << c.what;
    }
    EXPECT_EQ(HMMTotalsUnpack(wider.t, good.data(), good.size()), HMM_ERR_ARG);
}

}  // namespace
