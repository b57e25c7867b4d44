// What the hmmpost commands share: option parsing with one form of usage
// error, reading models and sequence operands, the working arrays of the
// passes, and checked output.
//
// Conventions every command follows: results on standard output (or the
// file of -o), reports on standard error; a usage error writes one line
// naming the fault and a line pointing to the command's --help, and exits
// with status 2; a fault of a file or of the data in it writes one line
// "hmmpost: <file>: ..." and exits with status 1.
#ifndef HMM_HMMPOST_CLI_H
#define HMM_HMMPOST_CLI_H

#include <getopt.h>
#include <stdio.h>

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

// ---- reports and refusals ------------------------------------------------

// The command being run, for "Try 'hmmpost <command> --help'."; null before
// one is chosen.
void SetCommandName(const char *name);

[[noreturn]] __attribute__((format(printf, 1, 2))) void UsageError(const char *format, ...);
[[noreturn]] __attribute__((format(printf, 1, 2))) void Refuse(const char *format, ...);
// One "hmmpost: ..." line on standard error that does not end the run.
__attribute__((format(printf, 1, 2))) void Report(const char *format, ...);

// ---- options -------------------------------------------------------------

// A command's options for getopt_long.  shortopts must not begin with ':'
// (added here); every command takes -h and --help, added here too.
struct CommandOptions {
    const char *shortopts;
    const struct option *longopts;  // terminated by a zero entry
    const char *help;               // the text of --help, ending in a newline
};

// The next option of argv, as getopt_long returns it, or -1 after the
// last.  --help prints the help text and exits 0; an unknown option or a
// missing argument is a usage error.  The first call restarts the scan.
int NextOption(int argc, char **argv, const CommandOptions &options);

// Strict readers of option arguments: the whole word must be the number.
// `option` names it in the usage error ("-N", "--tol").
int IntArgument(const char *option, const char *word, long long minimum);
double DoubleArgument(const char *option, const char *word);

// The processors this process may run on, at least 1.
int AvailableProcessors();

// ---- inputs --------------------------------------------------------------

// How messages name an input: "standard input" for "-".
const char *InputName(const char *path);

// Reads the model file at path ("-": standard input) with the checked
// reader; refuses the file with the reader's description of the first item
// it could not read.
void ReadModelFile(const char *path, HMM *phmm);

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
void CheckSequenceOperands(int count, char *const *operands);
void FreeSequenceInput(SequenceInput *in);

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
// that tells how far long work has come: units done, the rate and the time
// left.  It draws nothing unless standard error is a terminal, nor for work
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
    // terminal, at most four times a second), and its erasure.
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

// Opens path for writing ("-" or null: standard output).
FILE *OpenOutput(const char *path);
// Flushes and closes what OpenOutput opened (standard output is flushed
// only); a failed write anywhere before is refused naming the file.
void CloseOutput(FILE *fp, const char *path);
// Writes the model with HMMWriteExact to what OpenOutput opened, and closes
// it.
void WriteModel(FILE *fp, const char *path, const HMM *phmm);
// Refuses a write that has already failed on fp.
void CheckOutput(FILE *fp, const char *path);
const char *OutputName(const char *path);

// The seed of a random draw, on standard error, so that the run can be
// repeated.
void ReportSeed(int seed);
// Seed + k with wrap-around, as srand takes it.
int OffsetSeed(int seed, long long k);

#endif
