// The whole run of hmmpost: a command, its options and operands, and the
// files they name.  The input holds up to three parts separated by the byte
// 0x01: the argument words (separated by blanks, the command first; "@S"
// within a word stands for the sequence file and "@M" for the model file),
// the sequence file and the model file.  Standard input reads the sequence
// file, so that "-" may stand for either.  Files the run writes (-o,
// --states) go to a directory that is emptied after each run.
//
// A run that dies by a signal, ends with a status other than 0, 1 or 2, or
// runs longer than kSeconds is a finding.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "forked_run.h"

int hmmpost_main(int argc, char **argv);

namespace {

constexpr unsigned kSeconds = 10;
// Sizes from the command line (-N, -M, -T, -n, --restarts, --max-iter, -j)
// and from model headers, each and all together, beyond which a run only
// measures the allocator and the passes' running time: the work of a fit
// grows with the product of its sizes and the symbols of the files.
constexpr long kMaxSize = 64;
constexpr long kMaxProduct = 1024;
constexpr long kMaxModelSize = 32;
// The cap on iterations of the fitting commands (fit, select) unless the
// words give one: the default of 1000 would make long runs of any fit that
// does not converge.
const char kIterationCap[] = "8";

void substitute(std::string *word, const char *mark, const std::string &path) {
    for (size_t at; (at = word->find(mark)) != std::string::npos;) word->replace(at, strlen(mark), path);
}

// The argument of an option that takes one: from "--name=value" or the
// next word.  `prefix` is the shortest abbreviation of the long option that
// getopt_long takes for it.
const std::string *long_option_argument(const std::vector<std::string> &words, size_t i, const char *full,
                                        size_t prefix, std::string *inline_value) {
    const std::string &w = words[i];
    size_t eq = w.find('=');
    std::string name = w.substr(0, eq);
    if (name.size() < prefix || strncmp(full, name.c_str(), name.size()) != 0) return nullptr;
    if (eq != std::string::npos) {
        *inline_value = w.substr(eq + 1);
        return inline_value;
    }
    return i + 1 < words.size() ? &words[i + 1] : nullptr;
}

// Whether the words would lift the fit's cap on iterations (--max-iter 0).
bool lifts_iteration_cap(const std::vector<std::string> &words) {
    for (size_t i = 0; i < words.size(); i++) {
        std::string inline_value;
        const std::string *value = long_option_argument(words, i, "--max-iter", 4, &inline_value);
        if (value == nullptr) continue;
        char *end;
        long long v = strtoll(value->c_str(), &end, 10);
        if (end != value->c_str() && v == 0) return true;
    }
    return false;
}

// Whether the sizes the words ask for stay within the bounds.  Seeds and
// tolerances may be any number.
bool sizes_bounded(const std::vector<std::string> &words) {
    std::string sized;
    for (size_t i = 0; i < words.size(); i++) {
        const std::string &w = words[i];
        if ((w == "-s" || w == "--seed" || w == "--tol") && i + 1 < words.size()) {
            i++;
            continue;
        }
        if ((w.size() > 2 && w.compare(0, 2, "-s") == 0) || w.compare(0, 7, "--seed=") == 0 || w.compare(0, 6, "--tol=") == 0)
            continue;
        sized += w + ' ';
    }
    long product = 1;
    for (long v : forked::numerals(sized, kMaxSize)) {
        if (v > kMaxSize) return false;
        if (v > 1 && (product *= v) > kMaxProduct) return false;
    }
    return true;
}

bool model_sizes_bounded(const std::string &file) {
    return !forked::has_numeral_above(forked::head_of(file, "A"), kMaxModelSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts = forked::split(input, '\x01', 3);
    parts.resize(3);
    const std::string &line = parts[0], &sequence = parts[1], &model = parts[2];
    std::vector<std::string> words;
    for (std::string &w : forked::split(line, ' ', 64))
        if (!w.empty()) words.push_back(w);
    // Paths stay within the run's directory; the files are named by marks.
    if (line.find('/') != std::string::npos) return 0;
    if (!sizes_bounded(words) || lifts_iteration_cap(words)) return 0;
    // Either file may be read as a model.
    if (!model_sizes_bounded(sequence) || !model_sizes_bounded(model)) return 0;

    const std::string seq_path = forked::write_input("s.seq", sequence);
    const std::string model_path = forked::write_input("m.hmm", model);
    std::vector<std::string> args;
    for (std::string &w : words) {
        substitute(&w, "@S", seq_path);
        substitute(&w, "@M", model_path);
        args.push_back(w);
        if (args.size() == 1 && (w == "fit" || w == "select")) {
            args.push_back("--max-iter");
            args.push_back(kIterationCap);
        }
    }
    forked::run(hmmpost_main, "hmmpost", args, seq_path.c_str(), {0, 1, 2}, kSeconds);
    return 0;
}
