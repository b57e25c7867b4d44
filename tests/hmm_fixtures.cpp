#include "hmm_fixtures.h"

#include <string.h>

namespace fixtures {

uint64_t bits(double x) {
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

::testing::AssertionResult SameBits(const char *ea, const char *eb, double a, double b) {
    if (bits(a) == bits(b)) return ::testing::AssertionSuccess();
    char text[160];
    snprintf(text, sizeof text, "%s = %.17g and %s = %.17g differ in their bits", ea, a, eb, b);
    return ::testing::AssertionFailure() << text;
}

void ExpectSameRows(double **got, double **want, int rows, int cols, const char *what) {
    for (int t = 1; t <= rows; t++)
        for (int i = 1; i <= cols; i++)
            EXPECT_PRED_FORMAT2(SameBits, got[t][i], want[t][i]) << what << "[" << t << "][" << i << "]";
}

void ExpectRows(double **got, const Rows &want, const char *what) {
    for (size_t t = 0; t < want.size(); t++)
        for (size_t i = 0; i < want[t].size(); i++)
            EXPECT_EQ(got[t + 1][i + 1], want[t][i]) << what << "[" << t + 1 << "][" << i + 1 << "]";
}

FILE *stream_of(const std::string &text) {
    FILE *fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    rewind(fp);
    return fp;
}

std::string rest_of(FILE *fp) {
    std::string text;
    for (int c; (c = getc(fp)) != EOF;) text += (char)c;
    return text;
}

namespace kernel {

double bits_to_double(uint64_t bits) {
    double x;
    memcpy(&x, &bits, sizeof x);
    return x;
}

double draw_entry(std::mt19937_64 &rng, Kind kind, double positive_low) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double p = u(rng), x = u(rng);
    switch (kind) {
    case kPositive: return x + positive_low;
    case kZeros: return p < 0.3 ? 0.0 : p < 0.4 ? -0.0 : x;
    case kNegative: return 2.0 * x - 1.0;
    case kInfinite:
        if (p < 0.02) return bits_to_double(0xfff8000000000000ull);
        if (p < 0.04) return x < 0.5 ? INFINITY : -INFINITY;
        return x;
    case kNan: return p < 0.02 ? bits_to_double(0x7ff8000000000000ull) : x;
    }
    return x;
}

}  // namespace kernel

}  // namespace fixtures
