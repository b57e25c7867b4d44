// The plot script of the examples: a posterior table with up to two state
// paths in any form hmmpost writes, and the one-line refusals of paths that
// do not match the table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testutil.h"

using testutil::Outcome;
using testutil::TempDir;

namespace {

class Plot : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all; command -v exits with 0 where
        // gnuplot is on the path.
        if (system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";
    }
    Outcome plot(const std::vector<std::string> &args) {
        // The script is handed to sh as an argument, so it runs without needing execute permission
        // of its own.
        std::vector<std::string> argv = {"/bin/sh", testutil::examples_dir() + "/plot_posteriors.sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testutil::run_program(argv);
    }
    // Members are initialised in order of declaration, so dir has to come before table and png,
    // which use it.
    TempDir dir;
    // Three positions of two states.
    std::string table = dir.write("table.txt", "    1   0.90000000   0.10000000\n"
                                               "    2   0.20000000   0.80000000\n"
                                               "    3   0.30000000   0.70000000\n");
    std::string png = dir.path() + "/out.png";
};

TEST_F(Plot, TwoPathsInAnyFormAreDrawn) {
    std::string truth = dir.write("truth.states", "T= 3\n1 2 2 \n");
    // The lines of this form give first position, last position and state: position 1 in state 1,
    // then positions 2 to 3 in state 2, the same path as truth.
    std::string decoded = dir.write("decoded.path", "    1     1 1\n    2     3 2\n");
    Outcome o = plot({"-p", truth, "-p", decoded, table, png, "two bands"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    struct stat st;
    ASSERT_EQ(stat(png.c_str(), &st), 0);
    // The script could exit with 0 and still leave an empty image, so the size is checked too.
    EXPECT_GT(st.st_size, 1000);
    Outcome three = plot({"-p", truth, "-p", decoded, "-p", truth, table, png});
    EXPECT_EQ(three.status, 1);
    EXPECT_NE(three.err.find("at most two paths"), std::string::npos) << three.err;
}

TEST_F(Plot, APathThatDoesNotMatchIsRefusedInOneLineWithoutItsContent) {
    // The table has three positions and two states, so a path is refused, among other reasons, for
    // a state outside 1..2 or for ending before or running past position 3.
    struct Case {
        const char *path;
        const char *message;
    } cases[] = {
        {"1 1\n2 secret\n3 1\n", "line 2: the state is not one of the table's states 1..2"},
        {"1 1\n2 secret 2\n", "line 2 is not a line of a state path"},
        {"1 secret words here\n", "line 1 is not a line of a state path"},
        {"1 1\n3 2\n", "line 2 gives position 3 where the table has position 2"},
        {"1 1\n2 1\n", "the path ends before position 3 of the table"},
        {"1 1\n2 1\n3 1\n4 1\n", "the path goes on past position 3, the last of the table"},
        {"1 1\n2 1\n3 1\n\n1 2\n", "holds more than one path"},
        {"T= 3\n1 2 3\n", "the state is not one of the table's states 1..2"},
        {"T= 2\n1 2 1\n", "holds more states than its header's length 2"},
        {"T= 2\n1 2\n", "the path ends before position 3 of the table"},
        {"T= 4\n1 2 2\n", "its header gives 4 positions, the table 3"},
        {"T= 3\n1 2 2\nT= 1\n1\n", "holds more than one path (a second \"T=\" header)"},
    };
    for (const Case &c : cases) {
        std::string path = dir.write("bad.path", c.path);
        Outcome o = plot({"-p", path, table, png});
        EXPECT_EQ(o.status, 1) << c.path;
        EXPECT_NE(o.err.find("bad.path: "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.path << o.err;
        // The word stands in three of the bad files; finding it in the message would mean that
        // file content is echoed.
        EXPECT_EQ(o.err.find("secret"), std::string::npos) << o.err;
        // Counting newlines rather than splitting the text also demands that the line is
        // terminated.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
}

}  // namespace
