// Sequence sets: sequence files one after another in one stream, and the
// symbol check.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "hmm.h"
#include "hmm_fixtures.h"
#include "hmmpost.h"

namespace {

using namespace fixtures;

// A set read as int (M = 0) or, for a model of 1..255 symbols, as bytes.
struct Set {
    // Zero-initialised because the destructor frees it even when no read has run, and because a
    // read appends to what the set already holds.
    HMMSequenceSet s{};
    int M = 0;
    // Starts as a non-empty text, so that a test expecting "" after a good read shows that the
    // reader itself cleared the buffer.
    char fault[200] = "unset";
    int status = -1;
    ~Set() { HMMFreeSequenceSet(&s); }
    // Each call opens a fresh stream on the text but keeps s, so a second call on the same Set
    // adds to the sequences of the first.
    int read(const std::string &text) {
        FILE *fp = stream_of(text);
        status = HMMReadSequenceSet(fp, M, &s, fault, sizeof fault);
        fclose(fp);
        return status;
    }
    // Copies the set into plain vectors so that int and byte storage compare alike; a non-null O8
    // marks byte storage. Symbols sit at indices 1 to T, so T = 3 copies entries 1, 2 and 3 and
    // leaves out index 0.
    std::vector<std::vector<int>> sequences() const {
        std::vector<std::vector<int>> all;
        for (int k = 0; k < s.count; k++) {
            const HMMSequence &q = s.seq[k];
            if (q.O8)
                all.emplace_back(q.O8 + 1, q.O8 + 1 + q.T);
            else
                all.emplace_back(q.O + 1, q.O + 1 + q.T);
        }
        return all;
    }
};

using Sequences = std::vector<std::vector<int>>;

TEST(HMMReadSequenceSet, ReadsWhatPrintSequenceWritesOneAfterAnother) {
    const Sequences want = {{1, 2, 3}, {2}, {3, 3, 1, 2, 2, 1, 1}};
    FILE *fp = tmpfile();
    for (const std::vector<int> &o : want) {
        Sequence s(o);
        PrintSequence(fp, s.T, s.O);
    }
    rewind(fp);
    Set set;
    ASSERT_EQ(HMMReadSequenceSet(fp, 0, &set.s, set.fault, sizeof set.fault), HMM_OK) << set.fault;
    // The reader must also take the line end after the last symbol, since only the end of the
    // stream tells it that no further header follows.
    EXPECT_EQ(getc(fp), EOF);
    fclose(fp);
    EXPECT_EQ(set.sequences(), want);
    EXPECT_STREQ(set.fault, "");
}

TEST(HMMReadSequenceSet, WhiteSpaceAnywhereBetweenItems) {
    struct Case {
        const char *what, *text;
        Sequences want;
    } cases[] = {
        {"no blank after T=, no line end at the end", "T=2\n1 2\nT=1\n3", {{1, 2}, {3}}},
        {"symbols over several lines, tabs", "T= 4\n1\n\t2 \n3\n\n4\n", {{1, 2, 3, 4}}},
        {"white space before the first header and after the last symbol",
         "\n  T= 1 2 T= 2 1 1 \n\n\t",
         {{2}, {1, 1}}},
        {"signs, zeros and values beyond any alphabet are kept", "T= 3\n-1 +7 0\n", {{-1, 7, 0}}},
    };
    for (const Case &c : cases) {
        Set set;
        EXPECT_EQ(set.read(c.text), HMM_OK) << c.what << ": " << set.fault;
        EXPECT_EQ(set.sequences(), c.want) << c.what;
    }
}

// Every refusal names the sequence (counted from 1 in the stream) and, for
// a symbol, the position; the sequences before it stay in the set.
TEST(HMMReadSequenceSet, RefusalsNameTheSequenceAndPosition) {
    // kept is the number of whole sequences left in the set after the refusal. With "T= 2\n1 2
    // 3\n" the first sequence is complete after 1 2, so the 3 stands where a header is due: the
    // fault names sequence 2 and kept is 1.
    struct Case {
        const char *text, *fault;
        int kept;
    } cases[] = {
        {"", "no sequence", 0},
        {" \n\t\n", "no sequence", 0},
        {"x", "sequence 1: no header \"T= <length>\"", 0},
        {"T = 3\n1 2 3\n", "sequence 1: no header \"T= <length>\"", 0},
        {"T= 0\n", "sequence 1: T= 0 (a sequence needs at least one symbol)", 0},
        {"T= 1\n1\nT= -2\n", "sequence 2: T= -2 (a sequence needs at least one symbol)", 1},
        {"T= 99999999999\n1\n", "sequence 1: a length too large for T=", 0},
        {"T= 3\n1 2\n",
         "sequence 1, position 3: the stream ends (the sequence has 2 of its 3 symbols)", 0},
        {"T= 2\n1 2\nT= 3\n1 2\nT= 1\n1\n",
         "sequence 2, position 3: not a symbol (the sequence has 2 of its 3 symbols)", 1},
        {"T= 2\n1 2 3\n", "sequence 2: no header \"T= <length>\" after the 2 symbols of sequence 1",
         1},
        {"T= 3\n1 x 3\n",
         "sequence 1, position 2: not a symbol (the sequence has 1 of its 3 symbols)", 0},
        {"T= 3\n1.5 2 3\n",
         "sequence 1, position 2: not a symbol (the sequence has 1 of its 3 symbols)", 0},
        {"T= 2\n1 99999999999\n",
         "sequence 1, position 2: a number too large for a symbol (the sequence has 1 of its 2 "
         "symbols)",
         0},
        // A huge length costs nothing unless the symbols are there.
        {"T= 2000000000\n1 2\n",
         "sequence 1, position 3: the stream ends (the sequence has 2 of its 2000000000 symbols)",
         0},
    };
    for (const Case &c : cases) {
        Set set;
        EXPECT_EQ(set.read(c.text), HMM_ERR_FORMAT) << c.text;
        EXPECT_STREQ(set.fault, c.fault) << c.text;
        EXPECT_EQ(set.s.count, c.kept) << c.text;
    }
}

// A second stream appends to the set; its sequences are counted afresh.
TEST(HMMReadSequenceSet, AppendsAcrossStreams) {
    Set set;
    ASSERT_EQ(set.read("T= 1\n1\n"), HMM_OK);
    // Many small appends make the array of sequences grow while it holds earlier ones: 1 + 40 =
    // 41.
    for (int k = 0; k < 40; k++) ASSERT_EQ(set.read("T= 2\n2 1\n"), HMM_OK);
    EXPECT_EQ(set.s.count, 41);
    EXPECT_GE(set.s.capacity, 41);
    // The first sequence of this stream is complete and joins the set, giving 42, before the
    // second one fails. The fault says sequence 2, not 43, as it counts within the stream.
    EXPECT_EQ(set.read("T= 1\n3\nT= 2\n1\n"), HMM_ERR_FORMAT);
    EXPECT_STREQ(set.fault,
                 "sequence 2, position 2: the stream ends (the sequence has 1 of its 2 symbols)");
    EXPECT_EQ(set.s.count, 42);
    EXPECT_EQ(set.sequences().back(), std::vector<int>{3});
    // Freeing must leave the set empty with a null pointer, because it is freed again below and
    // once more by the destructor of Set.
    HMMFreeSequenceSet(&set.s);
    EXPECT_EQ(set.s.count, 0);
    EXPECT_EQ(set.s.seq, nullptr);
    HMMFreeSequenceSet(&set.s);  // an empty set, again
    // A null stream or a null set is an argument error, reported here without a fault buffer;
    // stdin only serves as a non-null stream.
    EXPECT_EQ(HMMReadSequenceSet(nullptr, 0, &set.s, nullptr, 0), HMM_ERR_ARG);
    EXPECT_EQ(HMMReadSequenceSet(stdin, 0, nullptr, nullptr, 0), HMM_ERR_ARG);
}

TEST(HMMFirstBadSymbol, FirstPositionOutsideTheAlphabet) {
    // want is a position counted from 1, or 0 when every symbol lies in 1..M. For {1, 0, 9} with M
    // = 3 it is 2: the 0 is already outside, so the 9 at position 3 does not matter.
    struct Case {
        std::vector<int> O;
        int M;
        long long want;
    } cases[] = {
        {{1, 2, 3}, 3, 0}, {{1, 2, 3}, 2, 3}, {{1, 0, 9}, 3, 2}, {{-1}, 5, 1}, {{4, 4}, 4, 0}};
    for (const Case &c : cases) {
        Sequence s(c.O);
        HMMSequence ints = s.view();
        EXPECT_EQ(HMMFirstBadSymbol(&ints, c.M), c.want) << "M=" << c.M;
        // A negative symbol is left out of the byte check. Looking at the first entry is enough,
        // as the one case with a negative symbol has it there.
        if (c.O[0] < 0) continue;
        ByteSequence b(s);
        HMMSequence bytes = b.view();
        EXPECT_EQ(HMMFirstBadSymbol(&bytes, c.M), c.want) << "bytes, M=" << c.M;
    }
}

}  // namespace
