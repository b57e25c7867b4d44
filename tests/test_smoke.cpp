/*
 * Runs evalpost with -I on the example model and sequence, checking only that it exits with 0.
 */
#include <gtest/gtest.h>

#include "testutil.h"

TEST(Programs, EvalpostRunsOnTheExample) {
    auto o = testutil::run_program({testutil::evalpost(), "-I",
                                    testutil::examples_dir() + "/model.hmm",
                                    testutil::examples_dir() + "/sample.seq"});
    EXPECT_EQ(o.status, 0);
}
