// The model reader in both its uses: ReadHMM, which reads leniently and
// leaves the zero fill, and ReadHMMChecked, which stops at the first item it
// cannot read.  A model read either way is written back and copied.  ReadHMM
// must give the doubles that the formatted reads of the file format give,
// bit for bit, and the value scanner must consume and convert the input as
// fscanf's "%lf" does.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "floatscan.h"
#include "hmm.h"
#include "hmmpost.h"
#include "nrutil.h"
#include "textscan.h"

namespace {

// The reader allocates N*N + N*M values as soon as it has the header, by
// design; larger headers only measure the allocator.
constexpr long long kMaxValues = 1 << 20;

struct Header {
    bool m_read = false, n_read = false;
    int M = 0, N = 0;
};

// The two size lines as the reader reads them.
Header header_of(const uint8_t *data, size_t size) {
    Header h;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) return h;
    // The lenient reader goes on to "N=" from wherever "M=" stopped.
    h.m_read = textscan::scan_header(fp, "M=", &h.M);
    h.n_read = textscan::scan_header(fp, "N=", &h.N);
    fclose(fp);
    return h;
}

// One "%lf" on the input, by fscanf and by the scanner: the same result,
// the same bits, the same characters consumed, the same end-of-file state.
void compare_one_value(const uint8_t *data, size_t size) {
    double a = -1.5, b = -1.5;
    FILE *theirs = fmemopen(const_cast<uint8_t *>(data), size, "r");
    FILE *ours = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!theirs || !ours) abort();
    bool converted_a = fscanf(theirs, "%lf", &a) == 1, converted_b;
    {
        textscan::StreamReader in(ours);
        converted_b = floatscan::scan_double(in, &b);
    }
    if (converted_a != converted_b || memcmp(&a, &b, sizeof a) != 0 || ftell(theirs) != ftell(ours) ||
        (feof(theirs) != 0) != (feof(ours) != 0))
        abort();
    fclose(theirs);
    fclose(ours);
}

// The model as the formatted reads of the file format give it, each "%lf"
// that fails leaving its entry at zero.
void read_by_fscanf(const uint8_t *data, size_t size, HMM *h) {
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) abort();
    (void)!fscanf(fp, "M= %d\n", &h->M);
    (void)!fscanf(fp, "N= %d\n", &h->N);
    h->A = dmatrix(1, h->N, 1, h->N);
    h->B = dmatrix(1, h->N, 1, h->M);
    h->pi = dvector(1, h->N);
    (void)!fscanf(fp, "A:\n");
    for (int i = 1; i <= h->N; i++) {
        for (int j = 1; j <= h->N; j++) (void)!fscanf(fp, "%lf", &h->A[i][j]);
        (void)!fscanf(fp, "\n");
    }
    (void)!fscanf(fp, "B:\n");
    for (int j = 1; j <= h->N; j++) {
        for (int k = 1; k <= h->M; k++) (void)!fscanf(fp, "%lf", &h->B[j][k]);
        (void)!fscanf(fp, "\n");
    }
    (void)!fscanf(fp, "pi:\n");
    for (int i = 1; i <= h->N; i++) (void)!fscanf(fp, "%lf", &h->pi[i]);
    fclose(fp);
}

bool same_bits(const double *a, const double *b, int n) { return memcmp(a + 1, b + 1, n * sizeof *a) == 0; }

void compare_with_fscanf(const uint8_t *data, size_t size, const HMM &got) {
    HMM want{};
    read_by_fscanf(data, size, &want);
    if (want.N != got.N || want.M != got.M) abort();
    for (int i = 1; i <= got.N; i++)
        if (!same_bits(got.A[i], want.A[i], got.N) || !same_bits(got.B[i], want.B[i], got.M)) abort();
    if (!same_bits(got.pi, want.pi, got.N)) abort();
    FreeHMM(&want);
}

void write_and_copy(HMM *hmm) {
    FILE *out = fopen("/dev/null", "w");
    if (out) {
        PrintHMM(out, hmm);
        fclose(out);
    }
    HMM copy;
    CopyHMM(hmm, &copy);
    FreeHMM(&copy);
}

}  // namespace

// A size that both readers read alike: the digits of an int, nothing more.
bool plain_size(int value, bool read) { return read && value >= 0 && value < 100000; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    compare_one_value(data, size);
    Header h = header_of(data, size);
    // Sizes that are not read stay at the record's 0.  Negative sizes end
    // the lenient reader in nrerror, by design.
    long long N = h.n_read ? h.N : 0, M = h.m_read ? h.M : 0;
    if (N < 0 || M < 0 || N * N + N * M + N > kMaxValues) return 0;

    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) return 0;
    HMM lenient{};
    ReadHMM(fp, &lenient);
    fclose(fp);
    if (lenient.N != N || lenient.M != M) abort();
    // fscanf's "%d" is not defined past the range of an int.
    if (plain_size(h.M, h.m_read) && plain_size(h.N, h.n_read)) compare_with_fscanf(data, size, lenient);
    write_and_copy(&lenient);
    FreeHMM(&lenient);

    fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) return 0;
    HMM checked{};
    char fault[160];
    fault[0] = '\0';
    int ok = ReadHMMChecked(fp, &checked, fault, sizeof fault);
    fclose(fp);
    bool allocated = h.m_read && h.n_read && M >= 1 && N >= 1;
    if (ok && !allocated) abort();
    if (!ok && strnlen(fault, sizeof fault) == 0) abort();

    // The status form reads the same model and says the same.
    fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp) abort();
    HMM by_status{};
    char status_fault[160];
    int status = HMMReadModel(fp, &by_status, status_fault, sizeof status_fault);
    fclose(fp);
    if ((status == HMM_OK) != (ok != 0)) abort();
    if (status != HMM_OK && (status != HMM_ERR_FORMAT || strcmp(status_fault, fault) != 0)) abort();
    if (allocated) {
        if (ok) {
            if (by_status.N != checked.N || by_status.M != checked.M) abort();
            for (long long i = 1; i <= N; i++) {
                if (memcmp(&by_status.A[i][1], &checked.A[i][1], sizeof(double) * N) != 0 ||
                    memcmp(&by_status.B[i][1], &checked.B[i][1], sizeof(double) * M) != 0)
                    abort();
            }
            if (memcmp(&by_status.pi[1], &checked.pi[1], sizeof(double) * N) != 0) abort();
            write_and_copy(&checked);
        }
        FreeHMM(&checked);
        FreeHMM(&by_status);
    }
    return 0;
}
