/*
 * Gives a program its messages, its exits, its checked inputs and the outputs it writes by name.
 * Messages are formatted by vreport in the voice that g_voice points to, so SetVoice comes before
 * anything that may report. The functions that open or read do not return an error: they end the
 * run through Refuse, and callers use their results unchecked. An output passes from OpenOutput
 * through the caller's writes to CloseOutput. Meanwhile its temporary stands in g_temporaries,
 * which both the exit handler and the signal handler walk.
 */
#include "cli.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hmmpost.h"

namespace {

// Lets UsageError call the voice's usage without a null test while no voice has been set.
void no_usage() {}

// In force until SetVoice: no prefix, status 1, and "-" is an ordinary file name.
const Voice kSilentVoice = {"", 1, false, "%s: cannot open: %s", "%s: cannot read: %s", no_usage};
const Voice *g_voice = &kSilentVoice;

void vreport(const char *format, va_list args) {
    // The whole line in one write, so that lines of threads running side by
    // side never mix; a line longer than the buffer (a long file name) is
    // formatted again into one of its size.
    char buffer[1024];
    // The first vsnprintf uses up args, so a second pass over a long line needs its own copy,
    // taken beforehand.
    va_list again;
    va_copy(again, args);
    int prefix = snprintf(buffer, sizeof buffer, "%s", g_voice->prefix);
    int n = vsnprintf(buffer + prefix, sizeof buffer - (size_t)prefix, format, args);
    char *line = buffer;
    // Prefix, message and newline must come to less than 1024 bytes to stay in the buffer. With
    // the 9 bytes of "hmmpost: ", a message of 1013 bytes stays and one of 1014 goes to the heap.
    if (n >= 0 && (size_t)(prefix + n) + 1 >= sizeof buffer) {
        line = static_cast<char *>(malloc((size_t)prefix + (size_t)n + 2));
        if (line == nullptr) {
            line = buffer;
            // Without memory the line is cut to what the buffer holds: with a 9-byte prefix n
            // becomes 1013, and the newline lands at index 1022.
            n = (int)(sizeof buffer - (size_t)prefix - 2);
        } else {
            memcpy(line, g_voice->prefix, (size_t)prefix);
            vsnprintf(line + prefix, (size_t)n + 1, format, again);
        }
    }
    va_end(again);
    if (n < 0) return;
    // The newline replaces the terminating zero, so from here on the line is bytes with a length
    // and not a string.
    line[prefix + n] = '\n';
    fwrite(line, 1, (size_t)(prefix + n) + 1, stderr);
    if (line != buffer) free(line);
}

}  // namespace

// Only the pointer is kept, so the voice must outlive every later report.
void SetVoice(const Voice *voice) { g_voice = voice; }

// Leaves through exit and not _exit, so that remove_temporaries runs once install_cleanup has
// registered it.
void Refuse(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    exit(1);
}

void UsageError(const char *format, ...) {
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vreport(format, args);
        va_end(args);
    }
    g_voice->usage();
    exit(g_voice->usage_status);
}

void Report(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}

namespace {

bool is_dash(const char *path) { return path != nullptr && strcmp(path, "-") == 0; }

}  // namespace

const char *InputName(const char *path) {
    return is_dash(path) && g_voice->dash_is_standard_input ? "standard input" : path;
}

FILE *OpenInput(const char *path) {
    if (is_dash(path) && g_voice->dash_is_standard_input) return stdin;
    FILE *fp = fopen(path, "r");
    // The voice must supply this format; unlike cannot_read it has no fallback.
    if (fp == nullptr) Refuse(g_voice->cannot_open, path, strerror(errno));
    return fp;
}

void RefuseRead(const char *path, int error) {
    Refuse(g_voice->cannot_read ? g_voice->cannot_read : "%s: cannot read: %s", InputName(path), strerror(error));
}

void CloseInput(FILE *fp) {
    // Standard input was not opened by OpenInput and stays open.
    if (fp != stdin) fclose(fp);
}

void ReadModelFile(const char *path, HMM *phmm) {
    FILE *fp = OpenInput(path);
    char fault[256];
    // Cleared so that the reason given below cannot be left over from an earlier call.
    errno = 0;
    if (!ReadHMMChecked(fp, phmm, fault, sizeof fault)) {
        // The stream's error flag tells a failed read from bad content. A voice with a null
        // cannot_read gets the content message for both.
        if (ferror(fp) && g_voice->cannot_read) RefuseRead(path, errno);
        Refuse("%s: not a model file: cannot read %s", InputName(path), fault);
    }
    CloseInput(fp);
}

void CheckSymbols(const char *where, int T, const int *O, int M) {
    HMMSequence s{T, O, nullptr, nullptr};
    // Positions count from 1, which leaves 0 to mean that no symbol is out of range.
    long long t = HMMFirstBadSymbol(&s, M);
    if (t != 0) Refuse("%s: position %lld holds %d, not a symbol of the model (1..%d)", where, t, O[t], M);
}

int AvailableProcessors() {
    static int count = 0;
    if (count == 0) count = HMMProcessorCount();
    return count;
}

void CheckInstructionSet() {
    if (HMMInstructionSet(nullptr) != HMM_OK)
        Refuse("HMMPOST_ISA=%s: not an instruction set (generic, avx2 or avx512)", getenv("HMMPOST_ISA"));
}

// ---- outputs written by name -------------------------------------------

namespace {

// The temporaries not yet in place, removed by a refusal (at exit) or by
// a signal that ends the process.  A slot is claimed before its name is
// written and marked live after, so that the handler reads only complete
// names.
enum { kTemporaries = 8 };
// A slot is free while path is empty and live is 0, claimed once path is set, and live once the
// file exists. The flag has the type that a signal handler may share with the code it interrupts.
struct Temporary {
    char path[PATH_MAX];
    volatile sig_atomic_t live;
};
Temporary g_temporaries[kTemporaries];
bool g_cleanup_installed = false;

void remove_temporaries() {
    for (Temporary &t : g_temporaries)
        if (t.live) {
            unlink(t.path);
            t.live = 0;
        }
}

// Calls only functions allowed in a signal handler. The default action is restored and the signal
// raised again, so that the parent sees a death by that signal and not an ordinary exit.
void on_fatal_signal(int sig) {
    int saved = errno;
    for (Temporary &t : g_temporaries)
        if (t.live) unlink(t.path);
    errno = saved;
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_cleanup() {
    if (g_cleanup_installed) return;
    g_cleanup_installed = true;
    atexit(remove_temporaries);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    for (int sig : kSignals) {
        struct sigaction old;
        // A signal ignored by whoever started us stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

// The folder of path and its name there, with a symbolic link followed to
// the file it names: the temporary goes beside the file that is replaced.
bool split_target(const char *path, char *folder, size_t size, const char **name) {
    char resolved[PATH_MAX];
    struct stat st;
    const char *target = path;
    // A dangling link cannot be resolved, so its own name is kept and the later rename replaces
    // the link itself.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, resolved) != nullptr) target = resolved;
    const char *slash = strrchr(target, '/');
    // "out.txt" gives the folder ".", "/out.txt" gives "/", and "a/b/out.txt" gives "a/b".
    int n = slash == nullptr ? snprintf(folder, size, ".")
            : slash == target ? snprintf(folder, size, "/")
                              : snprintf(folder, size, "%.*s", (int)(slash - target), target);
    // snprintf returns the length it wanted, so a value of size or more means the folder was cut.
    // The name is then copied, because it may point into resolved; release_output frees it.
    if (n < 0 || (size_t)n >= size) return false;
    *name = strdup(slash == nullptr ? target : slash + 1);
    return *name != nullptr;
}

// Only finds a slot; the caller claims it by writing path. A claimed slot that is not yet live is
// passed over too.
int claim_slot() {
    for (int k = 0; k < kTemporaries; k++)
        if (!g_temporaries[k].live && g_temporaries[k].path[0] == '\0') return k;
    return -1;
}

// The mode the target has, or a new file's (0666 less the umask).
mode_t mode_of_target(const struct stat *existing) {
    if (existing != nullptr) return existing->st_mode & 07777;
    // The umask can be read only by setting it, so it is put back at once. With a umask of 022 a
    // new file gets 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

[[noreturn]] void refuse_open(const char *path, int error) {
    Refuse("%s: cannot open for writing: %s", path, strerror(error));
}

Output open_in_place(const char *path) {
    Output out;
    out.path = path;
    out.fp = fopen(path, "w");
    if (out.fp == nullptr) refuse_open(path, errno);
    struct stat st;
    // A character device keeps dev and ino at 0, which SameTarget takes as never the same file.
    if (fstat(fileno(out.fp), &st) == 0 && !S_ISCHR(st.st_mode)) {
        out.dev = st.st_dev;
        out.ino = st.st_ino;
    }
    return out;
}

Output open_temporary(const char *path, const struct stat *existing) {
    Output out;
    out.path = path;
    char folder[PATH_MAX];
    if (!split_target(path, folder, sizeof folder, &out.name)) refuse_open(path, ENAMETOOLONG);
    struct stat dir;
    if (stat(folder, &dir) != 0) refuse_open(path, errno);
    out.dev = dir.st_dev;
    out.ino = dir.st_ino;
    int slot = claim_slot();
    if (slot < 0) refuse_open(path, EMFILE);
    Temporary &t = g_temporaries[slot];
    // For "out.txt" the template is "./.out.txt.XXXXXX", whose X's mkstemp replaces. Staying in
    // the target's folder keeps the rename within one file system.
    int n = snprintf(t.path, sizeof t.path, "%s/.%s.XXXXXX", folder, out.name);
    if (n < 0 || (size_t)n >= sizeof t.path) {
        t.path[0] = '\0';
        refuse_open(path, ENAMETOOLONG);
    }
    install_cleanup();
    sigset_t all, old;
    sigfillset(&all);
    // A signal between the making of the file and the setting of live would leave the file behind,
    // so all signals wait until both are done.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int fd = mkstemp(t.path);
    if (fd >= 0) t.live = 1;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        int error = errno;
        t.path[0] = '\0';
        refuse_open(path, error);
    }
    out.slot = slot;
    // A file system without modes refuses; the file then keeps the mode it
    // was made with, which is no reason to lose the output.
    (void)fchmod(fd, mode_of_target(existing));
    if (existing != nullptr && fchown(fd, existing->st_uid, existing->st_gid) != 0) {
        // Another owner's file becomes ours, as a new file would be.
    }
    out.fp = fdopen(fd, "w");
    if (out.fp == nullptr) refuse_open(path, errno);
    return out;
}

void release_output(Output *out) {
    free(const_cast<char *>(out->name));
    if (out->slot >= 0) {
        // The flag goes down before the name is emptied, so the handler never meets a live slot
        // without a name.
        g_temporaries[out->slot].live = 0;
        g_temporaries[out->slot].path[0] = '\0';
    }
    *out = Output{};
}

// After the rename, the folder's entry is made durable too; a folder that
// cannot be synced (some file systems refuse) loses nothing already written.
void sync_folder_of(const char *temporary) {
    const char *slash = strrchr(temporary, '/');
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%.*s", (int)(slash - temporary), temporary);
    int fd = open(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

const char *OutputName(const char *path) { return path == nullptr || is_dash(path) ? "standard output" : path; }

Output OpenOutput(const char *path) {
    if (path == nullptr || is_dash(path)) {
        Output out;
        out.fp = stdout;
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) == 0 && !S_ISCHR(st.st_mode)) {
            out.dev = st.st_dev;
            out.ino = st.st_ino;
        }
        return out;
    }
    struct stat st;
    // A failed stat is taken as a new name; if the folder is missing as well, open_temporary
    // refuses it.
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) refuse_open(path, EISDIR);
        // A rename over a device or pipe would put a plain file in its place, so these are opened
        // directly.
        if (!S_ISREG(st.st_mode)) return open_in_place(path);
        return open_temporary(path, &st);
    }
    return open_temporary(path, nullptr);
}

void CheckOutput(const Output &out) {
    if (ferror(out.fp)) Refuse("%s: write failed: %s", OutputName(out.path), strerror(errno));
}

void CloseOutput(Output *out) {
    CheckOutput(*out);
    const char *name = OutputName(out->path);
    if (out->fp == stdout) {
        if (fflush(stdout) != 0) Refuse("%s: write failed: %s", name, strerror(errno));
        *out = Output{};
        return;
    }
    if (out->slot < 0) {
        if (fclose(out->fp) != 0) Refuse("%s: write failed: %s", name, strerror(errno));
        release_output(out);
        return;
    }
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file.
    if (fflush(out->fp) != 0 || fsync(fileno(out->fp)) != 0) Refuse("%s: write failed: %s", name, strerror(errno));
    if (fclose(out->fp) != 0) Refuse("%s: write failed: %s", name, strerror(errno));
    out->fp = nullptr;
    const char *temporary = g_temporaries[out->slot].path;
    char target[PATH_MAX];
    // Built from the temporary's folder and the stored name, not from out->path, so that a
    // symbolic link followed at opening is followed here too.
    snprintf(target, sizeof target, "%.*s/%s", (int)(strrchr(temporary, '/') - temporary), temporary, out->name);
    if (rename(temporary, target) != 0) Refuse("%s: cannot replace: %s", name, strerror(errno));
    g_temporaries[out->slot].live = 0;
    sync_folder_of(temporary);
    release_output(out);
}

// For a temporary dev and ino identify the folder, otherwise the file itself, so the two kinds
// cannot be compared, and two temporaries must also agree in name.
bool SameTarget(const Output &a, const Output &b) {
    bool a_temporary = a.slot >= 0, b_temporary = b.slot >= 0;
    if (a_temporary != b_temporary) return false;
    if (a.dev == 0 && a.ino == 0) return false;  // a character device
    if (a.dev != b.dev || a.ino != b.ino) return false;
    return !a_temporary || strcmp(a.name, b.name) == 0;
}

void CheckStandardOutput() {
    if (ferror(stdout)) Refuse("standard output: write failed: %s", strerror(errno));
}

void FinishStandardOutput() {
    // An earlier failed write may leave nothing to flush, so the error flag is tested even when
    // fflush succeeds.
    if (fflush(stdout) != 0 || ferror(stdout)) Refuse("standard output: write failed: %s", strerror(errno));
}
