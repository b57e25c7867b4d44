// compare: how well a state path agrees with the true one, the states of
// the path relabelled first, since a fitted model numbers its states in no
// particular order.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hmmpost_cli.h"

namespace {

const char kCompareHelp[] =
    "Usage: hmmpost compare <truth> <path>\n"
    "\n"
    "Compares the state paths of <path> with those of <truth>, sequence by\n"
    "sequence in order, over all their positions together.  Either file may\n"
    "hold its paths in any form hmmpost writes them: the sequence file form of\n"
    "'sample --states', or decode's lines, one per position or one per run\n"
    "(--segments), paths separated by an empty line ('-': standard input).\n"
    "The states of <path> are first relabelled one to one so that the most\n"
    "positions agree.  Prints the line \"accuracy <fraction>\n"
    "(<matches>/<positions>)\", the relabelling (each state of <path> and the\n"
    "state of <truth> it is given), and the confusion matrix: the positions of\n"
    "each pair of a true state (rows) and a relabelled state (columns).\n"
    "\n"
    "Options:\n"
    "  -h, --help             print this help\n";

struct Paths {
    const char *file;
    HMMPathSet set{};
    int states = 0;  // the largest state of any path

    explicit Paths(const char *path) : file(path) {
        FILE *fp = OpenInput(path);
        char fault[256] = "";
        errno = 0;
        int status = HMMReadPathSet(fp, &set, fault, sizeof fault);
        if (status == HMM_ERR_IO) RefuseRead(path, errno);
        if (status != HMM_OK) Refuse("%s: %s", InputName(path), fault[0] ? fault : HMMStatusText(status));
        CloseInput(fp);
        for (int k = 0; k < set.count; k++)
            for (int t = 1; t <= set.T[k]; t++)
                if (set.q[k][t] > states) states = set.q[k][t];
    }
    ~Paths() { HMMFreePathSet(&set); }
};

// The two sets must pair up: as many paths, each pair of one length.  The
// path file is named first, as the one measured against the truth.
void check_pairs(const Paths &truth, const Paths &path) {
    for (int k = 0; k < truth.set.count && k < path.set.count; k++)
        if (truth.set.T[k] != path.set.T[k])
            Refuse("%s: path %d has %d %s, path %d of %s %d", InputName(path.file), k + 1, path.set.T[k],
                   path.set.T[k] == 1 ? "position" : "positions", k + 1, InputName(truth.file), truth.set.T[k]);
    if (truth.set.count != path.set.count)
        Refuse("%s: %d %s for the %d of %s", InputName(path.file), path.set.count,
               path.set.count == 1 ? "path" : "paths", truth.set.count, InputName(truth.file));
}

int digits(long long x) {
    int d = 1;
    while (x >= 10) {
        x /= 10;
        d++;
    }
    return d;
}

// The report: the accuracy, the relabelling of the path's states and the
// confusion matrix with its columns in the relabelled order, so that its
// diagonal holds the matches; blocks separated by an empty line.
void write_report(int n, int path_states, const long long *confusion, const int *relabel, long long matches,
                  long long positions) {
    printf("accuracy %.6f (%lld/%lld)\n", (double)matches / (double)positions, matches, positions);
    printf("\nrelabelling (state of the path -> state of the truth)\n");
    for (int j = 1; j <= path_states; j++) printf("%5d -> %d\n", j, relabel[j - 1]);
    // column[i - 1]: the path state relabelled i.
    int *column = static_cast<int *>(malloc((size_t)n * sizeof(int)));
    if (column == nullptr) Refuse("out of memory for the confusion matrix");
    long long widest = 0;
    for (int j = 1; j <= n; j++) column[relabel[j - 1] - 1] = j;
    for (long long e = 0; e < (long long)n * n; e++)
        if (confusion[e] > widest) widest = confusion[e];
    int width = digits(widest) > digits(n) ? digits(widest) : digits(n);
    if (width < 5) width = 5;
    printf("\nconfusion (rows: states of the truth; columns: states of the path, relabelled)\n%5s", "");
    for (int i = 1; i <= n; i++) printf(" %*d", width, i);
    putchar('\n');
    for (int i = 1; i <= n; i++) {
        printf("%5d", i);
        for (int c = 1; c <= n; c++) printf(" %*lld", width, confusion[(long long)(i - 1) * n + (column[c - 1] - 1)]);
        putchar('\n');
    }
    free(column);
}

}  // namespace

int RunCompare(int argc, char **argv) {
    static const struct option longopts[] = {{nullptr, 0, nullptr, 0}};
    const CommandOptions options = {"", longopts, kCompareHelp};
    while (NextOption(argc, argv, options) != -1) {
    }
    if (argc - optind != 2) UsageError("compare takes two files, the truth and the path, not %d", argc - optind);
    CheckSequenceOperands(2, argv + optind);

    Paths truth(argv[optind]), path(argv[optind + 1]);
    check_pairs(truth, path);
    const Paths &widest = truth.states >= path.states ? truth : path;
    int n = widest.states;
    // The matrix has a cell per pair of states up to the largest named, so
    // a stray large state is refused here rather than paged in for ever.
    size_t cells = (size_t)n * (size_t)n, physical = PhysicalMemory();
    if (physical != 0 && cells > physical / sizeof(long long)) {
        char need[32], have[32];
        size_t bytes = cells <= SIZE_MAX / sizeof(long long) ? cells * sizeof(long long) : SIZE_MAX;
        Refuse("%s: state %d, the largest named, makes a confusion matrix of %s, more than the %s of physical "
               "memory", InputName(widest.file), n, ByteText(bytes, need), ByteText(physical, have));
    }
    long long *confusion = static_cast<long long *>(calloc((size_t)n * (size_t)n, sizeof(long long)));
    int *relabel = static_cast<int *>(malloc((size_t)n * sizeof(int)));
    if (confusion == nullptr || relabel == nullptr) Refuse("out of memory for a confusion matrix of %d states", n);
    long long positions = 0, matches = 0;
    for (int k = 0; k < truth.set.count; k++) {
        HMMConfusionAdd(confusion, n, truth.set.T[k], truth.set.q[k], path.set.q[k]);
        positions += truth.set.T[k];
    }
    int status = HMMBestRelabelling(n, confusion, relabel, &matches);
    if (status != HMM_OK) Refuse("the relabelling failed: %s", HMMStatusText(status));
    write_report(n, path.states, confusion, relabel, matches, positions);
    FinishStandardOutput();
    free(confusion);
    free(relabel);
    return 0;
}
