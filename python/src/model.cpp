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

AlignedBlock::AlignedBlock(size_t n)
    : p_(static_cast<double *>(::operator new[]((kLead + n) * sizeof(double),
                                                std::align_val_t(kAlign)))),
      n_(n) {
    std::fill(p_.get(), p_.get() + kLead + n, 0.0);
}

AlignedBlock::AlignedBlock(size_t n, Uninitialized)
    : p_(static_cast<double *>(::operator new[]((kLead + n) * sizeof(double),
                                                std::align_val_t(kAlign)))),
      n_(n) {}

AlignedBlock::AlignedBlock(const AlignedBlock &other) : AlignedBlock(other.n_) {
    std::copy(other.values(), other.values() + n_, values());
}

RowPointers::RowPointers(double *values, size_t rows, size_t columns) : rows_(1 + rows) {
    rows_[0] = nullptr;
    for (size_t t = 1; t <= rows; t++) rows_[t] = values + (t - 1) * columns - 1;
}

Model::Model(int N, int M)
    : a_(static_cast<size_t>(N) * N), b_(static_cast<size_t>(N) * M), pi_(N) {
    hmm_.N = N;
    hmm_.M = M;
    link();
}

Model::Model(const Model &other) : a_(other.a_), b_(other.b_), pi_(other.pi_) {
    hmm_.N = other.hmm_.N;
    hmm_.M = other.hmm_.M;
    link();
}

void Model::link() {
    a_rows_ = std::make_unique<RowPointers>(a_.values(), hmm_.N, hmm_.N);
    b_rows_ = std::make_unique<RowPointers>(b_.values(), hmm_.N, hmm_.M);
    hmm_.A = a_rows_->get();
    hmm_.B = b_rows_->get();
    hmm_.pi = pi_.values() - 1;
}

std::unique_ptr<Model> Model::adopt(HMM *h) {
    std::unique_ptr<Model> m;
    try {
        m = std::make_unique<Model>(h->N, h->M);
    } catch (...) {
        FreeHMM(h);
        throw;
    }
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
    std::vector<py::ssize_t> strides;
    py::ssize_t stride = sizeof(double);
    for (size_t d = shape.size(); d-- > 0;) {
        strides.insert(strides.begin(), stride);
        stride *= shape[d];
    }
    Array a(shape, strides, data, self);
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

// The entry of a block named as Python indexes it: A[1, 0], pi[2].
std::string entry_name(const char *block, size_t k, size_t columns) {
    if (columns == 0) return std::string(block) + "[" + std::to_string(k) + "]";
    return std::string(block) + "[" + std::to_string(k / columns) + ", " +
           std::to_string(k % columns) + "]";
}

std::string number_text(double v) { return py::str(py::float_(v)); }

// Probabilities are finite and not negative; anything else would run
// through every pass as NaN or as a negative "probability".
void check_entries(const double *v, size_t n, size_t columns, const char *block,
                   const std::string &where) {
    for (size_t k = 0; k < n; k++) {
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
        if (!(std::fabs(sum - 1.0) <= 1e-9 * static_cast<double>(columns))) {
            std::string row = rows == 1 ? std::string(block)
                                        : std::string(block) + " row " + std::to_string(i);
            std::string text = where + row + " sums to " + number_text(sum) + ", not 1";
            if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0)
                throw py::error_already_set();
        }
    }
}

}  // namespace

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

// The working arrays of the passes for T positions under N states.
struct Passes {
    Passes(int T, int N)
        : alpha_values(static_cast<size_t>(T) * N, AlignedBlock::uninitialized),
          beta_values(alpha_values.size(), AlignedBlock::uninitialized),
          scale(static_cast<size_t>(T), AlignedBlock::uninitialized), alpha(alpha_values.values(), T, N),
          beta(beta_values.values(), T, N) {}
    AlignedBlock alpha_values, beta_values, scale;
    RowPointers alpha, beta;
    double *scale_vector() { return scale.values() - 1; }
};

std::unique_ptr<Model> load(py::handle path_obj) {
    Path path(path_obj);
    HMM h{};
    char fault[256] = "";
    int ok = 0, err = 0;
    bool nomem = false;
    {
        py::gil_scoped_release release;
        FILE *fp = std::fopen(path.bytes.c_str(), "r");
        if (!fp) {
            err = errno;
        } else {
            errno = 0;
            int status = HMMReadModel(fp, &h, fault, sizeof fault);
            ok = status == HMM_OK;
            nomem = status == HMM_ERR_NOMEM;
            // A read that failed (a directory, a device error) is no fault
            // of the file's content, whatever the reader made of it.
            if (status == HMM_ERR_IO) err = errno ? errno : EIO;
            std::fclose(fp);
        }
    }
    // the empty model of a failure past the sizes
    if (!ok && (h.A || h.B || h.pi)) FreeHMM(&h);
    if (err) raise_os_error(err, path);
    if (nomem) throw std::bad_alloc();
    // Worded as the programs word it.
    if (!ok) throw py::value_error(path.display + ": not a model file: cannot read " + fault);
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
    if (values > SIZE_MAX / (2 * sizeof(double))) throw std::bad_alloc();
    void *trial = std::malloc(2 * values * sizeof(double));
    if (!trial) throw std::bad_alloc();
    std::free(trial);
    HMM h{};
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(random_source_mutex());
        InitHMM(&h, N, M, s);
    }
    return Model::adopt(&h);
}

// A 1-based int vector [1..T] that becomes a 0-based numpy array in place:
// the library writes into the array itself, entry 0 unused, and what Python
// gets is the view of entries 1..T.
class IndexVector {
public:
    explicit IndexVector(int T) : block_(1 + static_cast<py::ssize_t>(T)) {}
    int *get() { return block_.mutable_data(); }
    IntArray to_zero_based() {
        int *v = block_.mutable_data();
        const py::ssize_t T = block_.size() - 1;
        for (py::ssize_t t = 1; t <= T; t++) v[t] -= 1;
        return IntArray({T}, {static_cast<py::ssize_t>(sizeof(int))}, v + 1, block_);
    }

private:
    IntArray block_;
};

py::tuple sample(const Model &m, py::handle length, py::handle seed) {
    int T = static_cast<int>(to_integer(length, "length", 1, INT_MAX - 1));
    int s = static_cast<int>(to_integer(seed, "seed", INT_MIN, INT_MAX));
    IndexVector O(T), q(T);
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(random_source_mutex());
        GenSequenceArray(m.hmm(), s, T, O.get(), q.get());
    }
    return py::make_tuple(O.to_zero_based(), q.to_zero_based());
}

Array posterior(const Model &m, py::handle seq) {
    Symbols s = to_symbols(seq, m.M(), "sequence");
    const int T = s.T(), N = m.N();
    std::unique_ptr<AlignedBlock> gamma;
    {
        // The passes overwrite every entry they use, so nothing is filled
        // beforehand, and the allocations, which touch tens of megabytes
        // for long sequences, are made without holding up other threads.
        py::gil_scoped_release release;
        gamma = std::make_unique<AlignedBlock>(static_cast<size_t>(T) * N,
                                               AlignedBlock::uninitialized);
        Passes p(T, N);
        RowPointers gamma_rows(gamma->values(), T, N);
        double logprob;
        ForwardWithScale(m.hmm(), T, s.data(), p.alpha.get(), p.scale_vector(), &logprob);
        BackwardWithScale(m.hmm(), T, s.data(), p.beta.get(), p.scale_vector());
        ComputeGamma(m.hmm(), T, p.alpha.get(), p.beta.get(), gamma_rows.get());
    }
    // The array Python gets is the block the library wrote into; the
    // capsule frees it with the array.
    py::capsule owner(gamma.get(),
                      [](void *block) { delete static_cast<AlignedBlock *>(block); });
    AlignedBlock *block = gamma.release();
    return Array({static_cast<py::ssize_t>(T), static_cast<py::ssize_t>(N)},
                 {static_cast<py::ssize_t>(N) * static_cast<py::ssize_t>(sizeof(double)),
                  static_cast<py::ssize_t>(sizeof(double))},
                 block->values(), owner);
}

double score(const Model &m, py::handle seq) {
    Symbols s = to_symbols(seq, m.M(), "sequence");
    double logprob = 0.0;
    int status;
    {
        // The forward pass row by row: a few rows of alpha, whatever T.
        py::gil_scoped_release release;
        HMMSequence v = s.view();
        status = HMMLogLikelihood(m.hmm(), &v, &logprob);
    }
    if (status != HMM_OK) raise_status(status, "score");
    return logprob;
}

py::tuple decode(const Model &m, py::handle seq) {
    Symbols s = to_symbols(seq, m.M(), "sequence");
    IndexVector q(s.T());
    double logprob = 0.0;
    int status;
    {
        py::gil_scoped_release release;
        HMMSequence v = s.view();
        status = HMMViterbi(m.hmm(), &v, 0, q.get(), &logprob);
    }
    if (status != HMM_OK) raise_status(status, "decode");
    return py::make_tuple(q.to_zero_based(), logprob);
}

}  // namespace

std::unique_ptr<Model> model_from_arrays(py::handle A_obj, py::handle B_obj, py::handle pi_obj,
                                         bool checked) {
    Array A = to_float_array(A_obj, "A", 2);
    Array B = to_float_array(B_obj, "B", 2);
    Array pi = to_float_array(pi_obj, "pi", 1);
    const py::ssize_t N = A.shape(0);
    if (A.shape(1) != N)
        throw py::value_error("A must be square, got " + std::to_string(N) + " rows of " +
                              std::to_string(A.shape(1)));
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
    std::memcpy(m->A(), A.data(), sizeof(double) * A.size());
    std::memcpy(m->B(), B.data(), sizeof(double) * B.size());
    std::memcpy(m->pi(), pi.data(), sizeof(double) * pi.size());
    if (checked) check_model_values(*m, "");
    return m;
}

void bind_model(py::module_ &mod) {
    py::class_<Model>(mod, "Model", R"doc(
A discrete hidden Markov model of N states and M symbols.

Model(A, B, pi): A is the N x N transition matrix (A[i, j] the probability
of moving from state i to state j), B the N x M emission matrix and pi the
N initial probabilities; states and symbols are numbered from 0.  The values
are copied; a model never changes once made.)doc")
        .def(py::init([](py::handle A, py::handle B, py::handle pi) {
                 return model_from_arrays(A, B, pi, true);
             }),
             py::arg("A"), py::arg("B"), py::arg("pi"))
        .def_static("load", &load, py::arg("path"),
                    "Reads a model file (the format of `hmmpost fit`, 1-based in the file).")
        .def("save", &save, py::arg("path"),
             "Writes the model file with 17 significant digits, so that load gives the same "
             "doubles.")
        .def_static("random", &random_model, py::arg("n_states"), py::arg("n_symbols"),
                    py::arg("seed"),
                    "The random model that `hmmpost init -s seed` draws.")
        .def_property_readonly("n_states", &Model::N)
        .def_property_readonly("n_symbols", &Model::M)
        .def_property_readonly(
            "A", [](py::object self) {
                const Model &m = self.cast<const Model &>();
                return view(self, m.A(), {m.N(), m.N()});
            })
        .def_property_readonly(
            "B", [](py::object self) {
                const Model &m = self.cast<const Model &>();
                return view(self, m.B(), {m.N(), m.M()});
            })
        .def_property_readonly(
            "pi", [](py::object self) {
                const Model &m = self.cast<const Model &>();
                return view(self, m.pi(), {m.N()});
            })
        .def("sample", &sample, py::arg("length"), py::arg("seed"),
             "(symbols, states): a sequence drawn from the model from the given seed, as "
             "`hmmpost sample` draws it.")
        .def("posterior", &posterior, py::arg("sequence"),
             "The (T, N) posterior probabilities of the states at every position.")
        .def("decode", &decode, py::arg("sequence"),
             "(path, log_probability): the most probable state path.")
        .def("score", &score, py::arg("sequence"), "The log-likelihood of the sequence.")
        .def("__repr__",
             [](const Model &m) {
                 return "Model(n_states=" + std::to_string(m.N()) +
                        ", n_symbols=" + std::to_string(m.M()) + ")";
             })
        .def(py::pickle(
            [](py::object self) {
                const Model &m = self.cast<const Model &>();
                return py::make_tuple(view(self, m.A(), {m.N(), m.N()}).attr("copy")(),
                                      view(self, m.B(), {m.N(), m.M()}).attr("copy")(),
                                      view(self, m.pi(), {m.N()}).attr("copy")());
            },
            [](py::tuple state) {
                if (state.size() != 3) throw py::value_error("not a pickled Model");
                // A fitted model may hold NaN (a one-position sequence leaves
                // A undefined); it must travel as it is.
                return model_from_arrays(state[0], state[1], state[2], false);
            }));
}

}  // namespace hmmpy
