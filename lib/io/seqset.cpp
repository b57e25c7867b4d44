// Sets of observation sequences: a stream of sequence files one after
// another, as `cat a.seq b.seq` makes it.
//
// Each sequence is read by ReadSequence's rules (the header "T= %d\n", then
// T symbols read as "%d"), and the white space after a sequence's last
// symbol, before the next header or the end of the stream, is skipped; so
// is white space before the first header.  Unlike ReadSequence, the reader
// refuses what it cannot read instead of leaving zeros: a sequence whose
// symbols run out early (at the end of the stream, or at the next header or
// any other text) names its index in the stream and the position.  Symbols
// are read in bulk where the text allows (runs of short numerals), and one
// at a time otherwise.  A set of bytes holds each symbol of a model of up
// to 255 symbols in one byte, checked as it is read.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fault.h"
#include "hmmpost.h"
#include "offset.h"
#include "textscan.h"

namespace {

using textscan::IntScan;

// The symbols of one sequence, in a block that grows with what the stream
// holds, so that a header naming a huge length costs nothing unless the
// symbols are there.  v[0] is symbol 1.
template <typename Symbol>
struct SymbolBlock {
    Symbol *v = nullptr;
    long long capacity = 0;

    // Room for twice as many symbols, up to length.
    bool widen(long long length) {
        long long wider = capacity ? 2 * capacity : 4096;
        if (wider > length) wider = length;
        Symbol *bigger = (Symbol *)realloc(v, (size_t)wider * sizeof(Symbol));
        if (bigger == nullptr) return false;
        v = bigger;
        capacity = wider;
        return true;
    }
    // The symbols as an offset-indexed vector O[1..capacity] (for int, one
    // that free_ivector(O, 1, capacity) would release).
    Symbol *release_as_vector() {
        Symbol *O = offset::from(v, 1);
        v = nullptr;
        return O;
    }
    ~SymbolBlock() { free(v); }
};

// Up to count "%d" reads into out, in bulk where the text allows; returns
// how many converted, and in *scan the status of the read that stopped
// short of count.
long long read_run(textscan::StreamReader &in, int *out, long long count, IntScan *scan) {
    long long t = 0;
    *scan = IntScan::converted;
    while (t < count) {
        t += textscan::scan_ints_bulk(in, out + t, count - t);
        if (t == count) break;
        if ((*scan = textscan::scan_int_status(in, &out[t])) != IntScan::converted) break;
        t++;
    }
    return t;
}

// Symbols are read as ints; one byte holds a symbol of a model of up to
// 255 symbols, and one outside 1..M is refused where it stands.
template <typename Symbol>
struct Store;

template <>
struct Store<int> {
    int M;
    long long run(textscan::StreamReader &in, int *v, long long count, IntScan *scan,
                  bool *refused, int *) {
        *refused = false;
        return read_run(in, v, count, scan);
    }
};

template <>
struct Store<unsigned char> {
    int M;
    long long run(textscan::StreamReader &in, unsigned char *v, long long count, IntScan *scan,
                  bool *refused, int *value) {
        constexpr long long kChunk = 1024;  // within the library's stack budget
        int chunk[kChunk];
        long long t = 0;
        *refused = false;
        *scan = IntScan::converted;
        while (t < count && *scan == IntScan::converted) {
            long long want = count - t < kChunk ? count - t : kChunk;
            long long got = read_run(in, chunk, want, scan);
            for (long long k = 0; k < got; k++) {
                if ((unsigned)chunk[k] - 1u >= (unsigned)M) {
                    *refused = true;
                    *value = chunk[k];
                    return t + k;
                }
                v[t + k] = (unsigned char)chunk[k];
            }
            t += got;
        }
        return t;
    }
};

// Reads the T symbols of sequence `index`, or describes where they stop.
template <typename Symbol>
int read_symbols(FILE *fp, int index, int T, Store<Symbol> store, SymbolBlock<Symbol> *block,
                 char *fault, size_t faultsize) {
    textscan::StreamReader in(fp);
    long long t = 0;  // symbols read
    while (t < T) {
        if (!block->widen(T)) return HMM_ERR_NOMEM;
        IntScan scan;
        bool refused;
        int value = 0;
        t += store.run(in, block->v + t, block->capacity - t, &scan, &refused, &value);
        if (refused) {
            describe_fault(fault, faultsize,
                     "sequence %d: position %lld holds %d, not a symbol of the model (1..%d)",
                     index, t + 1, value, store.M);
            return HMM_ERR_SYMBOL;
        }
        if (scan == IntScan::converted) continue;
        if (ferror(fp)) {
            describe_fault(fault, faultsize, "sequence %d, position %lld: read error", index, t + 1);
            return HMM_ERR_IO;
        }
        const char *why = scan == IntScan::too_large ? "a number too large for a symbol"
                          : feof(fp)                 ? "the stream ends"
                                                     : "not a symbol";
        describe_fault(fault, faultsize,
                 "sequence %d, position %lld: %s (the sequence has %lld of its %d symbols)", index,
                 t + 1, why, t, T);
        return HMM_ERR_FORMAT;
    }
    return HMM_OK;
}

// Reads the header of sequence `index` into *pT.
int read_header(FILE *fp, int index, int *pT, long long previous_length, char *fault,
                size_t faultsize) {
    IntScan scan = IntScan::failed;
    if (textscan::match_literal(fp, "T=")) scan = textscan::scan_int_status(fp, pT);
    if (scan == IntScan::converted) {
        textscan::skip_space(fp);
        if (*pT >= 1) return HMM_OK;
        describe_fault(fault, faultsize, "sequence %d: T= %d (a sequence needs at least one symbol)",
                 index, *pT);
        return HMM_ERR_FORMAT;
    }
    if (ferror(fp)) {
        describe_fault(fault, faultsize, "sequence %d: read error", index);
        return HMM_ERR_IO;
    }
    if (scan == IntScan::too_large)
        describe_fault(fault, faultsize, "sequence %d: a length too large for T=", index);
    else if (index == 1)
        describe_fault(fault, faultsize, "sequence 1: no header \"T= <length>\"");
    else
        describe_fault(fault, faultsize,
                 "sequence %d: no header \"T= <length>\" after the %lld symbols of sequence %d",
                 index, previous_length, index - 1);
    return HMM_ERR_FORMAT;
}

// Whether anything but white space is left; a read error counts as the end.
bool more_to_read(FILE *fp) {
    textscan::skip_space(fp);
    int c = getc_unlocked(fp);
    if (c == EOF) return false;
    textscan::unread(fp, c);
    return true;
}

// Room for one more entry in the set.
int reserve_entry(HMMSequenceSet *set) {
    if (set->count < set->capacity) return HMM_OK;
    if (set->capacity > INT_MAX / 2) return HMM_ERR_NOMEM;
    int wider = set->capacity ? 2 * set->capacity : 16;
    HMMSequence *seq = (HMMSequence *)realloc(set->seq, (size_t)wider * sizeof *seq);
    if (seq == nullptr) return HMM_ERR_NOMEM;
    set->seq = seq;
    set->capacity = wider;
    return HMM_OK;
}

// The symbols of a sequence of T into its entry, int or byte.
void place(HMMSequence *s, int T, int *O) { *s = HMMSequence{T, O, nullptr, nullptr}; }
void place(HMMSequence *s, int T, unsigned char *O) { *s = HMMSequence{T, nullptr, O, nullptr}; }

template <typename Symbol>
int read_set(FILE *fp, HMMSequenceSet *set, Store<Symbol> store, char *fault, size_t faultsize) {
    describe_fault(fault, faultsize, "%s", "");
    int index = 0;
    long long previous_length = 0;
    while (more_to_read(fp)) {
        index++;
        int T = 0;
        int status = read_header(fp, index, &T, previous_length, fault, faultsize);
        if (status != HMM_OK) return status;
        SymbolBlock<Symbol> block;
        status = read_symbols(fp, index, T, store, &block, fault, faultsize);
        if (status == HMM_OK) status = reserve_entry(set);
        if (status == HMM_OK) place(&set->seq[set->count++], T, block.release_as_vector());
        if (status == HMM_ERR_NOMEM)
            describe_fault(fault, faultsize, "sequence %d: out of memory", index);
        if (status != HMM_OK) return status;
        previous_length = T;
    }
    if (ferror(fp)) {
        describe_fault(fault, faultsize, "read error after %d sequences", index);
        return HMM_ERR_IO;
    }
    if (index == 0) {
        describe_fault(fault, faultsize, "no sequence");
        return HMM_ERR_FORMAT;
    }
    return HMM_OK;
}

// The symbols' block as the reader allocated it, from the vector O[1..].
template <typename Symbol>
void *block_of(const Symbol *O) {
    return (void *)offset::block_of(O, 1);
}

}  // namespace

extern "C" {

int HMMReadSequenceSet(FILE *fp, int M, HMMSequenceSet *set, char *fault, size_t faultsize) {
    if (fp == nullptr || set == nullptr) return HMM_ERR_ARG;
    if (M >= 1 && M <= 255) return read_set(fp, set, Store<unsigned char>{M}, fault, faultsize);
    return read_set(fp, set, Store<int>{0}, fault, faultsize);
}

void HMMFreeSequenceSet(HMMSequenceSet *set) {
    if (set == nullptr) return;
    for (int k = 0; k < set->count; k++) {
        const HMMSequence &s = set->seq[k];
        free(s.O ? block_of(s.O) : s.O8 ? block_of(s.O8) : nullptr);
    }
    free(set->seq);
    memset(set, 0, sizeof *set);
}

long long HMMFirstBadSymbol(const HMMSequence *s, int M) {
    if (s->O8) {
        for (long long t = 1; t <= s->T; t++)
            if (s->O8[t] < 1 || s->O8[t] > M) return t;
        return 0;
    }
    for (long long t = 1; t <= s->T; t++)
        if (s->O[t] < 1 || s->O[t] > M) return t;
    return 0;
}

}  // extern "C"
