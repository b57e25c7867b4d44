// Running a program's main on fuzzed arguments and files in a forked child,
// for the targets that fuzz whole command lines.  The programs end the
// process on every refusal, so each run needs a process of its own.
//
// The input of such a target is split into parts at the byte 0x01: the
// argument words (separated by blanks) first, then the files.
#ifndef HMM_FUZZ_FORKED_RUN_H
#define HMM_FUZZ_FORKED_RUN_H

#include <initializer_list>
#include <string>
#include <vector>

namespace forked {

// At most max_parts parts; the last one holds the rest of the text.
std::vector<std::string> split(const std::string &text, char separator, size_t max_parts);

// True when some numeral in text is larger than limit.  Any run of digits
// counts, wherever it stands, so every way of spelling a size is caught.
bool has_numeral_above(const std::string &text, long limit);

// The numerals of text, each capped just above limit.
std::vector<long> numerals(const std::string &text, long limit);

// The part of a file before the first of the characters in stop (looked
// for from the third byte on): where the sizes of a model file stand.
std::string head_of(const std::string &file, const char *stop);

// A directory of the fuzzer's own, made on first use and removed with all
// it holds when the fuzzer exits.  Inputs are written there; runs happen in
// its subdirectory run_dir(), which is emptied after every run.
std::string work_dir();
std::string run_dir();

// The file at work_dir()/name, holding content; returns its path.
std::string write_input(const char *name, const std::string &content);

using Main = int (*)(int argc, char **argv);

// Runs main_fn(name, args...) in a child whose standard input is the file
// `input` (or /dev/null when null), whose output goes to /dev/null and whose
// current directory is run_dir().  A child that ends with one of the
// statuses `accepted` is a run like any other; one that dies by a signal,
// ends otherwise (a sanitizer report ends it with 86) or runs longer than
// `seconds` is a finding: the harness reports it and aborts.
void run(Main main_fn, const char *name, std::vector<std::string> args, const char *input,
         std::initializer_list<int> accepted, unsigned seconds);

}  // namespace forked

#endif
