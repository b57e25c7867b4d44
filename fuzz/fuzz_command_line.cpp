// The whole run of either program: command line, sequence file, model file
// and every stage after them.  The input holds up to three parts separated
// by the byte 0x01: the argument words (separated by blanks; "@S" stands for
// the sequence file and "@M" for the model file, and a first word "T" picks
// trainpost instead of evalpost), the sequence file and the model file.
//
// A run that dies by a signal, ends with a status other than 0 or 1, or runs
// longer than kSeconds is a finding.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "forked_run.h"

int evalpost_main(int argc, char **argv);
int trainpost_main(int argc, char **argv);

namespace {

constexpr unsigned kSeconds = 10;
// Sizes beyond this (from -N, -M or a model header) only measure the
// allocator and the passes' running time.
constexpr long kMaxSize = 32;
// A sequence longer than the input can hold is a large block of zeros.
constexpr long kMaxLength = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts = forked::split(input, '\x01', 3);
    parts.resize(3);
    const std::string &line = parts[0], &sequence = parts[1], &model = parts[2];
    // The seed may be any int; sizes are bounded.
    std::string sized_words;
    std::vector<std::string> words = forked::split(line, ' ', 64);
    for (size_t i = 0; i < words.size(); i++) {
        if (words[i] == "-S" && i + 1 < words.size()) {
            i++;
            continue;
        }
        sized_words += words[i] + ' ';
    }
    if (forked::has_numeral_above(sized_words, kMaxSize)) return 0;
    if (sequence.compare(0, 2, "T=") == 0 &&
        strtol(sequence.substr(2, 64).c_str(), nullptr, 10) > kMaxLength)
        return 0;
    if (forked::has_numeral_above(forked::head_of(model, "A"), kMaxSize)) return 0;

    const std::string seq_path = forked::write_input("s.seq", sequence);
    const std::string model_path = forked::write_input("m.hmm", model);
    bool train = !words.empty() && words[0] == "T";
    std::vector<std::string> args;
    for (size_t i = train ? 1 : 0; i < words.size(); i++) {
        if (words[i].empty()) continue;
        args.push_back(words[i] == "@S" ? seq_path : words[i] == "@M" ? model_path : words[i]);
    }
    if (train)
        forked::run(trainpost_main, "trainpost", args, nullptr, {0, 1}, kSeconds);
    else
        forked::run(evalpost_main, "evalpost", args, nullptr, {0, 1}, kSeconds);
    return 0;
}
