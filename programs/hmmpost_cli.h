// What the hmmpost commands share beyond the command-line layer (cli.h):
// option parsing, reading sequence operands and their labels, memory
// budgets and progress lines.
//
// Conventions every command follows: results on standard output (or the
// file of -o), reports on standard error, every line there beginning with
// "hmmpost: "; a usage error writes one line naming the fault and a line
// pointing to the command's --help, and exits with status 2; a fault of a
// file or of the data in it writes one line "hmmpost: <file>: ..." and
// exits with status 1.
#ifndef HMM_HMMPOST_CLI_H
#define HMM_HMMPOST_CLI_H

#include <getopt.h>
#include <stdio.h>

#include "cli.h"
#include "hmm.h"
#include "hmmpost.h"

// A command's entry: argv[0] is the command's name, the rest its own
// arguments.  Returns the exit status.
struct Command {
    const char *name;
    const char *summary;
    int (*run)(int argc, char **argv);
};

int RunInit(int argc, char **argv);
int RunSample(int argc, char **argv);
int RunFit(int argc, char **argv);
int RunPosterior(int argc, char **argv);
int RunDecode(int argc, char **argv);
int RunScore(int argc, char **argv);
int RunCompare(int argc, char **argv);
int RunSelect(int argc, char **argv);

// ---- the voice -----------------------------------------------------------

// hmmpost's voice (cli.h): "hmmpost: " lines, usage errors of status 2
// pointing to the help of the command being run (name, null before one is
// chosen).
void UseHmmpostVoice();
void SetCommandName(const char *name);

// ---- options -------------------------------------------------------------

// A command's options for getopt_long.  shortopts must not begin with ':'
// (added here); every command takes -h and --help, added here too.
struct CommandOptions {
    const char *shortopts;
    const struct option *longopts;  // terminated by a zero entry
    const char *help;               // the text of --help, ending in a newline
    // A second table of long options that several commands share (a fit's),
    // terminated by a zero entry; null: none.
    const struct option *shared = nullptr;
};

// The next option of argv, as getopt_long returns it, or -1 after the
// last.  --help prints the help text and exits 0; an unknown option or a
// missing argument is a usage error.  The first call restarts the scan.
int NextOption(int argc, char **argv, const CommandOptions &options);

// Strict readers of option arguments: the whole word must be the number.
// `option` names it in the usage error ("-N", "--tol").
int IntArgument(const char *option, const char *word, long long minimum);
double DoubleArgument(const char *option, const char *word);

// ---- inputs --------------------------------------------------------------

// The sequences of all operands, in operand order and file order, with the
// operand and the 1-based index in that operand of each.  For a model of up
// to 255 symbols they are held one byte per symbol (compact), otherwise as
// int.
struct SequenceInput {
    HMMSequenceSet set{};
    bool compact = false;
    const char **file = nullptr;  // [0..count()-1]
    int *index = nullptr;         // [0..count()-1]
    int longest = 0;
    // The state labels of the sequences with --labels, read as a set whose
    // symbols each sequence's labels point into (0: unknown, 1..N: a known
    // state); empty without.
    HMMSequenceSet label_set{};

    int count() const { return set.count; }
    int T(int k) const { return set.seq[k].T; }
    const HMMSequence *sequence(int k) const { return &set.seq[k]; }
};

// Reads every operand ("-": standard input) with the set reader for a model
// of M symbols, and refuses the first symbol outside 1..M, naming the file,
// the sequence's index in it, the position and the value.
void ReadSequenceOperands(int count, char *const *operands, int M, SequenceInput *in);
// Refuses, as a usage error, operands that cannot all be read: standard
// input can be read only once.  Called before any file is read, so that
// the usage error comes first.
// A label file (labels, or null) is read after the operands, so it cannot
// be standard input when an operand is.
void CheckSequenceOperands(int count, char *const *operands, const char *labels = nullptr);
void FreeSequenceInput(SequenceInput *in);
// Reads the label file at path ("-": standard input): one label sequence
// per sequence of `in`, in the same order and of the same lengths, each
// label 0..N.  A count, length or label that does not match is refused,
// naming the file, the sequence and the position.
void ReadLabelFile(const char *path, int N, SequenceInput *in);

// ---- memory and progress -------------------------------------------------

// The argument of --memory: a number of bytes, or a number followed by K, M,
// G or T (powers of 1024, either case); 0 means no limit.
size_t MemoryArgument(const char *option, const char *word);
// The budget without --memory: a quarter of the machine's physical memory,
// so that a few runs side by side, or a fit's threads, leave the machine
// room.
size_t DefaultMemory();
// The machine's physical memory in bytes, or 0 when it cannot be told.
size_t PhysicalMemory();
// Refuses `count` random models of N states and M symbols, held at once,
// whose arrays could never be held: more than the physical memory, or more
// than a size_t can count.  Without it the kernel's overcommit lets the
// allocation succeed and the draw is killed as it touches the pages, with
// no message and no status of ours.
void RefuseOversizedModels(int N, int M, int count);
// A byte count for reports, e.g. "3.8 GiB".
const char *ByteText(size_t bytes, char buf[32]);

// A line on standard error, redrawn in place at most four times a second,
// that tells how far long work has come: "hmmpost: ", what, units done, the
// rate and the time left.  It draws nothing unless standard error is a terminal, nor for work
// under `least` units, and it is erased when the work ends (finish or the
// destructor).
class Progress {
public:
    Progress(const char *what, long long total, long long least = 1000000);
    ~Progress() { finish(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void update(long long done);
    void finish();

    // A free-form status line drawn the same way (when standard error is a
    // terminal, at most four times a second, from any thread), after
    // "hmmpost: ", and its erasure.
    __attribute__((format(printf, 1, 2))) static void line(const char *format, ...);
    static void erase_line();

private:
    const char *what_;
    long long total_;
    bool shown_ = false, active_;
    long long first_done_ = -1;  // units done at the first report
    double start_ = 0.0, last_ = 0.0;
};

// ---- outputs -------------------------------------------------------------

// Writes the model with HMMWriteExact to what OpenOutput opened, and closes
// it: a file named is replaced only once the whole model is written.
void WriteModel(Output *out, const HMM *phmm);

// The seed of a random draw, on standard error, so that the run can be
// repeated.
void ReportSeed(int seed);
// Seed + k with wrap-around, as srand takes it.
int OffsetSeed(int seed, long long k);

#endif
