// Sets of state paths in the forms the programs write them: the sequence
// file form (a sampler's hidden states), and a decoder's lines, one per
// position or one per run of one state, paths separated by an empty line.
// The stream's first word tells the forms apart: the sequence file form
// begins with its "T=" header, a decoder's lines with a number.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fault.h"
#include "hmmpost.h"

namespace {

// The path being read: q[1..T] in a block that doubles as it fills (q[0]
// unused, so that the block is the offset-indexed path).
struct Growing {
    int *q = nullptr;
    long long T = 0, capacity = 0;

    bool reserve(long long length) {
        if (length <= capacity) return true;
        long long wider = capacity ? 2 * capacity : 4096;
        if (wider < length) wider = length;
        int *bigger = static_cast<int *>(realloc(q, (size_t)(wider + 1) * sizeof(int)));
        if (bigger == nullptr) return false;
        q = bigger;
        capacity = wider;
        return true;
    }
    ~Growing() { free(q); }
};

int append(HMMPathSet *set, Growing *path) {
    if (set->count == set->capacity) {
        int wider = set->capacity ? 2 * set->capacity : 16;
        int *T = static_cast<int *>(realloc(set->T, (size_t)wider * sizeof(int)));
        if (T == nullptr) return HMM_ERR_NOMEM;
        set->T = T;
        int **q = static_cast<int **>(realloc(set->q, (size_t)wider * sizeof(int *)));
        if (q == nullptr) return HMM_ERR_NOMEM;
        set->q = q;
        set->capacity = wider;
    }
    set->T[set->count] = (int)path->T;
    set->q[set->count] = path->q;
    set->count++;
    path->q = nullptr;
    path->T = path->capacity = 0;
    return HMM_OK;
}

// Up to three whole numbers separated by blanks; the count read, or -1 when
// the line holds anything else or more.
int split_numbers(const char *line, long long *field) {
    int n = 0;
    for (const char *s = line;;) {
        while (isspace((unsigned char)*s)) s++;
        if (*s == '\0') return n;
        if (n == 3 || !(isdigit((unsigned char)*s) || *s == '-' || *s == '+')) return -1;
        char *end;
        errno = 0;
        field[n++] = strtoll(s, &end, 10);
        if (end == s || errno == ERANGE || !(isspace((unsigned char)*end) || *end == '\0')) return -1;
        s = end;
    }
}

// Where a reader is in the stream, for its messages.
struct Place {
    int sequence;   // counted from 1 in this stream
    long long line;
};

int read_lines(FILE *fp, long long lines_before, HMMPathSet *set, char *fault, size_t faultsize) {
    char *line = nullptr;
    size_t room = 0;
    Growing path;
    Place at = {1, lines_before};
    int status = HMM_OK, first = set->count;
    for (ssize_t length; status == HMM_OK && (length = getline(&line, &room, fp)) != -1;) {
        at.line++;
        long long f[3];
        int n = split_numbers(line, f);
        if (n == 0) {
            if (path.T > 0) {
                status = append(set, &path);
                at.sequence++;
            }
            continue;
        }
        if (n != 2 && n != 3) {
            describe_fault(fault, faultsize, "line %lld: not a state path: a line is a position and a state, "
                     "or a first position, a last position and a state", at.line);
            status = HMM_ERR_FORMAT;
            break;
        }
        long long from = f[0], to = n == 3 ? f[1] : f[0], state = f[n - 1];
        if (from != path.T + 1 || to < from || to > INT_MAX) {
            describe_fault(fault, faultsize, "sequence %d, line %lld: positions %lld..%lld where position %lld follows",
                     at.sequence, at.line, from, to, path.T + 1);
            status = HMM_ERR_FORMAT;
        } else if (state < 1 || state > INT_MAX) {
            describe_fault(fault, faultsize, "sequence %d, line %lld: state %lld is not a state (they are numbered from 1)",
                     at.sequence, at.line, state);
            status = HMM_ERR_FORMAT;
        } else if (!path.reserve(to)) {
            status = HMM_ERR_NOMEM;
        } else {
            for (long long t = from; t <= to; t++) path.q[t] = (int)state;
            path.T = to;
        }
    }
    if (status == HMM_OK && ferror(fp)) status = HMM_ERR_IO;
    if (status == HMM_OK && path.T > 0) status = append(set, &path);
    if (status == HMM_OK && set->count == first) {
        describe_fault(fault, faultsize, "the stream holds no state path");
        status = HMM_ERR_FORMAT;
    }
    free(line);
    return status;
}

// The sequence file form, read by the sequence reader, its symbols checked
// as states.
int read_sequence_form(FILE *fp, HMMPathSet *set, char *fault, size_t faultsize) {
    HMMSequenceSet seqs = {};
    int status = HMMReadSequenceSet(fp, 0, &seqs, fault, faultsize);
    for (int k = 0; status == HMM_OK && k < seqs.count; k++) {
        Growing path;
        int T = seqs.seq[k].T;
        const int *O = seqs.seq[k].O;
        if (!path.reserve(T)) {
            status = HMM_ERR_NOMEM;
            break;
        }
        for (int t = 1; t <= T; t++) {
            if (O[t] < 1) {
                describe_fault(fault, faultsize, "sequence %d, position %d: %d is not a state (they are numbered from 1)",
                         k + 1, t, O[t]);
                status = HMM_ERR_FORMAT;
                break;
            }
            path.q[t] = O[t];
        }
        path.T = T;
        if (status == HMM_OK) status = append(set, &path);
    }
    HMMFreeSequenceSet(&seqs);
    return status;
}

}  // namespace

int HMMReadPathSet(FILE *fp, HMMPathSet *set, char *fault, size_t faultsize) {
    if (fp == nullptr || set == nullptr) return HMM_ERR_ARG;
    describe_fault(fault, faultsize, "%s", "");
    int c;
    long long lines = 0;
    while ((c = getc(fp)) != EOF && isspace(c))
        if (c == '\n') lines++;
    if (c == EOF) {
        if (ferror(fp)) return HMM_ERR_IO;
        describe_fault(fault, faultsize, "the stream holds no state path");
        return HMM_ERR_FORMAT;
    }
    ungetc(c, fp);
    return c == 'T' ? read_sequence_form(fp, set, fault, faultsize) : read_lines(fp, lines, set, fault, faultsize);
}

void HMMFreePathSet(HMMPathSet *set) {
    if (set == nullptr) return;
    for (int k = 0; k < set->count; k++) free(set->q[k]);
    free(set->T);
    free(set->q);
    memset(set, 0, sizeof *set);
}
