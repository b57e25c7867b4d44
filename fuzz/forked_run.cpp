#include "forked_run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

// Refusals exit without releasing by design, so leaks are not findings in
// the children.  A sanitizer report ends a child with status 86, never with
// a program's own statuses.
extern "C" const char *__asan_default_options() {
    return "detect_leaks=0:allocator_may_return_null=1:intercept_tls_get_addr=0:exitcode=86";
}
extern "C" const char *__ubsan_default_options() { return "print_stacktrace=1:exitcode=86"; }

// The coverage counters of the instrumented code, which the linker gathers
// in one section.  A child's counters are its own copy, so the child sends
// them back through a pipe and the parent adds them to its own: the fuzzer
// then sees what the run of the program reached.
extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak));

namespace forked {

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

std::vector<long> numerals(const std::string &text, long limit) {
    std::vector<long> found;
    for (size_t i = 0; i < text.size();) {
        if (text[i] < '0' || text[i] > '9') {
            i++;
            continue;
        }
        long value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
            if (value <= limit) value = value * 10 + (text[i] - '0');
        found.push_back(value <= limit ? value : limit + 1);
    }
    return found;
}

bool has_numeral_above(const std::string &text, long limit) {
    for (long v : numerals(text, limit))
        if (v > limit) return true;
    return false;
}

std::string head_of(const std::string &file, const char *stop) {
    size_t end = file.find_first_of(stop, 2);
    return file.substr(0, end == std::string::npos ? file.size() : end);
}

namespace {

// Plain storage, so that nothing is destroyed before the removal at exit
// runs.
char work_dir_name[] = "/tmp/hmmfuzz-XXXXXX";
char run_dir_name[sizeof work_dir_name + 4];

// Removes every entry of a directory that holds only files.
void empty_dir(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return;
    std::string base = std::string(dir) + "/";
    for (struct dirent *e; (e = readdir(d)) != nullptr;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((base + e->d_name).c_str());
    closedir(d);
}

void remove_work_dir() {
    empty_dir(run_dir_name);
    rmdir(run_dir_name);
    empty_dir(work_dir_name);
    rmdir(work_dir_name);
}

void make_dirs() {
    static bool made = [] {
        if (!mkdtemp(work_dir_name)) abort();
        snprintf(run_dir_name, sizeof run_dir_name, "%s/run", work_dir_name);
        if (mkdir(run_dir_name, 0700) != 0) abort();
        atexit(remove_work_dir);
        return true;
    }();
    (void)made;
}

size_t counters_size() {
    return __start___sancov_cntrs && __stop___sancov_cntrs ? (size_t)(__stop___sancov_cntrs - __start___sancov_cntrs)
                                                           : 0;
}

int counters_pipe = -1;  // the child's end

void send_counters() {
    const uint8_t *p = __start___sancov_cntrs;
    for (size_t left = counters_size(); left > 0;) {
        ssize_t n = write(counters_pipe, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= (size_t)n;
    }
}

// Reads the child's counters until it closes the pipe, and adds them to
// ours when they came whole.
void receive_counters(int fd) {
    size_t size = counters_size();
    std::vector<uint8_t> theirs(size);
    size_t got = 0;
    for (;;) {
        uint8_t spill[256];
        uint8_t *to = got < size ? theirs.data() + got : spill;
        ssize_t n = read(fd, to, got < size ? size - got : sizeof spill);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got != size) return;
    for (size_t i = 0; i < size; i++)
        if (theirs[i] > __start___sancov_cntrs[i]) __start___sancov_cntrs[i] = theirs[i];
}

// Registered last, so it runs before the fuzzer's own exit handler, which
// would take any exit during a run for a fault: the child ends here with the
// program's status, its streams flushed and its counters sent.
void end_child(int status, void *) {
    fflush(nullptr);
    send_counters();
    _exit(status);
}

[[noreturn]] void run_child(Main main_fn, const char *name, std::vector<std::string> &args, const char *input,
                           unsigned seconds) {
    on_exit(end_child, nullptr);
    int devnull = open("/dev/null", O_RDWR);
    int in = input ? open(input, O_RDONLY) : devnull;
    if (devnull < 0 || in < 0 || chdir(run_dir_name) != 0) _exit(126);
    // The program's own messages are silenced, a sanitizer's report is not.
    int report = dup(2);
    if (report >= 0) __sanitizer_set_report_fd(reinterpret_cast<void *>((intptr_t)report));
    dup2(in, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    signal(SIGALRM, SIG_DFL);  // the fuzzer's own timer handler is inherited
    alarm(seconds);
    std::vector<char *> argv;
    std::string program = name;
    argv.push_back(program.data());
    for (std::string &w : args) argv.push_back(w.data());
    argv.push_back(nullptr);
    exit(main_fn((int)argv.size() - 1, argv.data()));
}

}  // namespace

std::string work_dir() {
    make_dirs();
    return work_dir_name;
}

std::string run_dir() {
    make_dirs();
    return run_dir_name;
}

std::string write_input(const char *name, const std::string &content) {
    std::string path = work_dir() + "/" + name;
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp) abort();
    fwrite(content.data(), 1, content.size(), fp);
    if (fclose(fp) != 0) abort();
    return path;
}

void run(Main main_fn, const char *name, std::vector<std::string> args, const char *input,
         std::initializer_list<int> accepted, unsigned seconds) {
    make_dirs();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) abort();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        close(ends[0]);
        counters_pipe = ends[1];
        run_child(main_fn, name, args, input, seconds);
    }
    close(ends[1]);
    receive_counters(ends[0]);
    close(ends[0]);
    int status = 0;
    // The fuzzer's timer interrupts the wait every second.
    while (waitpid(pid, &status, 0) != pid)
        if (errno != EINTR) abort();
    empty_dir(run_dir_name);
    if (WIFEXITED(status))
        for (int a : accepted)
            if (WEXITSTATUS(status) == a) return;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        fprintf(stderr, "the run took longer than %u s\n", seconds);
    else if (WIFSIGNALED(status))
        fprintf(stderr, "the run died by signal %d\n", WTERMSIG(status));
    else
        fprintf(stderr, "the run ended with status %d\n", WEXITSTATUS(status));
    // The abort skips the handlers of exit; the input is kept by the fuzzer.
    remove_work_dir();
    abort();
}

}  // namespace forked
