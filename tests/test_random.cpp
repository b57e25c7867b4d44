// Generators of one's own: the numbers of the process-wide generator seeded
// alike, the models and sequences of InitHMM and GenSequenceArray, and no
// effect on the process-wide generator or between generators.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"

namespace {

using namespace fixtures;

// Takes the generator by pointer, so the caller's state advances and a second call carries on
// where the first stopped.
std::vector<double> own_draws(HMMRandom *r, int count) {
    std::vector<double> d;
    for (int k = 0; k < count; k++) d.push_back(HMMRandomUniform(r));
    return d;
}

// Reads hidden global state: the result depends on the last hmmsetseed and on every draw made
// since, so the order of calls in a test matters.
std::vector<double> process_draws(int count) {
    std::vector<double> d;
    for (int k = 0; k < count; k++) d.push_back(hmmgetrand());
    return d;
}

// Draws from the two interleaved: each continues its own sequence.
TEST(HMMRandom, TheProcessGeneratorsNumbersSeededAlike) {
    // Zero, negative and extreme seeds are included because the seed is an int here but is
    // converted to unsigned for srand below.
    for (int seed : {0, 1, 2, 12345, INT_MAX, -1, INT_MIN}) {
        SCOPED_TRACE(seed);
        HMMRandom r;
        HMMRandomSeed(&r, seed);
        hmmsetseed(seed);
        std::vector<double> mine, theirs;
        // Fifty rounds of seven give 350 numbers a side. If the generators shared state, taking
        // turns would make each skip the other's numbers.
        for (int k = 0; k < 50; k++) {
            std::vector<double> a = own_draws(&r, 7), b = process_draws(7);
            mine.insert(mine.end(), a.begin(), a.end());
            theirs.insert(theirs.end(), b.begin(), b.end());
        }
        for (size_t k = 0; k < mine.size(); k++) ASSERT_PRED_FORMAT2(SameBits, mine[k], theirs[k]) << k;
        srand((unsigned)seed);
        for (int k = 0; k < 5; k++) rand();
        // r is already 350 draws along, so it is seeded again to line up with the fresh srand.
        // Both then discard five numbers and the sixth is compared.
        HMMRandomSeed(&r, seed);
        for (int k = 0; k < 5; k++) HMMRandomUniform(&r);
        EXPECT_EQ(HMMRandomUniform(&r), rand() / 2147483647.0);
    }
}

// A copy continues from where its original stood, and the two draw apart.
TEST(HMMRandom, ACopyContinuesIndependently) {
    HMMRandom a;
    HMMRandomSeed(&a, 99);
    own_draws(&a, 40);
    // Copied after 40 draws, so both a and b should next yield draws 41 to 140.
    HMMRandom b = a;
    std::vector<double> from_copy = own_draws(&b, 100);
    std::vector<double> from_original = own_draws(&a, 100);
    EXPECT_EQ(from_copy, from_original);
    HMMRandom c;
    memcpy(&c, &b, sizeof c);
    std::vector<double> more = own_draws(&c, 10);
    // c drew first, from the state b had after draw 140. b still gives draws 141 to 150 only if
    // the copy shares nothing with it.
    EXPECT_EQ(more, own_draws(&b, 10));
}

TEST(HMMRandom, ModelAndSequenceOfTheSeedWithoutTheProcessGenerator) {
    struct Size {
        int N, M;
    };
    for (Size z : {Size{1, 1}, Size{2, 3}, Size{5, 2}, Size{17, 40}}) {
        SCOPED_TRACE(::testing::Message() << "N " << z.N << ", M " << z.M);
        // Built before the seeding with 5, so that any process-wide draws made here cannot disturb
        // the comparison below.
        Model want(z.N, z.M, 321);
        hmmsetseed(5);
        std::vector<double> untouched = process_draws(3);
        // Rewinds to the start of the three recorded draws. Had HMMRandomModel taken even one
        // number, the later check would see draws 2 to 4 instead of 1 to 3.
        hmmsetseed(5);
        HMMRandom r;
        HMMRandomSeed(&r, 321);
        HMM got{};
        ASSERT_EQ(HMMRandomModel(&r, z.N, z.M, &got), HMM_OK);
        ExpectSameModel(got, want.h);
        EXPECT_EQ(process_draws(3), untouched);

        const int T = 300;
        int *O = ivector(1, T), *q = ivector(1, T), *O2 = ivector(1, T), *q2 = ivector(1, T);
        GenSequenceArray(&want.h, 77, T, O, q);
        // Building the model used up numbers from r, so it is seeded again to match the 77 given
        // to GenSequenceArray.
        HMMRandomSeed(&r, 77);
        ASSERT_EQ(HMMSampleSequence(&got, &r, T, O2, q2), HMM_OK);
        // The arrays run from 1 to T, so the half-open range is O + 1 to O + T + 1 and element 0
        // is never read.
        EXPECT_EQ(std::vector<int>(O + 1, O + T + 1), std::vector<int>(O2 + 1, O2 + T + 1));
        EXPECT_EQ(std::vector<int>(q + 1, q + T + 1), std::vector<int>(q2 + 1, q2 + T + 1));
        free_ivector(O, 1, T);
        free_ivector(q, 1, T);
        free_ivector(O2, 1, T);
        free_ivector(q2, 1, T);
        FreeHMM(&got);
    }
}

// Threads with a generator each draw what one thread draws alone.
TEST(HMMRandom, ThreadsNeedNoLock) {
    const int kThreads = 4, kDraws = 20000;
    // Sized before any thread starts: each thread assigns only its own element, and the outer
    // vector never reallocates under them.
    std::vector<std::vector<double>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; k++)
        threads.emplace_back([&drawn, k] {
            HMMRandom r;
            HMMRandomSeed(&r, 1000 + k);
            drawn[k] = own_draws(&r, kDraws);
        });
    // Joining first makes the threads' writes visible here before drawn is read.
    for (std::thread &t : threads) t.join();
    for (int k = 0; k < kThreads; k++) {
        HMMRandom r;
        HMMRandomSeed(&r, 1000 + k);
        EXPECT_EQ(drawn[k], own_draws(&r, kDraws)) << k;
    }
}

TEST(HMMRandom, RefusesBadArguments) {
    HMMRandom r;
    HMMRandomSeed(&r, 1);
    HMM h{};
    Model m(2, 2, 1);
    // Three elements hold a sequence of length 2 indexed from 1.
    int O[3], q[3];
    EXPECT_EQ(HMMRandomModel(nullptr, 2, 2, &h), HMM_ERR_ARG);
    EXPECT_EQ(HMMRandomModel(&r, 0, 2, &h), HMM_ERR_ARG);
    EXPECT_EQ(HMMRandomModel(&r, 2, 0, &h), HMM_ERR_ARG);
    EXPECT_EQ(HMMRandomModel(&r, 2, 2, nullptr), HMM_ERR_ARG);
    // h began zeroed, so a null A shows that the refused calls left no matrix behind in it.
    EXPECT_EQ(h.A, nullptr);
    EXPECT_EQ(HMMSampleSequence(&m.h, &r, 0, O, q), HMM_ERR_ARG);
    EXPECT_EQ(HMMSampleSequence(&m.h, nullptr, 2, O, q), HMM_ERR_ARG);
    EXPECT_EQ(HMMSampleSequence(nullptr, &r, 2, O, q), HMM_ERR_ARG);
}

TEST(HMMVersion, TheHeadersVersionIsTheLibrarys) {
    EXPECT_STREQ(HMMVersion(), HMMPOST_VERSION);
    // Parts 1, 2 and 3 would have to spell "1.2.3", which keeps the numeric macros and the string
    // in step.
    EXPECT_EQ(std::to_string(HMMPOST_VERSION_MAJOR) + "." + std::to_string(HMMPOST_VERSION_MINOR) +
                  "." + std::to_string(HMMPOST_VERSION_PATCH),
              HMMPOST_VERSION);
}

}  // namespace
