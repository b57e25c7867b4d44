// The exact model writer: the model file layout with 17 significant digits,
// read back to the same doubles by both model readers, and write failures
// reported.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

#include <random>
#include <string>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"

namespace {

using namespace fixtures;

// Gives the exact text the writer produced. The writer leaves the stream at its end, so it is
// rewound before rest_of reads it. The check is an EXPECT because gtest's ASSERT macros need a
// void function; text is therefore returned even after a failed write.
std::string written(const HMM *phmm) {
    FILE *fp = tmpfile();
    EXPECT_EQ(HMMWriteExact(fp, phmm), HMM_OK);
    rewind(fp);
    std::string text = rest_of(fp);
    fclose(fp);
    return text;
}

// Both readers, the lenient and the checked one, give back every bit.
void ExpectReadsBack(const HMM &m) {
    std::string text = written(&m);
    FILE *fp = stream_of(text);
    HMM lenient{};
    ReadHMM(fp, &lenient);
    fclose(fp);
    ExpectSameModel(lenient, m);
    FreeHMM(&lenient);

    // A second stream over the same text, so the checked reader starts at the first byte whatever
    // the lenient one consumed.
    fp = stream_of(text);
    HMM checked{};
    char fault[160] = "";
    EXPECT_EQ(ReadHMMChecked(fp, &checked, fault, sizeof fault), 1) << fault;
    fclose(fp);
    ExpectSameModel(checked, m);
    FreeHMM(&checked);
}

TEST(HMMWriteExact, LayoutOfTheModelFileWithSeventeenDigits) {
    // Values exact in few digits print short (0.25, 1), while 0.1 needs all seventeen. The literal
    // 4.9e-324 rounds to the smallest subnormal, hence its longer printed form.
    Model m(2, 3, {0.25, 0.75}, {{0.1, 0.9}, {1.0, 0.0}},
            {{1e-300, 0.5, 0.3}, {4.9e-324, -0.0, 2.0 / 3}});
    EXPECT_EQ(written(&m.h),
              "M= 3\n"
              "N= 2\n"
              "A:\n"
              "0.10000000000000001 0.90000000000000002 \n"
              "1 0 \n"
              "B:\n"
              "1e-300 0.5 0.29999999999999999 \n"
              "4.9406564584124654e-324 -0 0.66666666666666663 \n"
              "pi:\n"
              "0.25 0.75 \n"
              "\n");
}

// Random models, and models of awkward values: subnormals, the extremes,
// signed zeros, and doubles of random bit patterns.
TEST(HMMWriteExact, ReadsBackToTheSameDoubles) {
    for (int seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        Model m(seed * 3, seed + 1, seed);
        ExpectReadsBack(m.h);
    }
    const double awkward[] = {0.0,         -0.0,
                              1.0,         0.1,
                              1e-300,      DBL_MIN,
                              DBL_MAX,     4.9e-324,
                              DBL_MIN / 3, 1.0 - DBL_EPSILON / 2,
                              -1.5,        1e300,
                              0.001,       0.999 * 0.25 + 0.001};
    // The model has 4 + 16 + 20 = 40 cells. State 1 takes ten of the fourteen awkward values and
    // state 2 the last four, so random patterns begin at A[2][4].
    Model m(4, 5, 1);
    std::mt19937_64 rng(7);
    int next = 0;
    auto value = [&]() {
        if (next < (int)(sizeof awkward / sizeof awkward[0])) return awkward[next++];
        double x;
        // Patterns with every exponent bit set are infinities or NaNs, about one in 2048, and are
        // drawn again.
        do x = kernel::bits_to_double(rng());
        while (!isfinite(x));
        return x;
    };
    for (int i = 1; i <= 4; i++) {
        m.h.pi[i] = value();
        for (int j = 1; j <= 4; j++) m.h.A[i][j] = value();
        for (int k = 1; k <= 5; k++) m.h.B[i][k] = value();
    }
    ExpectReadsBack(m.h);
}

TEST(HMMWriteExact, ReportsFailedWrites) {
    Model m(2, 2, 1);
    // A model this small can sit in the stdio buffer, so the error may surface only on a flush;
    // the writer has to notice it before returning. Systems without this device skip the check.
    FILE *full = fopen("/dev/full", "w");
    if (full != nullptr) {
        EXPECT_EQ(HMMWriteExact(full, &m.h), HMM_ERR_IO) << "a full device";
        fclose(full);
    }
    FILE *ro = fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(HMMWriteExact(ro, &m.h), HMM_ERR_IO) << "a stream open for reading";
    fclose(ro);
    EXPECT_EQ(HMMWriteExact(nullptr, &m.h), HMM_ERR_ARG);
    EXPECT_EQ(HMMWriteExact(stdout, nullptr), HMM_ERR_ARG);
}

}  // namespace
