/*
 * Turns the words of a command line into checked numbers, sizes and sequences, and shows progress
 * on standard error. A command calls NextOption until it returns -1 and passes the words of its
 * options to the argument parsers. Sequence operands gather in one SequenceInput; labels are read
 * after them, because they are matched to the sequences by position. Misuse ends the run through
 * UsageError and bad data through Refuse, so a function that returns has a value its caller can
 * use.
 */
#include "hmmpost_cli.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// Null until a command is chosen; point_to_help then names that command. The pointer is kept
// without a copy, so the name must last for the whole run.
const char *g_command = nullptr;

void point_to_help() {
    if (g_command)
        fprintf(stderr, "Try 'hmmpost %s --help'.\n", g_command);
    else
        fputs("Try 'hmmpost --help'.\n", stderr);
}

const Voice kHmmpostVoice = {"hmmpost: ", 2, true, "%s: cannot open: %s", "%s: cannot read: %s", point_to_help};

// The option an error of getopt_long is about, as the user wrote it, into
// name.  A missing argument and a fault of a long option always end their
// word, so optind has passed it; an unknown short option may stand inside a
// group, so it is named by its letter.  Returns true for a long option given
// an argument that it does not take.
bool faulty_option(int c, char **argv, const struct option *longopts, char *name, size_t size) {
    // Before any word has been scanned there is none to name, and the empty word keeps the tests
    // below from reading the program's name.
    const char *word = optind > 1 ? argv[optind - 1] : "";
    bool long_word = strncmp(word, "--", 2) == 0;
    int long_length = (int)strcspn(word, "=");
    bool takes_no_argument = false;
    // In "--help=x" long_length is 6, so the 4 letters after the dashes are compared. An unknown
    // letter inside a short group leaves the word before the group here, perhaps "--tol=5";
    // requiring both the option's value and its name to match keeps that word from being blamed.
    if (c == '?' && optopt != 0 && long_word && word[long_length] == '=') {
        for (const struct option *o = longopts; o->name; o++)
            if (o->val == optopt && (int)strlen(o->name) == long_length - 2 &&
                strncmp(o->name, word + 2, (size_t)long_length - 2) == 0)
                takes_no_argument = true;
    }
    // These faults concern a long word, which is shown up to its '='. The others are named by the
    // letter in optopt.
    if ((c == ':' && long_word) || (c == '?' && optopt == 0) || takes_no_argument)
        snprintf(name, size, "%.*s", long_length, word);
    else
        snprintf(name, size, "-%c", optopt);
    return takes_no_argument;
}

// For an unknown long option that abbreviates several of longopts, the
// candidates ("--tol or --threads") into list; false for any other fault.
// getopt_long reports both kinds alike.
bool ambiguous_option(int c, char **argv, const struct option *longopts, char *list, size_t size) {
    const char *word = optind > 1 ? argv[optind - 1] : "";
    // An optopt of 0 marks a long option that getopt_long could not settle; a fault with a letter
    // or value is not an abbreviation.
    if (c != '?' || optopt != 0 || strncmp(word, "--", 2) != 0) return false;
    size_t length = strcspn(word + 2, "=");
    int matches = 0;
    for (const struct option *o = longopts; o->name; o++)
        if (strncmp(o->name, word + 2, length) == 0) matches++;
    // No match at all is simply an unknown option. A single one would have been accepted by
    // getopt_long.
    if (matches < 2) return false;
    size_t used = 0;
    int listed = 0;
    list[0] = '\0';
    for (const struct option *o = longopts; o->name && used < size; o++) {
        if (strncmp(o->name, word + 2, length) != 0) continue;
        listed++;
        // Three matches read "--a, --b or --c": the last is joined by "or", the ones between by
        // commas.
        const char *join = listed == 1 ? "" : listed == matches ? " or " : ", ";
        int n = snprintf(list + used, size - used, "%s--%s", join, o->name);
        if (n < 0) break;
        // Grows by the length wanted, not the length written, so after a cut used reaches size and
        // the loop ends.
        used += (size_t)n;
    }
    return true;
}

}  // namespace

void UseHmmpostVoice() { SetVoice(&kHmmpostVoice); }

void SetCommandName(const char *name) { g_command = name; }

// The first call builds the option tables in static storage and later calls go on with them, so a
// scan must run to -1 with the same options throughout. The -1 clears scanning, and the next call
// builds the tables anew.
int NextOption(int argc, char **argv, const CommandOptions &options) {
    enum { kMaxOptions = 47 };
    static bool scanning = false;
    // Each letter may carry a ':', which makes 94 bytes for 47 options; the leading ':', the 'h'
    // and the terminating zero make 97.
    static char shortopts[2 * kMaxOptions + 3];
    static struct option longopts[kMaxOptions + 1];
    if (!scanning) {
        // Messages of our own, one line each, instead of getopt's; a leading
        // ':' tells a missing argument from an unknown option.
        opterr = 0;
        // In the GNU C library an optind of 0 restarts the scanner completely, including its place
        // inside a group of short options.
        optind = 0;
        snprintf(shortopts, sizeof shortopts, ":%sh", options.shortopts);
        int n = 0;
        const struct option *tables[] = {options.longopts, options.shared};
        // Stops at 46 entries, so that help and the closing zero entry still fit at indices 46 and
        // 47 of the 48.
        for (const struct option *table : tables)
            for (const struct option *o = table; o && o->name && n < kMaxOptions - 1; o++) longopts[n++] = *o;
        longopts[n++] = {"help", no_argument, nullptr, 'h'};
        longopts[n] = {nullptr, 0, nullptr, 0};
        scanning = true;
    }
    int c = getopt_long(argc, argv, shortopts, longopts, nullptr);
    char name[64];
    switch (c) {
    case -1:
        scanning = false;
        break;
    case 'h':
        fputs(options.help, stdout);
        FinishStandardOutput();
        exit(0);
    case ':':
        faulty_option(c, argv, longopts, name, sizeof name);
        UsageError("option '%s' needs an argument", name);
    case '?': {
        char candidates[256];
        // Asked first, because faulty_option alone cannot tell an ambiguous abbreviation from an
        // unknown option. UsageError does not return, so no case here runs into the next.
        if (ambiguous_option(c, argv, longopts, candidates, sizeof candidates)) {
            faulty_option(c, argv, longopts, name, sizeof name);
            UsageError("ambiguous option '%s': %s", name, candidates);
        }
        if (faulty_option(c, argv, longopts, name, sizeof name)) UsageError("option '%s' takes no argument", name);
        UsageError("unknown option '%s'", name);
    }
    default:
        break;
    }
    return c;
}

// The minimum must not lie below INT_MIN, so that a value passing both bounds fits the int it is
// returned as.
int IntArgument(const char *option, const char *word, long long minimum) {
    char *end;
    long long v = strtoll(word, &end, 10);
    // The whole word must be the number: "12x" stops early and an empty word converts nothing.
    // strtoll would skip leading white space, hence the test of the first character.
    if (end == word || *end != '\0' || isspace((unsigned char)word[0]))
        UsageError("%s needs an integer, not '%s'", option, word);
    // strtoll saturates a word out of its range at LLONG_MIN or LLONG_MAX.
    if (v > INT_MAX) UsageError("%s %s is too large (at most %d)", option, word, INT_MAX);
    if (v < minimum) {
        if (minimum <= INT_MIN) UsageError("%s %s is too small (at least %d)", option, word, INT_MIN);
        UsageError("%s must be at least %lld, not %s", option, minimum, word);
    }
    return (int)v;
}

// strtod also accepts "inf", "nan" and hexadecimal, and gives infinity on overflow, so a caller
// that needs a finite value or a range must test for it.
double DoubleArgument(const char *option, const char *word) {
    char *end;
    double v = strtod(word, &end);
    if (end == word || *end != '\0' || isspace((unsigned char)word[0]))
        UsageError("%s needs a number, not '%s'", option, word);
    return v;
}

// Appends the sequences of all operands to one set. Only the pointers to the path words are stored
// in in->file, so the operands must outlive the input.
void ReadSequenceOperands(int count, char *const *operands, int M, SequenceInput *in) {
    in->compact = M >= 1 && M <= 255;
    for (int f = 0; f < count; f++) {
        const char *path = operands[f];
        FILE *fp = OpenInput(path);
        int before = in->count();
        char fault[256] = "";
        // A read error that leaves errno at 0 has no system reason to show, and is reported in the
        // reader's own words instead.
        errno = 0;
        int status = HMMReadSequenceSet(fp, M, &in->set, fault, sizeof fault);
        if (status == HMM_ERR_IO && errno != 0) RefuseRead(path, errno);
        if (status != HMM_OK) Refuse("%s: %s", InputName(path), fault[0] ? fault : HMMStatusText(status));
        CloseInput(fp);
        size_t entries = (size_t)in->count();
        const char **file = static_cast<const char **>(realloc(in->file, entries * sizeof *file));
        // realloc may have released the old block, so each new pointer is stored before either
        // failure is acted on.
        if (file != nullptr) in->file = file;
        int *index = static_cast<int *>(realloc(in->index, entries * sizeof *index));
        if (index != nullptr) in->index = index;
        if (file == nullptr || index == nullptr) Refuse("%s: out of memory", InputName(path));
        for (int k = before; k < in->count(); k++) {
            in->file[k] = path;
            // Numbering restarts in each file: after a first file of 3 sequences, those at k = 3
            // and 4 are sequences 1 and 2 of the second.
            in->index[k] = k - before + 1;
            if (in->T(k) > in->longest) in->longest = in->T(k);
        }
    }
    // The symbol check below is made only when M lies outside 1..255.
    if (in->compact) return;
    for (int k = 0; k < in->count(); k++) {
        char where[PATH_MAX + 32];
        snprintf(where, sizeof where, "%s: sequence %d", InputName(in->file[k]), in->index[k]);
        CheckSymbols(where, in->T(k), in->sequence(k)->O, M);
    }
}

// Standard input can be read only once, so the sequences and the label file together may name it
// once. Call this before any of them is opened.
void CheckSequenceOperands(int count, char *const *operands, const char *labels) {
    bool standard_input = labels != nullptr && strcmp(labels, "-") == 0;
    for (int f = 0; f < count; f++) {
        if (strcmp(operands[f], "-") != 0) continue;
        if (standard_input) UsageError("'-' (standard input) given twice");
        standard_input = true;
    }
}

// The labels pointers inside set refer to label_set's arrays, so both sets are released together.
// The emptied structure can be filled again.
void FreeSequenceInput(SequenceInput *in) {
    HMMFreeSequenceSet(&in->set);
    HMMFreeSequenceSet(&in->label_set);
    free(in->file);
    free(in->index);
    *in = SequenceInput{};
}

// Must follow ReadSequenceOperands, whose counts and lengths the labels are compared with.
void ReadLabelFile(const char *path, int N, SequenceInput *in) {
    const char *name = InputName(path);
    FILE *fp = OpenInput(path);
    HMMSequenceSet &labels = in->label_set;
    char fault[256] = "";
    errno = 0;
    // Read with 0 in place of M, because labels have a range of their own, 0..N, which is checked
    // below.
    int status = HMMReadSequenceSet(fp, 0, &labels, fault, sizeof fault);
    if (status == HMM_ERR_IO && errno != 0) RefuseRead(path, errno);
    if (status != HMM_OK) Refuse("%s: %s", name, fault[0] ? fault : HMMStatusText(status));
    CloseInput(fp);
    if (labels.count != in->count())
        Refuse("%s: %d label %s for %d %s", name, labels.count, labels.count == 1 ? "sequence" : "sequences",
               in->count(), in->count() == 1 ? "sequence" : "sequences");
    for (int k = 0; k < labels.count; k++) {
        const HMMSequence &l = labels.seq[k];
        if (l.T != in->T(k))
            Refuse("%s: sequence %d: %d labels for the %d positions of sequence %d of %s", name, k + 1,
                   l.T, in->T(k), in->index[k], InputName(in->file[k]));
        // The counter is wider than T, so stepping past a length of INT_MAX does not overflow.
        for (long long t = 1; t <= l.T; t++) {
            int label = l.O[t];
            if (label < 0 || label > N)
                Refuse("%s: sequence %d: position %lld holds %d, not a state label (0..%d)", name, k + 1, t,
                       label, N);
        }
        // Borrowed, not copied: label_set must live as long as the sequences are used.
        in->set.seq[k].labels = l.O;
    }
}

size_t MemoryArgument(const char *option, const char *word) {
    char *end;
    errno = 0;
    unsigned long long v = strtoull(word, &end, 10);
    // strtoull would accept "-1" and wrap it to a huge value, so the word must begin with a digit.
    // Its overflow shows only in errno, which is why that was cleared.
    if (end == word || !isdigit((unsigned char)word[0]) || errno == ERANGE)
        UsageError("%s needs a size such as 512M or 4G, not '%s'", option, word);
    int shift = 0;
    // Suffixes are powers of 1024: "512M" is 512 shifted left by 20, or 536870912 bytes.
    switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: UsageError("%s needs a size such as 512M or 4G, not '%s'", option, word);
    }
    if (shift != 0 && end[1] != '\0') UsageError("%s needs a size such as 512M or 4G, not '%s'", option, word);
    // A larger v would lose its top bits in the shift below.
    if (shift != 0 && v > (SIZE_MAX >> shift)) UsageError("%s: '%s' is too large", option, word);
    return (size_t)v << shift;
}

size_t DefaultMemory() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return (size_t)1 << 30;
    // A quarter of physical memory, divided first so that the product stays small: 4194304 pages
    // of 4096 bytes (16 GiB) give 4 GiB.
    return (size_t)pages / 4 * (size_t)page;
}

// Returns 0 when the size is unknown, which RefuseOversizedModels takes as no limit, and SIZE_MAX
// when the product overflows.
size_t PhysicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    size_t bytes;
    if (__builtin_mul_overflow((size_t)pages, (size_t)page, &bytes)) return SIZE_MAX;
    return bytes;
}

void RefuseOversizedModels(int N, int M, int count) {
    // What InitHMM allocates: A (N x N) and B (N x M) as rows of doubles
    // with a pointer per row, and pi (N).
    size_t cells, bytes, pointers, total;
    // The doubles number (N + M + 1) * N: for N = 2 and M = 3 that is 12, or 96 bytes, and with
    // 8-byte pointers the rows add 32, so one model takes 128. The chain stops at the first
    // overflow and total is then unset, so overflow must be tested before total is read.
    bool overflow = __builtin_add_overflow((size_t)N, (size_t)M, &cells) ||
                    __builtin_add_overflow(cells, (size_t)1, &cells) ||
                    __builtin_mul_overflow(cells, (size_t)N, &cells) ||
                    __builtin_mul_overflow(cells, sizeof(double), &bytes) ||
                    __builtin_mul_overflow((size_t)N, 2 * sizeof(double *), &pointers) ||
                    __builtin_add_overflow(bytes, pointers, &bytes) ||
                    __builtin_mul_overflow(bytes, (size_t)count, &total);
    char what[96];
    if (count == 1)
        snprintf(what, sizeof what, "a random model of %d states and %d symbols", N, M);
    else
        snprintf(what, sizeof what, "%d random starts of %d states and %d symbols", count, N, M);
    size_t physical = PhysicalMemory();
    char need[32], have[32];
    if (overflow) Refuse("%s would take more than %s", what, ByteText(SIZE_MAX, need));
    if (physical != 0 && total > physical)
        Refuse("%s %s %s, more than the %s of physical memory", what, count == 1 ? "takes" : "take",
               ByteText(total, need), ByteText(physical, have));
}

// Returns buf itself, so two sizes in one message need two buffers. 1536 gives "1.5 KiB"; the
// units end at EiB.
const char *ByteText(size_t bytes, char buf[32]) {
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = (double)bytes;
    int u = 0;
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        u++;
    }
    if (u == 0)
        snprintf(buf, 32, "%zu bytes", bytes);
    else
        snprintf(buf, 32, "%.1f %s", v, units[u]);
    return buf;
}

namespace {

double monotonic_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

}  // namespace

namespace {

double g_line_drawn = -1.0;  // when Progress::line last drew, -1: never
// Guards g_line_drawn and keeps the drawing and erasing of concurrent threads apart.
pthread_mutex_t g_line_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void Progress::line(const char *format, ...) {
    if (!isatty(2)) return;
    pthread_mutex_lock(&g_line_lock);
    double now = monotonic_seconds();
    // A line that comes within a quarter of a second of the last one is dropped, not postponed.
    if (g_line_drawn < 0.0 || now - g_line_drawn >= 0.25) {
        g_line_drawn = now;
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // \r to the line's start, and \033[K clears what a longer line left.
        fprintf(stderr, "\rhmmpost: %s\033[K", text);
        fflush(stderr);
    }
    pthread_mutex_unlock(&g_line_lock);
}

void Progress::erase_line() {
    pthread_mutex_lock(&g_line_lock);
    if (g_line_drawn >= 0.0) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        // Lets the next line appear at once instead of waiting out the quarter second.
        g_line_drawn = -1.0;
    }
    pthread_mutex_unlock(&g_line_lock);
}

// A total below least, or a standard error that is not a terminal, leaves the object inactive, and
// update then returns at once.
Progress::Progress(const char *what, long long total, long long least)
    : what_(what), total_(total), active_(total >= least && isatty(2)) {
    if (active_) start_ = last_ = monotonic_seconds();
}

void Progress::update(long long done) {
    if (!active_) return;
    double now = monotonic_seconds();
    // The rate is taken from the first report on: work before it (such as
    // the passes that precede the first block of a table) is not counted.
    if (first_done_ < 0) {
        first_done_ = done;
        start_ = now;
        return;
    }
    if (now - last_ < 0.25) return;
    last_ = now;
    // If the first report was 10 and this one, 5 seconds later, is 60, the rate is 10 per second;
    // of a total of 100 the last 40 then need 4 seconds. The tests avoid dividing by zero.
    double rate = now > start_ ? (double)(done - first_done_) / (now - start_) : 0.0;
    double left = rate > 0.0 ? (double)(total_ - done) / rate : 0.0;
    // \r to the line's start, and \033[K clears what a longer line left.
    fprintf(stderr, "\rhmmpost: %s: %lld of %lld (%.0f%%), %.3g per second, %.0f s left\033[K", what_, done,
            total_, 100.0 * (double)done / (double)total_, rate, left);
    fflush(stderr);
    shown_ = true;
}

// Erases only what update has drawn. Calling it again does nothing, and updates after it are
// ignored.
void Progress::finish() {
    if (shown_) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
    shown_ = false;
    active_ = false;
}

// Closes the output as well, which puts the file in place, so the caller must not close it again.
// A failed write is refused before that point.
void WriteModel(Output *out, const HMM *phmm) {
    int status = HMMWriteExact(out->fp, phmm);
    const char *name = OutputName(out->path);
    if (status == HMM_ERR_IO) Refuse("%s: write failed: %s", name, strerror(errno));
    if (status != HMM_OK) Refuse("%s: cannot write the model: %s", name, HMMStatusText(status));
    CloseOutput(out);
}

void ReportSeed(int seed) { Report("seed %d", seed); }

// Adds modulo 2^32, since a signed sum past INT_MAX would be undefined: seed 2147483647 with k = 1
// gives -2147483648.
int OffsetSeed(int seed, long long k) { return (int)(unsigned)((unsigned long long)(unsigned)seed + (unsigned long long)k); }
