// Paths as open() takes them, the OSError of a failed read or write, and
// files written whole or not at all: into a temporary file beside the
// target, flushed to the disk, then renamed over it, so that a failure or a
// killed process never leaves a damaged target.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core.h"

namespace hmmpy {

Path::Path(py::handle obj) {
    py::module_ os = py::module_::import("os");
    name = os.attr("fspath")(obj);
    bytes = os.attr("fsencode")(name).cast<std::string>();
    // fopen would stop at the first NUL and open another file.
    if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    display = py::str(os.attr("fsdecode")(name));
}

void raise_os_error(int err, const Path &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.name.ptr());
    throw py::error_already_set();
}

namespace {

// The errno of a failed stream call, EIO when the C library set none.
int stream_error() { return errno ? errno : EIO; }

// Runs the writer on an open stream and closes it; the status of the
// writer, or HMM_ERR_IO with *err set.
int write_and_close(FILE *fp, const FileWriter &write, bool sync, int *err) {
    errno = 0;
    int status = write(fp);
    // A write the stream failed earlier leaves its error flag, whatever
    // the last flush says.
    if (status == HMM_OK && (std::fflush(fp) != 0 || std::ferror(fp))) status = HMM_ERR_IO;
    if (status == HMM_OK && sync && fsync(fileno(fp)) != 0) status = HMM_ERR_IO;
    if (status == HMM_ERR_IO && !*err) *err = stream_error();
    if (std::fclose(fp) != 0 && status == HMM_OK) {
        status = HMM_ERR_IO;
        *err = stream_error();
    }
    return status;
}

std::atomic<unsigned long> temporaries{0};

// A new file beside the target, named as a hidden file of the target's
// name, made with the permissions that a new target would get (0666 less
// the umask) or those of the target it replaces.
FILE *open_temporary(const std::string &target, const struct stat *old, std::string *temp,
                     int *err) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 100; attempt++) {
        // Unique within the process by the counter (never rand(): the
        // model and sequence draws own the C generator).
        *temp = folder + "." + base + "." + std::to_string(getpid()) + "." +
                std::to_string(temporaries.fetch_add(1)) + ".tmp";
        int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *err = errno;
            return nullptr;
        }
        if (old) (void)fchmod(fd, old->st_mode & 07777);
        FILE *fp = fdopen(fd, "w");
        if (!fp) {
            *err = errno;
            close(fd);
            unlink(temp->c_str());
        }
        return fp;
    }
    *err = EEXIST;
    return nullptr;
}

// The folder's entry for the new file is on the disk too.
void sync_folder(const std::string &target) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
}

}  // namespace

namespace {

// HMM_ERR_IO with *err the errno when the file cannot be opened or the
// stream fails, the reader's status otherwise, *err 0.
int read_file(const Path &path, const FaultReader &read, char *fault, size_t faultsize,
              int *err) {
    *err = 0;
    py::gil_scoped_release release;
    FILE *fp = std::fopen(path.bytes.c_str(), "r");
    if (!fp) {
        *err = errno;
        return HMM_ERR_IO;
    }
    errno = 0;
    int status = read(fp, fault, faultsize);
    if (status == HMM_ERR_IO || std::ferror(fp)) {
        status = HMM_ERR_IO;
        *err = stream_error();
    }
    std::fclose(fp);
    return status;
}

}  // namespace

void read_file_or_raise(const Path &path, const FaultReader &read, const std::string &refusal,
                        const std::string &lead) {
    char fault[256] = "";
    int err;
    int status = read_file(path, read, fault, sizeof fault, &err);
    if (err) raise_os_error(err, path);
    if (status == HMM_ERR_FORMAT)
        throw py::value_error(lead + path.display + ": " + refusal + fault);
    if (status != HMM_OK) raise_status(status, path.display);
}

int write_file_replacing(const Path &path, const FileWriter &write, int *err) {
    *err = 0;
    std::string target = path.bytes;
    // A link is followed, so that the file it names is the one replaced.
    struct stat st;
    if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char *resolved = realpath(target.c_str(), nullptr);
        if (resolved) {
            target = resolved;
            std::free(resolved);
        }
    }
    const bool exists = stat(target.c_str(), &st) == 0;
    // A device or a pipe is written in place: it cannot be replaced.
    if (exists && !S_ISREG(st.st_mode)) {
        FILE *fp = std::fopen(target.c_str(), "w");
        if (!fp) {
            *err = errno;
            return HMM_ERR_IO;
        }
        return write_and_close(fp, write, false, err);
    }
    std::string temp;
    FILE *fp = open_temporary(target, exists ? &st : nullptr, &temp, err);
    if (!fp) return HMM_ERR_IO;
    int status = write_and_close(fp, write, true, err);
    if (status == HMM_OK && std::rename(temp.c_str(), target.c_str()) != 0) {
        *err = errno;
        status = HMM_ERR_IO;
    }
    if (status != HMM_OK) {
        unlink(temp.c_str());
        return status;
    }
    sync_folder(target);
    return HMM_OK;
}

namespace {

// The sequences of a sequence file, symbols 0-based: a value v of the file
// becomes v - 1, whatever M a model may have (a 0 in the file, a -1 here,
// is refused by every question).
py::list read_sequences(py::handle path_obj) {
    HMMSequenceSet set{};
    struct Release {
        HMMSequenceSet *set;
        ~Release() { HMMFreeSequenceSet(set); }
    } release{&set};
    read_file_or_raise(
        Path(path_obj),
        [&](FILE *fp, char *fault, size_t size) {
            return HMMReadSequenceSet(fp, 0, &set, fault, size);
        },
        "not a sequence file: ");
    py::list out;
    for (int k = 0; k < set.count; k++) {
        const HMMSequence &s = set.seq[k];
        py::array_t<long long> a(s.T);
        long long *v = a.mutable_data();
        for (int t = 1; t <= s.T; t++) v[t - 1] = static_cast<long long>(s.O[t]) - 1;
        out.append(a);
    }
    return out;
}

// Writes the sequences in the file format, each as the library's
// PrintSequence writes one, through a temporary file as Model.save does.
void write_sequences(py::handle path_obj, py::handle sequences) {
    Path path(path_obj);
    SequenceData d = to_sequence_data(sequences, py::none(), INT_MAX - 1, 1);
    int status, err;
    {
        py::gil_scoped_release release;
        status = write_file_replacing(
            path,
            [&](FILE *fp) {
                for (Symbols &s : d.symbols) PrintSequence(fp, s.T(), s.data());
                return std::ferror(fp) ? HMM_ERR_IO : HMM_OK;
            },
            &err);
    }
    if (err) raise_os_error(err, path);
    if (status != HMM_OK) raise_status(status, path.display);
}

}  // namespace

void bind_files(py::module_ &mod) {
    mod.def("read_sequences", &read_sequences, py::arg("path"),
            R"doc(The sequences of a sequence file.

Parameters
----------
path : str, bytes or os.PathLike
    A file of one or more sequences, each a "T= <length>" header and its
    symbols (1-based in the file).

Returns
-------
list of numpy.ndarray
    One int64 array per sequence, symbols numbered from 0.

Raises
------
OSError
    When the file cannot be read.
ValueError
    "<path>: not a sequence file: ..." naming the sequence and position
    where the file breaks the format.)doc");
    mod.def("write_sequences", &write_sequences, py::arg("path"), py::arg("sequences"),
            R"doc(Writes sequences in the sequence file format.

Parameters
----------
path : str, bytes or os.PathLike
sequences : array_like or iterable of array_like
    One sequence or many, symbols non-negative integers numbered from 0
    (written 1-based).

The file is written beside the target under a hidden name, flushed to the
disk and renamed over the target when complete, as `Model.save` writes.)doc");
}

}  // namespace hmmpy
