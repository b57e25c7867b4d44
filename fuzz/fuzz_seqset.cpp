// The readers of sequence sets on any bytes.  Their verdicts, the number of
// sequences they keep and the place their descriptions name are held to a
// plain reading of the format over the bytes; the headers and symbols of
// every sequence HMMReadSequenceSet keeps as int to ReadSequence reading the
// same text one sequence after another, and those it keeps as bytes to the
// int ones; and the sets to their release, which must free every
// block (the leak checker ends the run otherwise).
//
// The set of ints starts with one sequence of its own, so that every input
// is also a read that appends to a set holding earlier sequences.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"

namespace {

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The bytes as the format reads them, with nothing but a position.
struct Text {
    const uint8_t *p;
    size_t size, at = 0;
    int peek() const { return at < size ? p[at] : EOF; }
    void skip_space() {
        while (at < size && is_space(p[at])) at++;
    }
    // "%d" that refuses what does not fit an int.
    bool read_int(int *out) {
        skip_space();
        bool negative = false;
        if (peek() == '+' || peek() == '-') negative = p[at++] == '-';
        if (!is_digit(peek())) return false;
        long long magnitude = 0, limit = (long long)INT_MAX + negative;
        for (; is_digit(peek()); at++)
            if (magnitude <= limit) magnitude = magnitude * 10 + (p[at] - '0');
        if (magnitude > limit) return false;
        *out = (int)(negative ? -magnitude : magnitude);
        return true;
    }
};

// What the format makes of a text: the sequences read whole, and when it is
// not a set, the sequence (from 1) and position at fault; position 0 for a
// header.  An empty or blank text is no set and names no sequence.  Read
// for a model of M symbols (M > 0), the first symbol outside 1..M is a
// fault of its own.
struct Verdict {
    bool is_set = true;
    int complete = 0;
    int sequence = 0;
    long long position = 0;
    bool outside = false;
    int symbol = 0;  // the one outside
};

Verdict read_by_format(const uint8_t *data, size_t size, int M = 0) {
    Text text{data, size};
    Verdict v;
    for (text.skip_space(); text.peek() != EOF; text.skip_space()) {
        v.sequence = v.complete + 1;
        int T = 0;
        bool header = text.peek() == 'T' && text.at + 1 < size && data[text.at + 1] == '=';
        if (header) text.at += 2;
        if (!header || !text.read_int(&T) || T < 1) {
            v.is_set = false;
            return v;
        }
        for (long long t = 1; t <= T; t++) {
            int symbol;
            bool read = text.read_int(&symbol);
            if (!read || (M > 0 && (symbol < 1 || symbol > M))) {
                v.is_set = false;
                v.position = t;
                v.outside = read;
                v.symbol = symbol;
                return v;
            }
        }
        v.complete++;
    }
    v.is_set = v.complete > 0;
    v.sequence = 0;
    return v;
}

void skip_space(FILE *fp) {
    int c;
    while ((c = getc(fp)) != EOF && is_space(c)) {
    }
    if (c != EOF) ungetc(c, fp);
}

// The first `count` sequences of the bytes as ReadSequence reads them, one
// after another from one stream, against the set's entries from `first` on;
// when they are the whole text, only white space may follow them.
void expect_read_sequence_by_sequence(const uint8_t *data, size_t size, const HMMSequenceSet &set,
                                      int first, int count, bool whole) {
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) abort();
    for (int k = 0; k < count; k++) {
        skip_space(fp);
        int T = 0, *O = nullptr;
        ReadSequence(fp, &T, &O);
        const HMMSequence &s = set.seq[first + k];
        if (T != s.T || s.O8 != nullptr) abort();
        for (long long t = 1; t <= T; t++)
            if (O[t] != s.O[t]) abort();
        free_ivector(O, 1, T);
    }
    if (whole) {
        skip_space(fp);
        if (getc(fp) != EOF) abort();
    }
    fclose(fp);
}

// The entry the set starts with.
void read_first_entry(HMMSequenceSet *set) {
    static const char text[] = "T= 2\n1 2\n";
    FILE *fp = fmemopen(const_cast<char *>(text), sizeof text - 1, "r");
    if (!fp || HMMReadSequenceSet(fp, 0, set, nullptr, 0) != HMM_OK || set->count != 1) abort();
    fclose(fp);
}

void expect_first_entry_kept(const HMMSequenceSet &set) {
    const HMMSequence &s = set.seq[0];
    if (s.T != 2 || s.O[1] != 1 || s.O[2] != 2) abort();
}

// A fault names the sequence, and the position when it is a symbol's.
void expect_fault_named(const char *fault, const Verdict &v) {
    if (v.sequence == 0) {
        if (fault[0] == '\0') abort();
        return;
    }
    char prefix[96];
    if (v.outside)
        snprintf(prefix, sizeof prefix, "sequence %d: position %lld holds %d, ", v.sequence, v.position,
                 v.symbol);
    else if (v.position > 0)
        snprintf(prefix, sizeof prefix, "sequence %d, position %lld: ", v.sequence, v.position);
    else
        snprintf(prefix, sizeof prefix, "sequence %d: ", v.sequence);
    if (strncmp(fault, prefix, strlen(prefix)) != 0) abort();
}

// The byte reader for a model of M symbols against the int reader's set
// (whose entries begin at `first`), which read the same text.
void expect_byte_set(const uint8_t *data, size_t size, int M, const HMMSequenceSet &ints, int first) {
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) return;
    HMMSequenceSet set = {};
    char fault[512];
    int status = HMMReadSequenceSet(fp, M, &set, fault, sizeof fault);
    fclose(fp);

    Verdict v = read_by_format(data, size, M);
    int want = v.is_set ? HMM_OK : v.outside ? HMM_ERR_SYMBOL : HMM_ERR_FORMAT;
    if (status != want || set.count != v.complete || first + set.count > ints.count) abort();
    if (status == HMM_OK && fault[0] != '\0') abort();
    if (status != HMM_OK) expect_fault_named(fault, v);
    for (int k = 0; k < set.count; k++) {
        const HMMSequence &b = set.seq[k], &i = ints.seq[first + k];
        if (b.T != i.T || b.O != nullptr) abort();
        for (long long t = 1; t <= b.T; t++)
            if (b.O8[t] != i.O[t]) abort();
    }
    HMMFreeSequenceSet(&set);
    if (set.count != 0 || set.seq != nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    HMMSequenceSet set = {};
    read_first_entry(&set);

    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) {
        HMMFreeSequenceSet(&set);
        return 0;
    }
    char fault[512];
    memset(fault, 'x', sizeof fault);
    int status = HMMReadSequenceSet(fp, 0, &set, fault, sizeof fault);
    fclose(fp);

    Verdict v = read_by_format(data, size);
    if ((status == HMM_OK) != v.is_set) abort();
    if (status != HMM_OK && status != HMM_ERR_FORMAT) abort();
    if (set.count != 1 + v.complete || set.capacity < set.count) abort();
    if (memchr(fault, '\0', sizeof fault) == nullptr) abort();
    if (status == HMM_OK && fault[0] != '\0') abort();
    if (status != HMM_OK) expect_fault_named(fault, v);
    expect_first_entry_kept(set);
    expect_read_sequence_by_sequence(data, size, set, 1, v.complete, status == HMM_OK);
    // A model of few symbols, where most texts hold one outside, and the
    // largest that bytes hold.
    expect_byte_set(data, size, 3, set, 1);
    expect_byte_set(data, size, 255, set, 1);

    HMMFreeSequenceSet(&set);
    if (set.count != 0 || set.seq != nullptr) abort();
    return 0;
}
