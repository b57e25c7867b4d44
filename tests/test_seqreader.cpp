// The sequence reader stops reading once no later symbol can be read, and
// only then: a sign that stops a read leaves the next one possible, and an
// overflowing numeral is consumed and reading goes on.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "nrutil.h"

namespace {

using fixtures::rest_of;
using fixtures::stream_of;

TEST(SequenceReader, SignsAndOverflowDoNotEndTheReading) {
    struct Case {
        const char *text;
        std::vector<int> O;
        const char *rest;
    };
    const Case cases[] = {
        // A sign with no digit after it fails, but what follows it may be read.
        {"T= 4\n1 +-5 2", {1, 0, -5, 2}, ""},
        {"T= 3\n1 - 2", {1, 0, 2}, ""},
        {"T= 3\n+\n4 5", {0, 4, 5}, ""},
        {"T= 3\n++7 8", {0, 7, 8}, ""},
        {"T= 3\n1 +", {1, 0, 0}, ""},
        {"T= 3\n1 -x 2", {1, 0, 0}, "x 2"},
        // Overflowing numerals are consumed up to the character after them.
        {"T= 4\n-2147483649 4294967296 00000000000000000002147483647 -0", {0, 0, INT_MAX, 0}, ""},
        {"T= 3\n99999999999999999999x 3", {0, 0, 0}, "x 3"},
        {"T= 3\n1 99999999999999999999 3 4", {1, 0, 3}, " 4"},
        // A white-space stopper is skipped by the next read.
        {"T= 2\n\v\f\r1\r\n 2\t", {1, 2}, "\t"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        FILE *fp = stream_of(c.text);
        int T = 0, *O = nullptr;
        ReadSequence(fp, &T, &O);
        ASSERT_EQ(T, (int)c.O.size());
        EXPECT_EQ(std::vector<int>(O + 1, O + 1 + T), c.O);
        EXPECT_EQ(rest_of(fp), c.rest);
        fclose(fp);
        free_ivector(O, 1, T);
    }
}

// The largest header with a short body ends as soon as the body does; the
// entries that were never read keep their zero fill, and the character that
// stopped the reading is still in the stream.  (Reading for each of the
// 2^31 - 1 entries one by one would take minutes.)
TEST(SequenceReader, AShortBodyUnderTheLargestHeaderEndsTheReading) {
    for (const char *text : {"T= 2147483647\n3 1 2", "T= 2147483647\n3 1 2 end"}) {
        SCOPED_TRACE(text);
        FILE *fp = stream_of(text);
        int T = 0, *O = nullptr;
        ReadSequence(fp, &T, &O);
        ASSERT_EQ(T, INT_MAX);
        EXPECT_EQ(O[1], 3);
        EXPECT_EQ(O[3], 2);
        EXPECT_EQ(O[4], 0);
        EXPECT_EQ(O[INT_MAX], 0);
        EXPECT_EQ(rest_of(fp), std::string(text).find("end") == std::string::npos ? "" : "end");
        fclose(fp);
        free_ivector(O, 1, T);
    }
}

}  // namespace
