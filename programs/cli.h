// The command-line layer that every program of the toolkit shares: how a
// program reports (its voice: the prefix of its lines, the status of a
// usage error, the words of its refusals), opening inputs, checking
// symbols, the processor count, and the outputs written by name, which
// replace their target only once complete.
//
// The exit policy: 0 after a complete run (and after help), the voice's
// usage status after a usage error, 1 after any fault of a file or of the
// data in it.  A refusal writes one line on standard error.
#ifndef HMM_CLI_H
#define HMM_CLI_H

#include <stdio.h>
#include <sys/types.h>

#include "hmm.h"

// How a program speaks.  Messages are data, so that the classic programs
// keep theirs byte for byte.
struct Voice {
    const char *prefix;        // before every line: "Error: " or "hmmpost: "
    int usage_status;          // the exit status of a usage error
    bool dash_is_standard_input;
    // printf formats of the refusals: an input that cannot be opened (the
    // path, then the reason), and a read that failed (the same), or null to
    // report a failed read as a fault of the content.
    const char *cannot_open;
    const char *cannot_read;
    // What a usage error writes after its line (or, without one, alone),
    // e.g. the usage text or a pointer to --help.
    void (*usage)(void);
};

// The program's voice, set once at the start of main.
void SetVoice(const Voice *voice);

// A fault of a file or of the data: the voice's prefix, the message and a
// newline on standard error, in one write; exit status 1.  Outputs not yet
// complete are removed.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Refuse(const char *format, ...);
// A usage error: the message line (none for a null format), then the
// voice's usage; the voice's usage status.
[[noreturn]] __attribute__((format(printf, 1, 2))) void UsageError(const char *format, ...);
// A line in the voice that does not end the run.
__attribute__((format(printf, 1, 2))) void Report(const char *format, ...);

// Opens an input for reading ("-": standard input when the voice says
// so), or refuses it with the voice's words.
FILE *OpenInput(const char *path);
void CloseInput(FILE *fp);
// How messages name an input: "standard input" for "-".
const char *InputName(const char *path);
// Refuses an input whose read failed (error: the errno of the failure)
// with the voice's words, "<file>: cannot read: <reason>".
[[noreturn]] void RefuseRead(const char *path, int error);
// Reads the model file at path with the checked reader, and refuses the
// file with the reader's description of the first item it could not read.
void ReadModelFile(const char *path, HMM *phmm);
// Refuses the first symbol of O[1..T] outside 1..M, naming `where` (the
// file, and the sequence when a file holds several).
void CheckSymbols(const char *where, int T, const int *O, int M);

// The processors this process may run on, at least 1; asked once.
int AvailableProcessors();

// Refuses a cap on the kernels' instruction set (HMMPOST_ISA) that names no
// set, before anything else runs.
void CheckInstructionSet();

// ---- outputs written by name -------------------------------------------

// A file that the program writes.  A regular file, or a name not yet in
// use, is written to a hidden temporary in the same folder, which replaces
// the target (flushed and synced) only in CloseOutput; until then a
// refusal, SIGINT, SIGTERM, SIGHUP or a broken pipe removes the temporary
// and leaves the target as it was.  Standard output ("-" or null), and a
// name of a device or a pipe, are written in place.
struct Output {
    FILE *fp = nullptr;
    const char *path = nullptr;  // as named; null: standard output
    int slot = -1;               // the temporary's entry among those to remove, -1: none
    // The target, to tell two outputs to one file apart: the folder and the
    // name in it, or (written in place) the file itself.
    dev_t dev = 0;
    ino_t ino = 0;
    const char *name = nullptr;
};

Output OpenOutput(const char *path);
// Refuses a write that has already failed.
void CheckOutput(const Output &out);
// Flushes the output and, for a temporary, syncs it and puts it in place
// of the target; any failure is refused naming the file.
void CloseOutput(Output *out);
// Whether two open outputs reach the same file (a character device, such
// as a terminal or /dev/null, takes both without loss).
bool SameTarget(const Output &a, const Output &b);
// For results written straight to standard output: refuses a write that
// has failed, and (Finish) flushes it first.
void CheckStandardOutput();
void FinishStandardOutput();
const char *OutputName(const char *path);

#endif
