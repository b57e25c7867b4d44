// The whole run of either program: command line, sequence file, model file
// and every stage after them.  The input holds up to three parts separated
// by the byte 0x01: the argument words (separated by blanks; "@S" stands for
// the sequence file and "@M" for the model file, and a first word "T" picks
// trainpost instead of evalpost), the sequence file and the model file.
//
// The stages end the process on every error, so each input runs in a forked
// child.  A child that dies by a signal, ends with a status other than 0 or
// 1, or runs longer than kSeconds is a finding: the harness aborts.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

int evalpost_main(int argc, char **argv);
int trainpost_main(int argc, char **argv);

// Refusals exit without releasing by design, so leaks are not findings here.
// A sanitizer report ends a child with status 86, never with the programs'
// own 0 or 1.
extern "C" const char *__asan_default_options() {
    return "detect_leaks=0:allocator_may_return_null=1:intercept_tls_get_addr=0:exitcode=86";
}
extern "C" const char *__ubsan_default_options() { return "print_stacktrace=1:exitcode=86"; }

namespace {

constexpr unsigned kSeconds = 10;
// Sizes beyond this (from -N, -M or a model header) only measure the
// allocator and the passes' running time.
constexpr long kMaxSize = 32;
// A sequence longer than the input can hold is a large block of zeros.
constexpr long kMaxLength = 1 << 16;

std::vector<std::string> split(const std::string &text, char separator, size_t max_parts) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < max_parts) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) break;
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// True when some numeral in text is larger than limit.  Any run of digits
// counts, wherever it stands, so every way of spelling a size is caught.
bool has_numeral_above(const std::string &text, long limit) {
    for (size_t i = 0; i < text.size();) {
        if (text[i] < '0' || text[i] > '9') {
            i++;
            continue;
        }
        long value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
            if (value <= limit) value = value * 10 + (text[i] - '0');
        if (value > limit) return true;
    }
    return false;
}

// The part of a model file before the label "A:", where the sizes stand.
std::string head_of(const std::string &file, const char *stop) {
    size_t end = file.find_first_of(stop, 2);
    return file.substr(0, end == std::string::npos ? file.size() : end);
}

// Made on first use and removed at the fuzzer's exit.  Plain storage, so
// that nothing is destroyed before the removal runs.
char work_dir_name[] = "/tmp/hmmfuzz-XXXXXX";

void remove_work_dir() {
    unlink((std::string(work_dir_name) + "/s.seq").c_str());
    unlink((std::string(work_dir_name) + "/m.hmm").c_str());
    rmdir(work_dir_name);
}

std::string work_dir() {
    static bool made = [] {
        if (!mkdtemp(work_dir_name)) abort();
        atexit(remove_work_dir);
        return true;
    }();
    (void)made;
    return work_dir_name;
}

void write_file(const std::string &path, const std::string &content) {
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp) abort();
    fwrite(content.data(), 1, content.size(), fp);
    fclose(fp);
}

// Registered last, so it runs before the fuzzer's own exit handler, which
// would take any exit during a run for a fault: the child ends here with the
// program's status, its streams flushed.
void end_child(int status, void *) {
    fflush(nullptr);
    _exit(status);
}

[[noreturn]] void run_child(bool train, std::vector<std::string> words) {
    on_exit(end_child, nullptr);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    signal(SIGALRM, SIG_DFL);  // the fuzzer's own timer handler is inherited
    alarm(kSeconds);
    std::vector<char *> argv;
    static char name_eval[] = "evalpost", name_train[] = "trainpost";
    argv.push_back(train ? name_train : name_eval);
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = (int)argv.size() - 1;
    exit(train ? trainpost_main(argc, argv.data()) : evalpost_main(argc, argv.data()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts = split(input, '\x01', 3);
    parts.resize(3);
    const std::string &line = parts[0], &sequence = parts[1], &model = parts[2];
    // The seed may be any int; sizes are bounded.
    std::string sized_words;
    std::vector<std::string> words = split(line, ' ', 64);
    for (size_t i = 0; i < words.size(); i++) {
        if (words[i] == "-S" && i + 1 < words.size()) {
            i++;
            continue;
        }
        sized_words += words[i] + ' ';
    }
    if (has_numeral_above(sized_words, kMaxSize)) return 0;
    if (sequence.compare(0, 2, "T=") == 0 &&
        strtol(sequence.substr(2, 64).c_str(), nullptr, 10) > kMaxLength)
        return 0;
    if (has_numeral_above(head_of(model, "A"), kMaxSize)) return 0;

    const std::string seq_path = work_dir() + "/s.seq", model_path = work_dir() + "/m.hmm";
    write_file(seq_path, sequence);
    write_file(model_path, model);
    bool train = !words.empty() && words[0] == "T";
    std::vector<std::string> args;
    for (size_t i = train ? 1 : 0; i < words.size(); i++) {
        if (words[i].empty()) continue;
        args.push_back(words[i] == "@S" ? seq_path : words[i] == "@M" ? model_path : words[i]);
    }

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) run_child(train, args);
    int status = 0;
    // The fuzzer's timer interrupts the wait every second.
    while (waitpid(pid, &status, 0) != pid)
        if (errno != EINTR) abort();
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) return 0;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        fprintf(stderr, "the run took longer than %u s\n", kSeconds);
    else if (WIFSIGNALED(status))
        fprintf(stderr, "the run died by signal %d\n", WTERMSIG(status));
    else
        fprintf(stderr, "the run ended with status %d\n", WEXITSTATUS(status));
    abort();
}
