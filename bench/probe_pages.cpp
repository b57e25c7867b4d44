// What the kernel charges for fresh memory: the system and wall time of
// first touching a block as large as the fit's full arrays at T = 2e7 and
// N = 8, in each form a program could ask for it.  Every form pays for
// zeroing the pages; this shows whether any pays much less than a plain
// first touch, and so whether holding the arrays whole can approach the
// checkpointed form's system time.  Each form runs in a child process of
// its own, so that no form inherits another's pages.
//
//     build/bench/probe_pages [MiB] [rounds]      (default 2600 MiB, 3 rounds)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

enum Form { kTouch, kPopulateWrite, kMapPopulate, kHugePages, kForms };
const char *const kNames[kForms] = {"first touch", "MADV_POPULATE_WRITE", "MAP_POPULATE",
                                    "MADV_HUGEPAGE + touch"};

// Writes one byte per 4 KiB page, as the passes' first writes do.
int take(Form form, size_t bytes) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (form == kMapPopulate ? MAP_POPULATE : 0);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return 1;
    char *c = (char *)p;
    if (form == kPopulateWrite && madvise(p, bytes, MADV_POPULATE_WRITE) != 0) return 2;
    if (form == kHugePages) madvise(p, bytes, MADV_HUGEPAGE);
    if (form == kTouch || form == kHugePages)
        for (size_t i = 0; i < bytes; i += 4096) c[i] = 1;
    return 0;
}

double seconds(const timeval &tv) { return tv.tv_sec + 1e-6 * tv.tv_usec; }

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 2600;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    printf("%zu MiB of fresh anonymous memory, %d rounds (seconds)\n", mib, rounds);
    for (int r = 0; r < rounds; r++)
        for (int f = 0; f < kForms; f++) {
            timespec start, end;
            clock_gettime(CLOCK_MONOTONIC, &start);
            pid_t child = fork();
            if (child == 0) _exit(take((Form)f, mib << 20));
            int status;
            rusage usage;
            if (child < 0 || wait4(child, &status, 0, &usage) < 0) return 1;
            clock_gettime(CLOCK_MONOTONIC, &end);
            double wall = (end.tv_sec - start.tv_sec) + 1e-9 * (end.tv_nsec - start.tv_nsec);
            printf("%-24s wall %6.3f  sys %6.3f%s\n", kNames[f], wall, seconds(usage.ru_stime),
                   WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (refused)");
        }
    return 0;
}
