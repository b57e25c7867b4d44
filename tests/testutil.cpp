/*
 * Runs code in a forked child and collects its exit status and output. Program launches and
 * in-process bodies all funnel into run_forked, which points the child's streams at unlinked
 * temporary files, waits for it to end, then reads the files back into an Outcome. For a program,
 * the child's body ends in exec_program, which replaces the process and so never returns to
 * run_forked's own exit path.
 */
#include "testutil.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

namespace {

std::string slurp_fd(int fd) {
    std::string text;
    // The child's duplicated descriptor shares this file offset, so after its writes the offset
    // sits at the end and reading would find nothing.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    return text;
}

int temp_fd() {
    char name[] = "/tmp/hmmtest-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // The open descriptor keeps the file alive, so its storage goes away on the last close, even
    // after a crash.
    unlink(name);
    return fd;
}

// Captures into files rather than pipes so that a child writing more than a
// pipe holds never blocks.
Outcome run_forked(const std::function<void()> &child) {
    int out = temp_fd(), err = temp_fd();
    // Text still buffered here would be copied into the child and flushed into its captured
    // output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out, 1);
        dup2(err, 2);
        child();
        // _exit skips stdio flushing along with atexit handlers and static destructors, so
        // buffered output must be pushed out first.
        fflush(nullptr);
        _exit(0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Outcome o;
    // Exit code 3 gives 3; death by SIGABRT (6) gives 134.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = slurp_fd(out);
    o.err = slurp_fd(err);
    close(out);
    close(err);
    return o;
}

// hmmpost's path followed by args.
std::vector<std::string> hmmpost_argv(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {hmmpost()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

Outcome run_program(const std::vector<std::string> &argv) {
    return run_program_redirected(argv, nullptr, false);
}

Outcome run_program_redirected(const std::vector<std::string> &argv, const char *stdin_path,
                               bool full_stdout) {
    // Runs after run_forked has set up the streams, so these dup2 calls override its /dev/null
    // input and captured output.
    return run_forked([&] {
        // A child that cannot set up its streams exits 126, which no
        // program of the toolkit uses.
        if (stdin_path) {
            int fd = open(stdin_path, O_RDONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 0);
            close(fd);
        }
        if (full_stdout) {
            int fd = open("/dev/full", O_WRONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            close(fd);
        }
        exec_program(argv);
    });
}

void exec_program(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails.
    _exit(127);
}

void exec_hmmpost(const std::vector<std::string> &args) { exec_program(hmmpost_argv(args)); }

Outcome run_hmmpost(const std::vector<std::string> &args) { return run_program(hmmpost_argv(args)); }

std::string g17(double x) {
    // The longest results, such as -1.7976931348623157e+308, take 24 characters.
    char s[64];
    snprintf(s, sizeof s, "%.17g", x);
    return s;
}

Outcome run_in_child(const std::function<void()> &body) { return run_forked(body); }

TempDir::TempDir() {
    char name[] = "/tmp/hmmtest-dir-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) perror("rm");
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
    std::string file = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the path is returned.
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // An empty or unopenable file inserts nothing, and the result is an empty string.
    s << in.rdbuf();
    return s.str();
}

std::string trainpost() { return TRAINPOST_PATH; }
std::string evalpost() { return EVALPOST_PATH; }
std::string hmmpost() { return HMMPOST_PATH; }
std::string examples_dir() { return EXAMPLES_DIR; }

}  // namespace testutil
