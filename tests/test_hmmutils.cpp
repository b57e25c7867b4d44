// The model record: reading (lenient and checked), writing, copying,
// releasing, and the random model.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "testutil.h"

namespace {

using fixtures::rest_of;
using fixtures::stream_of;

// Runs a writer against a temporary stream and returns what it wrote. The rewind is needed both to
// move back to the start and to switch the stream from writing to reading; closing it also removes
// the file.
std::string written(const std::function<void(FILE *)> &write) {
    FILE *fp = tmpfile();
    write(fp);
    rewind(fp);
    std::string text = rest_of(fp);
    fclose(fp);
    return text;
}

// A model as flat row-major lists, for comparisons.
struct Flat {
    // A holds N*N values, B holds N*M and pi holds N. Row i, column j of A, counted from one, sits
    // at index (i-1)*N + (j-1).
    int N, M;
    std::vector<double> A, B, pi;
};

// The record's arrays are indexed from one, hence the loop bounds. The values are copied out, so
// the result stays usable after the model is released.
Flat flatten(const HMM &h) {
    Flat f{h.N, h.M, {}, {}, {}};
    for (int i = 1; i <= h.N; i++)
        for (int j = 1; j <= h.N; j++) f.A.push_back(h.A[i][j]);
    for (int j = 1; j <= h.N; j++)
        for (int k = 1; k <= h.M; k++) f.B.push_back(h.B[j][k]);
    for (int i = 1; i <= h.N; i++) f.pi.push_back(h.pi[i]);
    return f;
}

// Compares exactly, without a tolerance, though -0 and 0 count as equal. The sizes are asserted
// first because a mismatch makes the lists meaningless; a failed assertion leaves only this
// helper, and the calling test goes on.
void expect_model(const HMM &h, const Flat &want) {
    ASSERT_EQ(h.N, want.N);
    ASSERT_EQ(h.M, want.M);
    Flat got = flatten(h);
    EXPECT_EQ(got.A, want.A);
    EXPECT_EQ(got.B, want.B);
    EXPECT_EQ(got.pi, want.pi);
}

// The record starts zeroed, so a size that cannot be read stays 0. Returning it copies the array
// pointers, not the arrays, so the caller must release the result exactly once with FreeHMM.
HMM read_model(const std::string &text) {
    HMM h{};
    FILE *fp = stream_of(text);
    ReadHMM(fp, &h);
    fclose(fp);
    return h;
}

// N comes first here, while the texts give M first. 0.001 and 0.999 have no exact binary form, so
// matching them requires the reader to round decimal text to the same double as the literal; the
// other values are exact.
const Flat two_by_three{2, 3, {0.25, 0.75, 0.5, 0.5}, {0.125, 0.375, 0.5, 0.001, 0.999, 0.0}, {0.0625, 0.9375}};

// The same model in layouts and number forms that the reader must all take.
const char *const two_by_three_texts[] = {
    "M= 3\nN= 2\nA:\n0.25 0.75 \n0.5 0.5 \nB:\n0.125 0.375 0.5 \n0.001 0.999 0 \npi:\n0.0625 0.9375 \n\n",
    "M= 3 N= 2 A: 0.25 0.75 0.5 0.5 B: 0.125 0.375 0.5 0.001 0.999 0 pi: 0.0625 0.9375",
    "M=3\nN=\t2\nA:\t.25\t7.5e-1\n\n.5 5E-1\r\nB:\n1.25e-1 .375\n+0.5 1e-3\n0.999 -0\npi:\n625e-4\n0.9375",
    "M=3\nN=2\nA:.25 .75 .5 .5 B:.125 .375 .5 .001 .999 0.0 pi:.0625 .9375",
    "M=\n\n   3\n\n\nN=    \n2\nA:\n0.25\n0.75\n0.5\n0.5\nB:\n0.125\n0.375\n0.5\n0.001\n\n0.999\n0\npi:\n0.0625\n0.9375\n",
    "M= 3\nN= 2\nA:\n0.25 0.75 0.5 0.5 \nB:\n0.125 0.375 0.5 0.001 0.999 0 \npi:\n0.0625 0.9375 \nand then some text\n",
    // A label that does not match is passed over: labels left out, written
    // without their colon, or cut short.
    "M= 3\nN= 2\n0.25 0.75\n0.5 0.5\n0.125 0.375 0.5\n0.001 0.999 0\n0.0625 0.9375\n",
    "M= 3\nN= 2\nA\n0.25 0.75\n0.5 0.5\nB\n0.125 0.375 0.5\n0.001 0.999 0\npi\n0.0625 0.9375\n",
    "M=3 N=2 A 0.25 0.75 0.5 0.5 B: 0.125 0.375 0.5 0.001 0.999 0 p 0.0625 0.9375",
};

TEST(ReadHMM, TakesAnyWhiteSpaceLayoutAndNumberForm) {
    for (const char *text : two_by_three_texts) {
        SCOPED_TRACE(text);
        HMM h = read_model(text);
        expect_model(h, two_by_three);
        FreeHMM(&h);
    }
    HMM one = read_model("M= 1\nN= 1\nA:\n1\nB:\n1\npi:\n1\n");
    expect_model(one, Flat{1, 1, {1.0}, {1.0}, {1.0}});
    FreeHMM(&one);
}

TEST(ReadHMM, ReadsNothingAfterTheLastValueOfPi) {
    FILE *fp = stream_of("M= 1\nN= 1\nA:\n1\nB:\n1\npi:\n0.5 0.75 trailing\n");
    HMM h{};
    ReadHMM(fp, &h);
    EXPECT_EQ(h.pi[1], 0.5);
    // The blank before 0.75 must still be in the stream: with N= 1 the read ends right behind the
    // 0.5 and does not skip the white space that follows.
    EXPECT_EQ(rest_of(fp), " 0.75 trailing\n");
    fclose(fp);
    FreeHMM(&h);
}

TEST(ReadHMM, AnEarlyEndLeavesTheRestZeroWithoutAMessage) {
    // The text stops after B[2][1], so all of A and four values of B are read, and the last two of
    // B and both of pi must be zero.
    const std::string text = "M= 3\nN= 2\nA:\n0.25 0.75\n0.5 0.5\nB:\n0.125 0.375 0.5\n0.001";
    HMM h = read_model(text);
    expect_model(h, Flat{2, 3, {0.25, 0.75, 0.5, 0.5}, {0.125, 0.375, 0.5, 0.001, 0, 0}, {0, 0}});
    FreeHMM(&h);

    // A non-number stops every later read the same way.
    HMM bad = read_model("M= 2\nN= 2\nA:\n0.25 x 0.5 0.5\nB:\n1 0\n0 1\npi:\n0.5 0.5\n");
    // Only A[1][1] is read. The x is never consumed, so each later read meets it again, and the
    // well-formed numbers of B and pi are not reached.
    expect_model(bad, Flat{2, 2, {0.25, 0, 0, 0}, {0, 0, 0, 0}, {0, 0}});
    FreeHMM(&bad);

    // A lone sign fails only its own value: the read stops after it.
    HMM sign = read_model("M= 2\nN= 2\nA:\n- 0.25 0.5 0.5\nB:\n1 0 0 1 pi: 1 0\n");
    // The conversion consumes the minus sign before it fails on the blank, so A[1][1] stays zero
    // and the next value read is 0.25. From there everything lines up again.
    expect_model(sign, Flat{2, 2, {0, 0.25, 0.5, 0.5}, {1, 0, 0, 1}, {1, 0}});
    FreeHMM(&sign);

    // Run in a child process so that the exit status and both output streams can be checked for
    // silence.
    auto o = testutil::run_in_child([&text] {
        HMM quiet = read_model(text);
        FreeHMM(&quiet);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST(ReadHMM, UnreadableSizesKeepWhatTheRecordHeld) {
    HMM h{};
    // These sizes differ from those in the text. The lower-case m fails to match and stays in the
    // stream, which makes the N= label fail as well, so M stays 2 and N stays 1. The arrays get
    // those sizes, and the 0.5 is never reached.
    h.M = 2;
    h.N = 1;
    FILE *fp = stream_of("m= 3\nN= 2\nA:\n0.5\n");
    ReadHMM(fp, &h);
    fclose(fp);
    expect_model(h, Flat{1, 2, {0}, {0, 0}, {0}});
    FreeHMM(&h);
}

struct CheckedOutcome {
    int ok;
    std::string fault;
    // May own arrays even when ok is 0, namely when the sizes were good and a value was not.
    // Whoever receives the outcome releases them.
    HMM h;
};

// ReadHMMChecked's outcome; the status form must read the same text to the
// same model, or refuse it with the same description.
CheckedOutcome read_checked(const std::string &text) {
    CheckedOutcome c{0, "", {}};
    char fault[200] = "";
    FILE *fp = stream_of(text);
    c.ok = ReadHMMChecked(fp, &c.h, fault, sizeof fault);
    fclose(fp);
    c.fault = fault;

    // The second reader gets its own record and a fresh stream over the same text, because the
    // first read has used up the other one.
    HMM h{};
    char status_fault[200] = "";
    fp = stream_of(text);
    int status = HMMReadModel(fp, &h, status_fault, sizeof status_fault);
    fclose(fp);
    EXPECT_EQ(status, c.ok ? HMM_OK : HMM_ERR_FORMAT);
    EXPECT_EQ(std::string(status_fault), c.fault);
    if (c.ok) fixtures::ExpectSameModel(h, c.h);
    // The record was zeroed, so a non-null A shows that there are arrays to release. The other
    // record, c.h, is left to the caller.
    if (h.A) FreeHMM(&h);
    return c;
}

TEST(ReadHMMChecked, AcceptsWhatReadHMMAcceptsWithTheSameValues) {
    for (const char *text : two_by_three_texts) {
        SCOPED_TRACE(text);
        CheckedOutcome c = read_checked(text);
        EXPECT_EQ(c.ok, 1) << c.fault;
        expect_model(c.h, two_by_three);
        FreeHMM(&c.h);
    }
}

TEST(ReadHMMChecked, NamesTheFirstItemItCouldNotRead) {
    const std::string sizes = "M= 3\nN= 2\n";
    const std::string a = "A:\n0.25 0.75\n0.5 0.5\n";
    const std::string b = "B:\n0.125 0.375 0.5\n0.001 0.999 0\n";
    struct Case {
        std::string text;
        std::vector<std::string> named;  // each must appear in the fault
        // True where both sizes are accepted and a later value is at fault: the record then has
        // arrays although the read was refused, and the test must free them.
        bool arrays_allocated;
    };
    // The named entry follows from the reading order. With N= 2 and no label, "0.25 0.75" fills
    // A[1][1] and A[1][2], so the end is met at A[2][1]. In "pX:" the p matches the label and is
    // consumed, so the X is what pi[1] fails on. The size 99999999999 does not fit a 32-bit int,
    // and is reported like a missing number.
    const Case cases[] = {
        {"", {"\"M="}, false},
        {"M 3\nN= 2\n" + a, {"\"M="}, false},
        {"M= three\nN= 2\n" + a, {"\"M="}, false},
        {" M= 3\nN= 2\n" + a, {"\"M="}, false},
        {"M= 3\nN=\n" + a, {"\"N="}, false},
        {"M= 3\nn= 2\n" + a, {"\"N="}, false},
        {"M= 0\nN= 2\n" + a, {"M= 0"}, false},
        {"M= 3\nN= -1\n" + a, {"N= -1"}, false},
        {"M= 3\nN= 0\n", {"N= 0"}, false},
        {"M= 99999999999\nN= 2\n" + a, {"\"M="}, false},
        {sizes + "0.25 0.75\n", {"A[2][1]", "ends"}, true},
        {sizes + "A:\n0.25 0.75\n0.5", {"A[2][2]", "ends"}, true},
        {sizes + "A:\n0.25 x\n0.5 0.5\n", {"A[1][2]", "not a number"}, true},
        {sizes + a, {"B[1][1]", "ends"}, true},
        {sizes + a + "b:\n", {"B[1][1]", "not a number"}, true},
        {sizes + a + "B:\n0.125 0.375 0.5\n0.001", {"B[2][2]", "ends"}, true},
        {sizes + a + "B:\n0.125 - 0.5\n", {"B[1][2]", "not a number"}, true},
        {sizes + a + b, {"pi[1]", "ends"}, true},
        {sizes + a + b + "Pi:\n0.5 0.5\n", {"pi[1]", "not a number"}, true},
        {sizes + a + b + "pX:\n0.5 0.5\n", {"pi[1]", "not a number"}, true},
        {sizes + a + b + "pi:\n0.0625", {"pi[2]", "ends"}, true},
        {sizes + a + b + "pi:\nhalf 0.5", {"pi[1]", "not a number"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        CheckedOutcome got = read_checked(c.text);
        EXPECT_EQ(got.ok, 0);
        for (const std::string &item : c.named) EXPECT_NE(got.fault.find(item), std::string::npos) << got.fault;
        if (c.arrays_allocated) FreeHMM(&got.h);
    }
}

// The values of a checked read are staged until the whole model is there;
// the staging must not hold a second copy of the model at its peak.  The
// sanitizer's allocator and shadow memory change what resident size means.
TEST(ReadHMMChecked, PeaksNearTheModelsOwnSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident size under the sanitizer";
#endif
    const int N = 500, M = 1500;
    // 8 * (250000 + 750000 + 500) = 8004000 bytes of values, large enough to stand out from the
    // other memory of the process.
    const double model_bytes = 8.0 * ((double)N * N + (double)N * M + N);
    testutil::TempDir dir;
    std::string path = dir.path() + "/large.hmm";
    // Written by a child, so that the reading child does not start with the
    // freed memory of a model in its heap.
    auto written = testutil::run_in_child([&path] {
        HMM h{};
        InitHMM(&h, N, M, 3);
        FILE *fp = fopen(path.c_str(), "w");
        if (!fp) _exit(2);
        PrintHMM(fp, &h);
        fclose(fp);
    });
    ASSERT_EQ(written.status, 0);
    auto o = testutil::run_in_child([&path] {
        // The first two fields of statm are the total and the resident size in pages. The resident
        // size is taken before the model file is opened, as the baseline for the growth.
        long pages = 0, resident = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (!statm || fscanf(statm, "%ld %ld", &pages, &resident) != 2) _exit(2);
        fclose(statm);
        FILE *fp = fopen(path.c_str(), "r");
        HMM h{};
        char fault[160];
        if (!fp || !ReadHMMChecked(fp, &h, fault, sizeof fault)) _exit(3);
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        // ru_maxrss is the peak resident size in kilobytes on Linux, while the baseline is in
        // pages; both are turned into bytes before subtracting. The parent reads the printed
        // figure from the child's output.
        printf("%.0f\n", usage.ru_maxrss * 1024.0 - resident * (double)sysconf(_SC_PAGESIZE));
    });
    ASSERT_EQ(o.status, 0);
    double growth = strtod(o.out.c_str(), nullptr);
    // The lower bound shows that the measurement saw the model at all. The upper one allows about
    // 10.0 million bytes, where a full second copy would need about 16 million.
    EXPECT_GT(growth, 0.9 * model_bytes);
    EXPECT_LT(growth, 1.25 * model_bytes) << "model " << model_bytes << " bytes";
}

// Where ReadHMMChecked ends the process, HMMReadModel says so: a read
// error of the stream, and memory that cannot be had (a cap on the address
// space just above what the process holds when the read starts).
TEST(HMMReadModel, ReportsReadErrorsAndMemory) {
    HMM h{};
    char fault[160];
    // Reading a write-only stream sets its error indicator rather than its end-of-file indicator,
    // which is what separates HMM_ERR_IO from a text that is merely too short.
    FILE *ro = fopen("/dev/null", "w");  // a stream that cannot be read
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(HMMReadModel(ro, &h, fault, sizeof fault), HMM_ERR_IO);
    fclose(ro);
    EXPECT_EQ(HMMReadModel(nullptr, &h, fault, sizeof fault), HMM_ERR_ARG);
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves the address space";
#endif
    auto o = testutil::run_in_child([] {
        // The model has 1000*1000 + 1000*1000 + 1000 = 2001000 values, a sixteenth of which is
        // about 125063, so 130000 values pass that mark. The text and its stream are made before
        // the cap is set, so that they do not run into it.
        std::string text = "M= 1000\nN= 1000\nA:\n";
        for (int k = 0; k < 130000; k++) text += "0.5 ";  // past the sixteenth of the values
        FILE *fp = stream_of(text);
        HMM model{};
        char why[160] = "";
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (!fp || !statm || fscanf(statm, "%ld", &pages) != 1) _exit(2);
        fclose(statm);
        struct rlimit cap;
        // The current address space in bytes plus 256 KiB, far less than the roughly 16 million
        // bytes the model needs. The limit cannot easily be lifted again, so it is set in a child.
        cap.rlim_cur = cap.rlim_max = (rlim_t)pages * sysconf(_SC_PAGESIZE) + (256 << 10);
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        int status = HMMReadModel(fp, &model, why, sizeof why);
        // N is printed along with the status to show that a read that ran out of memory leaves the
        // size in the record at 0.
        printf("%d %d %s\n", status, model.N, why);
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::to_string(HMM_ERR_NOMEM) + " 0 out of memory for the model\n");
}

TEST(PrintHMM, WritesSixDecimalsAndATrailingBlankAfterEveryValue) {
    // The values are picked for the rounding: 4e-7 prints as 0.000000, 0.9989994 as 0.998999, and
    // 12345678901 shows that a wide number is not cut. None of the rows needs to sum to 1.
    HMM h = read_model("M= 3\nN= 2\nA:\n0.9 0.1\n0.2 0.8\nB:\n1e-3 4e-7 0.9989994\n0.3 0.3 0.4\npi:\n.5 12345678901\n");
    EXPECT_EQ(written([&h](FILE *fp) { PrintHMM(fp, &h); }),
              "M= 3\n"
              "N= 2\n"
              "A:\n"
              "0.900000 0.100000 \n"
              "0.200000 0.800000 \n"
              "B:\n"
              "0.001000 0.000000 0.998999 \n"
              "0.300000 0.300000 0.400000 \n"
              "pi:\n"
              "0.500000 12345678901.000000 \n"
              "\n");
    FreeHMM(&h);

    HMM one = read_model("M= 1\nN= 1\nA:\n1\nB:\n1\npi:\n1\n");
    EXPECT_EQ(written([&one](FILE *fp) { PrintHMM(fp, &one); }),
              "M= 1\nN= 1\nA:\n1.000000 \nB:\n1.000000 \npi:\n1.000000 \n\n");
    FreeHMM(&one);
}

// Takes a value through the same steps as a written and reread model, text with six decimals and
// back, so the result can be compared exactly.
double rounded_to_six_decimals(double x) {
    char text[64];
    snprintf(text, sizeof text, "%f", x);
    return strtod(text, nullptr);
}

TEST(PrintHMM, ReadsBackRoundedToSixDecimals) {
    HMM h{};
    InitHMM(&h, 4, 5, 31);
    h.B[2][3] = 3e-7;  // comes back as 0.0
    Flat want = flatten(h);
    // The list holds pointers so that the rounding changes the vectors of want themselves and not
    // copies of them.
    for (auto *list : {&want.A, &want.B, &want.pi})
        for (double &x : *list) x = rounded_to_six_decimals(x);
    HMM back = read_model(written([&h](FILE *fp) { PrintHMM(fp, &h); }));
    expect_model(back, want);
    EXPECT_EQ(back.B[2][3], 0.0);
    FreeHMM(&back);
    FreeHMM(&h);
}

TEST(CopyHMM, MakesADeepCopy) {
    HMM source = read_model(two_by_three_texts[0]);
    HMM copy{};
    CopyHMM(&source, &copy);
    expect_model(copy, two_by_three);
    // One entry of each array is changed after the copy; if any array were shared, the second
    // comparison would show a 7.
    source.A[1][2] = 7;
    source.B[2][3] = 7;
    source.pi[2] = 7;
    expect_model(copy, two_by_three);
    // The copy is released first, and the source is read afterwards at entries not overwritten
    // above, to show that its arrays outlive the copy.
    FreeHMM(&copy);
    EXPECT_EQ(source.A[2][2], 0.5);
    EXPECT_EQ(source.B[2][2], 0.999);
    FreeHMM(&source);
}

// The hand-made counterpart of a random model: draws taken after seeding,
// stored first, summed in ascending order and divided entry by entry.
struct Alternative {
    bool reciprocal;  // multiply by 1/sum instead of dividing
    bool descending;  // sum from the last entry down
};

// The variants differ only in the last bits. Dividing rounds once, multiplying by the reciprocal
// rounds twice: 49 / 49 is 1, but 49 * (1.0 / 49) comes out just below 1. The descending loop
// tests k before decrementing it, so the body sees size-1 down to 0 and an empty row is skipped.
void normalise(std::vector<double> &row, Alternative alt) {
    double sum = 0.0;
    if (alt.descending)
        for (size_t k = row.size(); k-- > 0;) sum = sum + row[k];
    else
        for (double x : row) sum = sum + x;
    double r = 1.0 / sum;
    for (double &x : row) x = alt.reciprocal ? x * r : x / sum;
}

// Reseeds the shared generator and leaves it just past the model's draws, so the caller's next
// hmmgetrand gives the draw that follows the model.
Flat expected_random_model(int N, int M, int seed, Alternative alt) {
    hmmsetseed(seed);
    Flat f{N, M, {}, {}, {}};
    // A row is drawn completely before it is normalised, since its sum is needed first. The pi
    // vector is handled as a single row of N entries.
    auto draw_rows = [alt](std::vector<double> &out, int rows, int cols) {
        for (int i = 0; i < rows; i++) {
            std::vector<double> row;
            for (int k = 0; k < cols; k++) row.push_back(hmmgetrand());
            normalise(row, alt);
            out.insert(out.end(), row.begin(), row.end());
        }
    };
    draw_rows(f.A, N, N);
    draw_rows(f.B, N, M);
    draw_rows(f.pi, 1, N);
    return f;
}

TEST(InitHMM, DrawsAThenBThenPiRowByRowAndDividesEachRowBySum) {
    int differs_reciprocal = 0, differs_order = 0;
    for (int seed : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, -1, 1000003}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Flat want = expected_random_model(2, 3, seed, {false, false});
        // The model takes 4 + 6 + 2 = 12 draws. This one must be taken before InitHMM, which seeds
        // the generator anew.
        double after_model = hmmgetrand();  // the 13th draw
        HMM h{};
        InitHMM(&h, 2, 3, seed);
        expect_model(h, want);
        EXPECT_EQ(hmmgetrand(), after_model) << "not exactly 12 draws";
        FreeHMM(&h);
        Flat r = expected_random_model(2, 3, seed, {true, false});
        Flat d = expected_random_model(2, 3, seed, {false, true});
        differs_reciprocal += r.A != want.A || r.B != want.B || r.pi != want.pi;
        // Only B can tell the orders apart: its rows have three entries, while those of A and pi
        // have two, and adding two numbers gives the same result in either order.
        differs_order += d.B != want.B;
    }
    // The seeds must be able to tell the stated arithmetic from its variants.
    EXPECT_GT(differs_reciprocal, 0);
    EXPECT_GT(differs_order, 0);
}

TEST(InitHMM, TheSameSeedGivesTheSameModelWhateverWasDrawnBefore) {
    HMM first{}, second{};
    InitHMM(&first, 3, 4, 4711);
    // Moves the generator on and then gives it a different seed, so the second model matches only
    // if InitHMM applies its own seed before drawing.
    for (int k = 0; k < 5; k++) hmmgetrand();
    hmmsetseed(1);
    InitHMM(&second, 3, 4, 4711);
    Flat a = flatten(first);
    expect_model(second, a);
    FreeHMM(&first);
    FreeHMM(&second);
}

TEST(InitHMM, ASingleEntryRowIsOne) {
    struct Sizes {
        int N, M;
    };
    // N= 1 gives A and pi a single entry, M= 1 does so for the rows of B. Such an entry is its own
    // sum, and x / x is exactly 1, so no tolerance is needed.
    for (Sizes s : {Sizes{1, 1}, Sizes{1, 4}, Sizes{3, 1}}) {
        SCOPED_TRACE(testing::Message() << "N=" << s.N << " M=" << s.M);
        HMM h{};
        InitHMM(&h, s.N, s.M, 9);
        if (s.N == 1) {
            EXPECT_EQ(h.A[1][1], 1.0);
            EXPECT_EQ(h.pi[1], 1.0);
        }
        if (s.M == 1) {
            for (int j = 1; j <= s.N; j++) EXPECT_EQ(h.B[j][1], 1.0);
        }
        FreeHMM(&h);
    }
}

TEST(InitHMM, SizesBelowOneAskForEmptyOrNegativeRanges) {
    struct Case {
        int N, M, status;
        const char *err;
    };
    // A size of zero gives an empty model that can be made and released quietly. A negative one
    // ends the process with status 1, and the number in the message tells a negative N from a
    // negative M.
    for (Case c : {Case{0, 3, 0, ""}, Case{2, 0, 0, ""},
                   Case{-1, 3, 1, "Run-time error...\nallocation failure 1 in dmatrix()\n...now exiting to system...\n"},
                   Case{2, -1, 1, "Run-time error...\nallocation failure 2 in dmatrix()\n...now exiting to system...\n"}}) {
        SCOPED_TRACE(testing::Message() << "N=" << c.N << " M=" << c.M);
        // A child is needed because the negative sizes end the process.
        auto o = testutil::run_in_child([c] {
            HMM h{};
            InitHMM(&h, c.N, c.M, 1);
            // The sizes must be stored as given, even when zero. Status 2 keeps this failure apart
            // from the expected 0 and 1.
            if (h.N != c.N || h.M != c.M) _exit(2);
            FreeHMM(&h);
        });
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }
}

}  // namespace
