// The random source: seeding, draws from the C library generator, and the
// default seed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "hmm.h"
#include "testutil.h"

namespace {

// Seeding restarts the process-wide generator, so each call discards the stream left by earlier
// draws.
std::vector<double> draws_after_seed(int seed, int count) {
    hmmsetseed(seed);
    std::vector<double> d;
    for (int k = 0; k < count; k++) d.push_back(hmmgetrand());
    return d;
}

// What the generator itself gives after srand with the unsigned seed.
std::vector<double> generator_draws(unsigned seed, int count) {
    srand(seed);
    std::vector<double> d;
    // Results are compared with EXPECT_EQ, so this division must round exactly as hmmgetrand's
    // does.
    for (int k = 0; k < count; k++) d.push_back(rand() / 2147483647.0);
    return d;
}

TEST(RandomSource, ASeedFixesTheDrawsAsTheGeneratorGivesThem) {
    struct Case {
        int seed;
        unsigned as_unsigned;
    };
    // Negative seeds convert modulo 2^32: -1 becomes 4294967295 and INT_MIN becomes 2147483648.
    for (Case c : {Case{0, 0u}, Case{1, 1u}, Case{12345, 12345u}, Case{INT_MAX, 2147483647u},
                   Case{-1, 4294967295u}, Case{INT_MIN, 2147483648u}}) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        std::vector<double> first = draws_after_seed(c.seed, 200);
        // Seven extra draws move the generator on, so the match below shows that seeding resets
        // its position.
        for (int k = 0; k < 7; k++) hmmgetrand();
        EXPECT_EQ(draws_after_seed(c.seed, 200), first);
        EXPECT_EQ(generator_draws(c.as_unsigned, 200), first);
    }
    EXPECT_NE(draws_after_seed(1, 10), draws_after_seed(2, 10));
}

TEST(RandomSource, DrawsLieInTheClosedUnitInterval) {
    // The fixed divisor maps the generator's whole range onto [0, 1].
    ASSERT_EQ(RAND_MAX, 2147483647);
    hmmsetseed(2024);
    for (int k = 0; k < 200000; k++) {
        double x = hmmgetrand();
        // Both ends are allowed: rand() may return 0, giving 0.0, or RAND_MAX, giving exactly 1.0.
        ASSERT_GE(x, 0.0);
        ASSERT_LE(x, 1.0);
    }
}

TEST(RandomSource, TheDefaultSeedIsTheProcessIdAndDoesNotSeed) {
    EXPECT_EQ(hmmgetseed(), (int)getpid());
    pid_t parent = getpid();
    auto o = testutil::run_in_child([parent] {
        // The parent has already asked for its seed, so a value cached across the fork would fail
        // here with status 2.
        if (hmmgetseed() != (int)getpid() || hmmgetseed() == (int)parent) _exit(2);
    });
    EXPECT_EQ(o.status, 0);

    hmmsetseed(77);
    double first = hmmgetrand();
    hmmsetseed(77);
    // If this call reseeded or drew, the next draw would no longer be the first one after seed 77.
    hmmgetseed();
    EXPECT_EQ(hmmgetrand(), first);
}

}  // namespace
