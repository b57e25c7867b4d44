// Helpers shared by the tests: temporary files, and running a program or a
// piece of code in a child process with its standard streams captured.
#ifndef HMM_TESTUTIL_H
#define HMM_TESTUTIL_H

#include <functional>
#include <string>
#include <vector>

namespace testutil {

struct Outcome {
    int status = -1;       // exit status, or 128 + signal number
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs argv[0] with the given arguments (no shell), standard input empty.
Outcome run_program(const std::vector<std::string> &argv);
// The same with standard input read from the file at stdin_path (when not
// null) and, with full_stdout, standard output on /dev/full.
Outcome run_program_redirected(const std::vector<std::string> &argv, const char *stdin_path,
                               bool full_stdout);

// In a child process: replaces it with argv[0] run with the arguments (no
// shell), or exits 127 when it cannot be run.
[[noreturn]] void exec_program(const std::vector<std::string> &argv);
// The same for hmmpost with the given arguments.
[[noreturn]] void exec_hmmpost(const std::vector<std::string> &args);

// Runs hmmpost with the given arguments, as run_program does.
Outcome run_hmmpost(const std::vector<std::string> &args);

// A double in 17 significant digits, as the programs print log-likelihoods.
std::string g17(double x);

// Runs body in a forked child; the child exits with status 0 if body
// returns.
Outcome run_in_child(const std::function<void()> &body);

// A fresh directory removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes content to a file of that name in the directory; returns its path.
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

std::string read_file(const std::string &path);

// Paths of the built programs and objects, set by the build.
std::string trainpost();
std::string evalpost();
std::string hmmpost();   // empty while the build has no hmmpost
std::string examples_dir();

}  // namespace testutil

#endif
