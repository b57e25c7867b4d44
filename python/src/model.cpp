// The Model class: construction (from arrays, a file, a seed), the model
// file writer, sampling, and the per-sequence questions (posterior, decode,
// score).  Models are immutable from Python; a fit returns a new one.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>

#include "core.h"

namespace hmmpy {

// Allocates kLead extra doubles in front of the n values, on a kAlign boundary, and zeroes both
// parts, so that a new Model starts from zeros rather than from whatever the memory held.
AlignedBlock::AlignedBlock(size_t n)
    : p_(static_cast<double *>(::operator new[]((kLead + n) * sizeof(double),
                                                std::align_val_t(kAlign)))),
      n_(n) {
    std::fill(p_.get(), p_.get() + kLead + n, 0.0);
}

// The same layout with the fill left out, for large tables that are written in full anyway. The
// contents are indeterminate, so the caller must write each entry before reading it.
AlignedBlock::AlignedBlock(size_t n, Uninitialized)
    : p_(static_cast<double *>(::operator new[]((kLead + n) * sizeof(double),
                                                std::align_val_t(kAlign)))),
      n_(n) {}

// Delegates to the zero-filling constructor for a block of its own, then copies just the n values.
// The two blocks share no memory afterwards.
AlignedBlock::AlignedBlock(const AlignedBlock &other) : AlignedBlock(other.n_) {
    std::copy(other.values(), other.values() + n_, values());
}

// Builds a table that lets a flat, row-major block be indexed from 1 in both directions. With 2
// rows of 3 columns, rows_[2] is values + 2, so rows_[2][1] is values[3], the first entry of the
// second row.
RowPointers::RowPointers(double *values, size_t rows, size_t columns) : rows_(1 + rows) {
    rows_[0] = nullptr;
    for (size_t t = 1; t <= rows; t++) rows_[t] = values + (t - 1) * columns - 1;
}

// N is widened before the multiplication because the product can exceed an int: 50000 states give
// 2,500,000,000 transitions. N and M must be stored before link(), which reads them.
Model::Model(int N, int M)
    : a_(static_cast<size_t>(N) * N), b_(static_cast<size_t>(N) * M), pi_(N) {
    hmm_.N = N;
    hmm_.M = M;
    link();
}

// The blocks are copied in depth, but the pointers in hmm_ must be made anew. Taken over from
// other, they would refer to its arrays and dangle once it is destroyed.
Model::Model(const Model &other) : a_(other.a_), b_(other.b_), pi_(other.pi_) {
    hmm_.N = other.hmm_.N;
    hmm_.M = other.hmm_.M;
    link();
}

// Points the library's struct into this object's own blocks. It has to run in each constructor,
// after the blocks exist and the sizes are set. Taking one off pi makes hmm_.pi[1] the first
// state's entry, in line with the rows of A and B.
void Model::link() {
    a_rows_ = std::make_unique<RowPointers>(a_.values(), hmm_.N, hmm_.N);
    b_rows_ = std::make_unique<RowPointers>(b_.values(), hmm_.N, hmm_.M);
    hmm_.A = a_rows_->get();
    hmm_.B = b_rows_->get();
    hmm_.pi = pi_.values() - 1;
}

// Moves a library-built model into a Model and takes over the arrays of h: they are freed on
// success and on failure alike, so the caller must not free them again. The struct itself stays
// the caller's.
std::unique_ptr<Model> Model::adopt(HMM *h) {
    std::unique_ptr<Model> m;
    try {
        m = std::make_unique<Model>(h->N, h->M);
    } catch (...) {
        // No Model exists yet to report through, so the arrays are released here before the
        // exception goes on.
        FreeHMM(h);
        throw;
    }
    // Copies row by row, which asks nothing about how the rows of h lie relative to each other.
    // The + 1 skips the unused slot 0 of the 1-based rows.
    for (int i = 1; i <= h->N; i++) {
        std::memcpy(m->hmm_.A[i] + 1, h->A[i] + 1, sizeof(double) * h->N);
        std::memcpy(m->hmm_.B[i] + 1, h->B[i] + 1, sizeof(double) * h->M);
    }
    std::memcpy(m->hmm_.pi + 1, h->pi + 1, sizeof(double) * h->N);
    FreeHMM(h);
    return m;
}

namespace {

using Array = py::array_t<double>;
using IntArray = py::array_t<int>;

// A read-only view of a block of the model that keeps the model alive.
Array view(py::object self, const double *data, std::vector<py::ssize_t> shape) {
    // Row-major strides in bytes, built from the last dimension backwards: a shape of (2, 3) gives
    // (24, 8).
    std::vector<py::ssize_t> strides;
    py::ssize_t stride = sizeof(double);
    for (size_t d = shape.size(); d-- > 0;) {
        strides.insert(strides.begin(), stride);
        stride *= shape[d];
    }
    // Passing self as the base makes numpy share the data instead of copying it, and hold a
    // reference to the model for as long as the array lives.
    Array a(shape, strides, data, self);
    // pybind11 leaves an array over such a base writable. Without this, Python code could change a
    // model in place.
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

// The entry of a block named as Python indexes it: A[1, 0], pi[2].
std::string entry_name(const char *block, size_t k, size_t columns) {
    // A columns of 0 marks a vector with a single index. Otherwise the flat position is split: k =
    // 5 with 3 columns reads [1, 2].
    if (columns == 0) return std::string(block) + "[" + std::to_string(k) + "]";
    return std::string(block) + "[" + std::to_string(k / columns) + ", " +
           std::to_string(k % columns) + "]";
}

// Python's own float text, so that a message shows 0.1 where std::to_string would give 0.100000.
std::string number_text(double v) { return py::str(py::float_(v)); }

// Probabilities are finite and not negative; anything else would run
// through every pass as NaN or as a negative "probability".
void check_entries(const double *v, size_t n, size_t columns, const char *block,
                   const std::string &where) {
    for (size_t k = 0; k < n; k++) {
        // Tested before the sign, so minus infinity is reported as not finite. NaN has to be
        // caught here because it compares false with 0.0 and would pass the next test. A negative
        // zero is accepted.
        if (!std::isfinite(v[k]))
            throw py::value_error(where + entry_name(block, k, columns) + " is not finite (" +
                                  number_text(v[k]) + ")");
        if (v[k] < 0.0)
            throw py::value_error(where + entry_name(block, k, columns) + " is negative (" +
                                  number_text(v[k]) + ")");
    }
}

// A row that is no distribution is worth a warning, not a refusal: the
// classic re-estimation rule leaves rows that sum to a little more than 1.
void warn_rows(const double *v, size_t rows, size_t columns, const char *block,
               const std::string &where) {
    for (size_t i = 0; i < rows; i++) {
        double sum = 0.0;
        for (size_t j = 0; j < columns; j++) sum += v[i * columns + j];
        // The tolerance grows with the row length: 4e-9 for 4 columns. The comparison is negated
        // so that a NaN sum, for which <= is false, also warns.
        if (!(std::fabs(sum - 1.0) <= 1e-9 * static_cast<double>(columns))) {
            // A block of one row is named without a row number. That covers pi, and also A and B
            // of a one-state model.
            std::string row = rows == 1 ? std::string(block)
                                        : std::string(block) + " row " + std::to_string(i);
            std::string text = where + row + " sums to " + number_text(sum) + ", not 1";
            // A nonzero result means that the warning filters turned the warning into an
            // exception. It is already set in Python and must be passed on.
            if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0)
                throw py::error_already_set();
        }
    }
}

}  // namespace

// All refusals come before the first warning, so a model that is rejected for a bad entry does not
// warn as well. pi goes in as a vector for naming entries, but as one row of N for the sum.
void check_model_values(const Model &m, const std::string &where) {
    const size_t N = static_cast<size_t>(m.N()), M = static_cast<size_t>(m.M());
    check_entries(m.A(), N * N, N, "A", where);
    check_entries(m.B(), N * M, M, "B", where);
    check_entries(m.pi(), N, 0, "pi", where);
    warn_rows(m.A(), N, N, "A", where);
    warn_rows(m.B(), N, M, "B", where);
    warn_rows(m.pi(), 1, N, "pi", where);
}

namespace {

std::unique_ptr<Model> load(py::handle path_obj) {
    Path path(path_obj);
    HMM h{};
    // A failure past the sizes leaves an empty model to release.
    struct Release {
        // Frees the arrays of h on leaving the scope, for instance when reading throws; a null
        // pointer disarms it.
        HMM *h;
        ~Release() {
            if (h) FreeHMM(h);
        }
    } release{&h};
    // Worded as the programs word it.
    read_file_or_raise(
        path, [&](FILE *fp, char *fault, size_t size) { return HMMReadModel(fp, &h, fault, size); },
        "not a model file: cannot read ");
    // Must come before the call, not after it: adopt frees the arrays even when it throws, and an
    // armed guard would then free them a second time.
    release.h = nullptr;  // adopt releases the arrays
    std::unique_ptr<Model> m = Model::adopt(&h);
    check_model_values(*m, path.display + ": ");
    return m;
}

void save(const Model &m, py::handle path_obj) {
    Path path(path_obj);
    int status, err;
    {
        py::gil_scoped_release release;
        status = write_file_replacing(
            path, [&](FILE *fp) { return HMMWriteExact(fp, m.hmm()); }, &err);
    }
    // A system error is raised first, as an OSError for the path; the library's status is looked
    // at when there was none.
    if (err) raise_os_error(err, path);
    if (status != HMM_OK) raise_status(status, path.display);
}

std::unique_ptr<Model> random_model(py::handle n_states, py::handle n_symbols, py::handle seed) {
    int N = static_cast<int>(to_integer(n_states, "n_states", 1, INT_MAX));
    int M = static_cast<int>(to_integer(n_symbols, "n_symbols", 1, INT_MAX));
    int s = static_cast<int>(to_integer(seed, "seed", INT_MIN, INT_MAX));
    // InitHMM ends the process when an allocation fails, so the space it
    // will ask for (and the copy this object keeps) is tried first.
    size_t values = static_cast<size_t>(N) * (static_cast<size_t>(N) + M + 1);
    // Dividing the limit avoids forming a byte count that could wrap around and make the trial
    // allocation too small.
    if (values > SIZE_MAX / (2 * sizeof(double))) throw std::bad_alloc();
    void *trial = std::malloc(2 * values * sizeof(double));
    if (!trial) throw std::bad_alloc();
    std::free(trial);
    HMM h{};
    {
        py::gil_scoped_release release;
        // Taken after the GIL is released, and released before the GIL is taken back, since
        // destructors run in reverse order. A thread holding this mutex therefore does not wait
        // for the GIL, which rules out a deadlock between the two. sample uses the same mutex, so
        // seeded draws do not interleave.
        std::lock_guard<std::mutex> lock(random_source_mutex());
        InitHMM(&h, N, M, s);
    }
    return Model::adopt(&h);
}

py::tuple sample(const Model &m, py::handle length, py::handle seed) {
    // The upper bound keeps T + 1 within an int.
    int T = static_cast<int>(to_integer(length, "length", 1, INT_MAX - 1));
    int s = static_cast<int>(to_integer(seed, "seed", INT_MIN, INT_MAX));
    IndexVector O(T), q(T);
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(random_source_mutex());
        GenSequenceArray(m.hmm(), s, T, O.get(), q.get());
    }
    // Creates Python objects, so it stays outside the block that gives up the GIL.
    return py::make_tuple(O.to_zero_based(), q.to_zero_based());
}

}  // namespace

// Shapes are checked in either mode; checked governs just the values, meaning the refusal of bad
// entries and the warnings about row sums.
std::unique_ptr<Model> model_from_arrays(py::handle A_obj, py::handle B_obj, py::handle pi_obj,
                                         bool checked) {
    Array A = to_float_array(A_obj, "A", 2);
    Array B = to_float_array(B_obj, "B", 2);
    Array pi = to_float_array(pi_obj, "pi", 1);
    const py::ssize_t N = A.shape(0);
    if (A.shape(1) != N)
        throw py::value_error("A must be square, got " + std::to_string(N) + " rows of " +
                              std::to_string(A.shape(1)));
    // An empty 0 by 0 array passes the square test, so it is turned away separately.
    if (N < 1) throw py::value_error("A must have at least one state");
    if (N > INT_MAX) throw py::value_error("A has more states than the library takes");
    if (B.shape(0) != N)
        throw py::value_error("B must have one row per state (" + std::to_string(N) + "), got " +
                              std::to_string(B.shape(0)));
    const py::ssize_t M = B.shape(1);
    if (M < 1) throw py::value_error("B must have at least one symbol");
    if (M > INT_MAX) throw py::value_error("B has more symbols than the library takes");
    if (pi.shape(0) != N)
        throw py::value_error("pi must have one entry per state (" + std::to_string(N) +
                              "), got " + std::to_string(pi.shape(0)));
    auto m = std::make_unique<Model>(static_cast<int>(N), static_cast<int>(M));
    // A plain memcpy relies on to_float_array returning contiguous row-major data; a strided or
    // column-major array would land in the wrong entries.
    std::memcpy(m->A(), A.data(), sizeof(double) * A.size());
    std::memcpy(m->B(), B.data(), sizeof(double) * B.size());
    std::memcpy(m->pi(), pi.data(), sizeof(double) * pi.size());
    if (checked) check_model_values(*m, "");
    return m;
}

void bind_model(py::module_ &mod) {
    py::class_<Model> cls(mod, "Model", R"doc(
A discrete hidden Markov model of N states and M symbols.

Parameters
----------
A : array_like, shape (N, N)
    Transition probabilities: A[i, j] that of moving from state i to j.
B : array_like, shape (N, M)
    Emission probabilities: B[i, k] that of symbol k in state i.
pi : array_like, shape (N,)
    Probabilities of the states at the first position.

States and symbols are numbered from 0.  The values are copied; a model
never changes once made (a fit returns a new one).

Raises
------
TypeError
    For values that are not real numbers.
ValueError
    For shapes that do not fit together, and for entries that are negative
    or not finite.

Warns
-----
UserWarning
    For a row that does not sum to 1 within 1e-9 times its length.)doc");
    cls.def(py::init([](py::handle A, py::handle B, py::handle pi) {
                return model_from_arrays(A, B, pi, true);
            }),
            py::arg("A"), py::arg("B"), py::arg("pi"))
        .def_static("load", &load, py::arg("path"), R"doc(Reads a model file.

Parameters
----------
path : str, bytes or os.PathLike
    A file in the format of ``hmmpost fit`` (1-based in the file).

Returns
-------
Model

Raises
------
OSError
    When the file cannot be read (FileNotFoundError, IsADirectoryError, ...).
ValueError
    "<path>: not a model file: cannot read ..." for a file of another
    format; and, as Model(), for negative or non-finite entries.)doc")
        .def("save", &save, py::arg("path"), R"doc(Writes the model file.

Every value is written with 17 significant digits, so that `load` gives
the same doubles.  The file is written beside the target under a hidden
name, flushed to the disk and renamed over the target when complete, so
that a failure leaves the old file as it was.

Parameters
----------
path : str, bytes or os.PathLike)doc")
        .def_static("random", &random_model, py::arg("n_states"), py::arg("n_symbols"),
                    py::arg("seed"), R"doc(The random model that ``hmmpost init -s seed`` draws.

Parameters
----------
n_states, n_symbols : int
seed : int
    In the range of a C int.)doc")
        .def_property_readonly("n_states", &Model::N, "N, the number of states.")
        .def_property_readonly("n_symbols", &Model::M, "M, the number of symbols.")
        .def_property_readonly(
            "A",
            [](py::object self) {
                // The getters take the Python object rather than a Model reference because view
                // needs it as the owner of the array.
                const Model &m = self.cast<const Model &>();
                return view(self, m.A(), {m.N(), m.N()});
            },
            "The (N, N) transition probabilities, a read-only view.")
        .def_property_readonly(
            "B",
            [](py::object self) {
                const Model &m = self.cast<const Model &>();
                return view(self, m.B(), {m.N(), m.M()});
            },
            "The (N, M) emission probabilities, a read-only view.")
        .def_property_readonly(
            "pi",
            [](py::object self) {
                const Model &m = self.cast<const Model &>();
                return view(self, m.pi(), {m.N()});
            },
            "The (N,) initial probabilities, a read-only view.")
        .def("sample", &sample, py::arg("length"), py::arg("seed"),
             R"doc(A sequence drawn from the model, as ``hmmpost sample`` draws it.

Parameters
----------
length : int
seed : int

Returns
-------
symbols, states : numpy.ndarray
    Both of `length` entries.)doc")
        .def("__repr__",
             [](const Model &m) {
                 return "Model(n_states=" + std::to_string(m.N()) +
                        ", n_symbols=" + std::to_string(m.M()) + ")";
             })
        .def(py::pickle(
            [](py::object self) {
                const Model &m = self.cast<const Model &>();
                // Copies, so the pickled state does not depend on the model's memory. N and M are
                // not stored: they come back from the shapes.
                return py::make_tuple(view(self, m.A(), {m.N(), m.N()}).attr("copy")(),
                                      view(self, m.B(), {m.N(), m.M()}).attr("copy")(),
                                      view(self, m.pi(), {m.N()}).attr("copy")());
            },
            [](py::tuple state) {
                if (state.size() != 3) throw py::value_error("not a pickled Model");
                // A model of the classic rule may hold NaN (a one-position
                // sequence leaves A undefined); it travels as it is.
                return model_from_arrays(state[0], state[1], state[2], false);
            }));
    bind_questions(cls);
}

}  // namespace hmmpy
