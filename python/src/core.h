// The pieces of the extension module that its source files share: the model
// record with storage of its own, the conversions from Python objects to the
// library's 1-based arrays, and the binding entry points of each file.
#ifndef HMMPY_CORE_H
#define HMMPY_CORE_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "hmm.h"
#include "hmmpost.h"

namespace hmmpy {

namespace py = pybind11;

// n doubles for the library's 1-based addressing.  The values start on a
// cache line: the kernels load rows in vectors, which are slower when they
// straddle lines, and rows placed by hand must be no worse aligned than the
// library's own allocations.  The block reaches before values(), so that
// values() - 1, the offset vector, points into it.
class AlignedBlock {
public:
    static constexpr size_t kAlign = 64;
    static constexpr size_t kLead = kAlign / sizeof(double);

    // Zero-filled, or with the values left as the allocator gives them for
    // working arrays that the library overwrites before it reads them.
    explicit AlignedBlock(size_t n);
    struct Uninitialized {};
    static constexpr Uninitialized uninitialized{};
    AlignedBlock(size_t n, Uninitialized);
    AlignedBlock(const AlignedBlock &other);
    AlignedBlock &operator=(const AlignedBlock &) = delete;

    double *values() { return p_.get() + kLead; }
    const double *values() const { return p_.get() + kLead; }
    size_t size() const { return n_; }

private:
    struct Free {
        void operator()(double *p) const { ::operator delete[](p, std::align_val_t(kAlign)); }
    };
    std::unique_ptr<double[], Free> p_;
    size_t n_;
};

// Offset-indexed rows [1..rows][1..columns] over contiguous row-major values,
// the form in which the library takes matrices: entry t points one element
// before the first value of row t.
class RowPointers {
public:
    RowPointers(double *values, size_t rows, size_t columns);
    double **get() { return rows_.data(); }

private:
    std::vector<double *> rows_;
};

// A model whose arrays live in storage owned by the object: A, B and pi are
// contiguous row-major blocks that numpy can view, and row pointers give the
// library its 1-based addressing over them.
class Model {
public:
    static constexpr const char *kMadeBy = "Model(A, B, pi), Model.load(path) or Model.random(...)";

    Model(int N, int M);
    Model(const Model &other);
    Model &operator=(const Model &) = delete;

    int N() const { return hmm_.N; }
    int M() const { return hmm_.M; }
    // The library's routines take the record by non-const pointer even when
    // they only read it.
    HMM *hmm() const { return const_cast<HMM *>(&hmm_); }

    double *A() { return a_.values(); }  // [N][N], 0-based
    double *B() { return b_.values(); }  // [N][M]
    double *pi() { return pi_.values(); } // [N]
    const double *A() const { return a_.values(); }
    const double *B() const { return b_.values(); }
    const double *pi() const { return pi_.values(); }

    // Takes over the values of a record filled by the library (ReadHMM,
    // InitHMM) and releases its arrays.
    static std::unique_ptr<Model> adopt(HMM *library_model);

private:
    void link();

    AlignedBlock a_, b_, pi_;
    std::unique_ptr<RowPointers> a_rows_, b_rows_;
    HMM hmm_;
};

// A sequence in the library's numbering: symbols 1..M at o[1..T], o[0]
// unused, so that data() is the offset-indexed vector that the routines take.
struct Symbols {
    std::vector<int> o;
    int T() const { return static_cast<int>(o.size()) - 1; }
    int *data() { return o.data(); }
    HMMSequence view() const { return HMMSequence{T(), o.data(), nullptr, nullptr}; }
};

// A 1-based int vector [1..T] that becomes a 0-based numpy array in place:
// the library writes into the array itself, entry 0 unused, and what Python
// gets is the view of entries 1..T.
class IndexVector {
public:
    explicit IndexVector(int T) : block_(1 + static_cast<py::ssize_t>(T)) {}
    int *get() { return block_.mutable_data(); }
    py::array_t<int> to_zero_based() {
        int *v = block_.mutable_data();
        const py::ssize_t T = block_.size() - 1;
        for (py::ssize_t t = 1; t <= T; t++) v[t] -= 1;
        return py::array_t<int>({T}, {static_cast<py::ssize_t>(sizeof(int))}, v + 1, block_);
    }

private:
    py::array_t<int> block_;
};

// Converts a one-dimensional array of integers lo..hi (any integer dtype,
// or anything numpy turns into one) to an offset-indexed vector o[1..T] of
// value + 1, the library's numbering; o[0] is unused.  Every refusal begins
// with `what`; `noun` names a value ("symbol").
std::vector<int> to_offset_ints(py::handle obj, long long lo, long long hi, const std::string &what,
                                const char *noun);

// Symbols 0..M-1 in the library's numbering.
Symbols to_symbols(py::handle seq, int M, const std::string &what);

// One sequence rather than many: a 1-D array, or a list or tuple that
// starts with a number.
bool is_one_sequence(py::handle sequences);

// Converts a sequence argument that may hold one sequence (a 1-D array, or
// a list or tuple of numbers) or many (a 2-D array, or any other iterable of
// 1-D arrays).
std::vector<Symbols> to_symbol_set(py::handle sequences, int M);

// Sequences and their labels (none, or one label array per sequence, -1
// unknown and 0..N-1 a state, in the library's numbering 0..N), and
// whether they were given as one sequence.
struct SequenceData {
    std::vector<Symbols> symbols;
    std::vector<std::vector<int>> labels;  // empty: no labels
    bool one = false;
    // The library's views, valid while the data lives.
    std::vector<HMMSequence> views() const;
};
SequenceData to_sequence_data(py::handle sequences, py::handle labels, int M, int N);

// A numeric array of the given number of dimensions as a C-contiguous float64
// array; `name` is the argument's name in the messages.
py::array_t<double> to_float_array(py::handle obj, const char *name, int ndim);

// An integer argument within [lo, hi], or a ValueError naming it.
long long to_integer(py::handle obj, const char *name, long long lo, long long hi);

// Item k of the state that a __setstate__ is given, named `name` in the
// messages.  A state made by hand with an item of the wrong type is a
// TypeError, as an argument of the wrong type is (pybind11's own cast would
// raise RuntimeError); an integer outside [lo, hi] and the range of T, a
// ValueError.
template <typename T>
T state_item(const py::tuple &state, size_t k, const char *name,
             long long lo = std::numeric_limits<long long>::min(),
             long long hi = std::numeric_limits<long long>::max()) {
    py::object item = state[k];
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        long long low = std::max<long long>(lo, std::numeric_limits<T>::min());
        long long high = std::min<long long>(hi, std::numeric_limits<T>::max());
        return static_cast<T>(to_integer(item, name, low, high));
    } else if constexpr (std::is_base_of_v<py::object, T>) {
        return item.cast<T>();  // an object of another type is pybind11's TypeError
    } else {
        static_assert(std::is_same_v<T, bool> || std::is_floating_point_v<T>);
        try {
            return item.cast<T>();
        } catch (const py::cast_error &) {
            throw py::type_error(std::string(name) + " must be " +
                                 (std::is_same_v<T, bool> ? "True or False" : "a real number") + ", got " +
                                 std::string(py::str(py::type::handle_of(item).attr("__name__"))));
        }
    }
}

// A path argument as open() takes it (str, bytes or os.PathLike): the name
// as the caller gave it (for OSError), its bytes for the C library, and its
// text for the messages.  An embedded NUL is refused.
struct Path {
    explicit Path(py::handle obj);
    py::object name;
    std::string bytes;
    std::string display;
};

// The OSError subclass that open() would raise for err, with the file name.
[[noreturn]] void raise_os_error(int err, const Path &path);

// Reads a file with one of the library's readers, read(fp, fault,
// faultsize), run without the GIL, which describes in fault what breaks the
// format; then raises what went wrong: the OSError of a file that cannot be
// read or a stream that fails (a directory, a device error: no fault of the
// content, whatever the reader made of it), the ValueError
// "<lead><file>: <refusal><fault>" of content the reader refuses, the
// exception of any other status.
using FaultReader = std::function<int(FILE *fp, char *fault, size_t faultsize)>;
void read_file_or_raise(const Path &path, const FaultReader &read, const std::string &refusal,
                        const std::string &lead = "");

// Writes a file through `write` (a status of the library's writers) into a
// temporary file in the target's folder, flushed and synced, and renames it
// over the target only when all of it is written: the target is whole, old
// or new, whatever happens.  A device or a pipe is written in place.  A
// failed call sets *err to its errno (0 otherwise).  Needs no GIL.
using FileWriter = std::function<int(FILE *)>;
int write_file_replacing(const Path &path, const FileWriter &write, int *err);

// Raises the Python exception that describes a workflow routine's status.
[[noreturn]] void raise_status(int status, const std::string &context);

// The first Python error of a callback from the library, through which no
// exception may pass: kept while the library runs, raised once it has
// returned and the GIL is held again.  A C++ exception keeps its Python
// type (ValueError for py::value_error, MemoryError for std::bad_alloc).
class KeptError {
public:
    // In a catch block, with the GIL held.
    void keep_current() {
        if (error_) return;
        try {
            throw;
        } catch (py::error_already_set &e) {
            error_.emplace(std::move(e));
            return;
        } catch (const py::builtin_exception &e) {
            e.set_error();
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        error_.emplace();
    }
    explicit operator bool() const { return error_.has_value(); }
    void raise_if_kept() {
        if (!error_) return;
        py::error_already_set e = std::move(*error_);
        error_.reset();
        throw e;
    }

private:
    std::optional<py::error_already_set> error_;
};

// Held around the library's routines that reseed and draw from the one C
// generator, so that threads sampling at once each get their seed's draws.
std::mutex &random_source_mutex();

// A model of the arrays given, as Model(A, B, pi) takes them.  `checked`:
// negative and non-finite entries refused (ValueError) and rows that do not
// sum to 1 warned of, as for every model from outside; unchecked for a
// pickled model, which travels as it is.
std::unique_ptr<Model> model_from_arrays(py::handle A, py::handle B, py::handle pi,
                                         bool checked);
// The checks of a model from outside; `where` begins the messages (a file
// name and ": ", or nothing).
void check_model_values(const Model &m, const std::string &where);

// Python can make an object of a bound class without running its __init__
// (Model.__new__(Model)); its storage was never written, and reading the
// sizes in it would ask for any amount of memory or crash.  Such an object is
// refused with a TypeError before any of it is read; `how` says how to make
// a proper one.
inline void require_initialised(py::handle obj, const std::type_info &type, const char *how) {
    const py::detail::type_info *info = py::detail::get_type_info(type);
    if (!info || !PyObject_TypeCheck(obj.ptr(), info->type)) return;
    auto *inst = reinterpret_cast<py::detail::instance *>(obj.ptr());
    py::detail::value_and_holder v_h = inst->get_value_and_holder(info, false);
    if (!v_h || !v_h.holder_constructed())
        throw py::type_error(std::string(info->type->tp_name) +
                             " object was never initialised: make one with " + how);
}

// Every class bound by the module says how a proper object of it is made,
// as a static kMadeBy; its arguments and selves pass the check above.
template <typename T, typename = void>
struct RefusesUninitialised : std::false_type {};
template <typename T>
struct RefusesUninitialised<T, std::void_t<decltype(T::kMadeBy)>> : std::true_type {};

// The options as the package's fit resolved them (hmmpost._options: numbers
// of the right kinds and ranges, checked there).
struct FitSettings {
    static constexpr const char *kMadeBy = "hmmpost._options.fit_settings(...)";
    int rule;
    double prior_A, prior_B, prior_pi;
    int fix;
    double tolerance, rtol;
};
// The library's options of a fit from its settings, with max_iter (None: no
// cap) and the callback (None or a callable) checked here, where the limits
// of int are known.
HMMFitOptions fit_options(const FitSettings &settings, py::handle max_iter, py::handle callback);
// A fit that did not end in a finite model of finite log-likelihood raises
// FitError naming the cause; one that did returns.
void raise_if_failed(int status, const HMMFitResult &r, const Model &fitted, bool one_sequence);

void bind_model(py::module_ &m);
void bind_questions(py::class_<Model> &cls);
void bind_files(py::module_ &m);
void bind_modelchoice(py::module_ &m);
void bind_counts(py::module_ &m);
void bind_fit(py::module_ &m);
void bind_totals(py::module_ &m);

}  // namespace hmmpy

namespace pybind11::detail {

template <typename T>
class type_caster<T, std::enable_if_t<hmmpy::RefusesUninitialised<T>::value>>
    : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        hmmpy::require_initialised(src, typeid(T), T::kMadeBy);
        return type_caster_base<T>::load(src, convert);
    }
};

}  // namespace pybind11::detail

#endif
