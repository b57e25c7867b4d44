// The pieces of a fit spread over processes: exact totals that travel in
// their packed form, sequences held as a partition for a whole fit and the
// expectation step over them, and the library's fit loop driven by an
// expectation step that Python supplies (the cluster's).
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "counts.h"

namespace hmmpy {

namespace {

class Totals {
public:
    static constexpr const char *kMadeBy = "Totals(n_states, n_symbols)";

    Totals(int N, int M) {
        int status = HMMTotalsAlloc(&t_, N, M);
        if (status != HMM_OK) raise_status(status, "totals");
        N_ = N;
        M_ = M;
    }
    ~Totals() { HMMTotalsFree(t_); }
    Totals(const Totals &) = delete;
    Totals &operator=(const Totals &) = delete;

    int N() const { return N_; }
    int M() const { return M_; }
    HMMTotals *get() { return t_; }
    const HMMTotals *get() const { return t_; }

    void add(const Counts &record) {
        same_sizes(record.get()->N, record.get()->M);
        check(HMMTotalsAdd(t_, record.get()), "adding a count record");
    }
    void merge(const Totals &other) {
        same_sizes(other.N_, other.M_);
        check(HMMTotalsMerge(t_, other.t_), "merging totals");
    }
    std::unique_ptr<Counts> round() const {
        auto c = std::make_unique<Counts>(N_, M_);
        check(HMMTotalsRound(t_, c->get()), "rounding totals");
        return c;
    }
    py::bytes pack() const {
        std::string buf(HMMTotalsPackedSize(t_), '\0');
        check(HMMTotalsPack(t_, buf.data(), buf.size()), "packing totals");
        return py::bytes(buf);
    }
    static std::unique_ptr<Totals> unpack(int N, int M, const py::bytes &packed) {
        auto t = std::make_unique<Totals>(N, M);
        std::string_view buf = packed;
        int status = HMMTotalsUnpack(t->t_, buf.data(), buf.size());
        if (status != HMM_OK) throw py::value_error("not packed totals of " + sizes(N, M));
        return t;
    }

private:
    static std::string sizes(int N, int M) {
        return std::to_string(N) + " states and " + std::to_string(M) + " symbols";
    }
    void same_sizes(int N, int M) const {
        if (N != N_ || M != M_)
            throw py::value_error("totals of " + sizes(N_, M_) + " and a record of " + sizes(N, M));
    }
    static void check(int status, const char *what) {
        if (status != HMM_OK) raise_status(status, what);
    }

    HMMTotals *t_ = nullptr;
    int N_ = 0, M_ = 0;
};

// Sequences converted once for a whole fit, as a worker keeps them: the
// sequences of indices first, first + 1, ... of all the fit's sequences,
// with their labels if any, named as the local fit names them in its
// messages (one: the fit has one sequence).
class SequencePartition {
public:
    static constexpr const char *kMadeBy =
        "SequencePartition(sequences, labels, n_states, n_symbols)";

    SequencePartition(py::handle sequences, py::handle labels, int N, int M, long long first,
                      bool one)
        : N_(N), M_(M), first_(first) {
        if (N < 1 || M < 1) throw py::value_error("n_states and n_symbols must be at least 1");
        if (first < 0) throw py::value_error("first must be at least 0");
        data_.one = one;
        for (py::handle seq : sequences)
            data_.symbols.push_back(to_symbols(seq, M, name("sequences", data_.symbols.size())));
        if (data_.symbols.empty())
            throw py::value_error("a partition holds at least one sequence");
        if (!labels.is_none()) take_labels(labels);
        views_ = data_.views();
        if (M <= 255) hold_as_bytes();
    }

    size_t size() const { return views_.size(); }
    int N() const { return N_; }
    int M() const { return M_; }
    long long first() const { return first_; }
    bool one() const { return data_.one; }

    // Every sequence's counts under m, added exactly on `threads` threads;
    // the totals depend neither on the threads nor on how the sequences
    // are grouped.
    std::unique_ptr<Totals> expectation(const Model &m, int threads) const {
        check_sizes(m);
        auto total = std::make_unique<Totals>(m.N(), m.M());
        HMMFitOptions opt;
        HMMFitOptionsInit(&opt);
        opt.threads = threads < 1 ? 1 : threads;
        // Built per call: two tasks of a worker may count the same
        // partition at once.
        HMMSequenceSet set{static_cast<int>(views_.size()), const_cast<HMMSequence *>(views_.data()),
                           static_cast<int>(views_.size())};
        int status;
        {
            py::gil_scoped_release release;
            status = HMMExpectation(m.hmm(), &set, &opt, total->get());
        }
        if (status != HMM_OK) raise_status(status, "expectation step");
        return total;
    }

    // The first sequence of probability 0 (or of a NaN log-likelihood)
    // under m, as (its index among all the fit's sequences, the library's
    // first position of probability 0 in it, or 0), or None.
    py::object first_lost(const Model &m) const {
        check_sizes(m);
        long long index = -1, position = 0;
        int status = HMM_OK;
        {
            py::gil_scoped_release release;
            for (size_t k = 0; k < views_.size() && status == HMM_OK && index < 0; k++) {
                double logprob = 0.0;
                status = HMMLogLikelihood(m.hmm(), &views_[k], &logprob);
                if (status != HMM_OK || !(std::isnan(logprob) || logprob == -INFINITY)) continue;
                index = first_ + static_cast<long long>(k);
                // The fit of this sequence alone fails under m at once, and
                // says where.
                Model copy(m);
                HMMSequence s = views_[k];
                HMMSequenceSet one{1, &s, 1};
                HMMFitResult r{};
                if (HMMFit(copy.hmm(), &one, nullptr, &r) == HMM_ERR_NOT_FINITE &&
                    r.failure == HMM_FAILED_LOGPROB)
                    position = r.failed_position;
            }
        }
        if (status != HMM_OK) raise_status(status, "log-likelihood");
        if (index < 0) return py::none();
        return py::make_tuple(index, position);
    }

    // The sequences and labels as 0-based arrays, for pickling.
    py::tuple arrays() const {
        py::list symbols, labels;
        for (const HMMSequence &s : views_)
            symbols.append(s.O8 ? zero_based(s.O8, s.T) : zero_based(s.O, s.T));
        for (const std::vector<int> &l : data_.labels)
            labels.append(zero_based(l.data(), static_cast<int>(l.size()) - 1));
        return py::make_tuple(symbols, data_.labels.empty() ? py::object(py::none()) : labels);
    }

private:
    std::string name(const char *what, size_t k) const {
        if (data_.one) return what[0] == 's' ? "sequence" : "labels";
        return std::string(what) + "[" + std::to_string(first_ + static_cast<long long>(k)) + "]";
    }

    void take_labels(py::handle labels) {
        size_t k = 0;
        for (py::handle l : labels) {
            if (k == data_.symbols.size()) break;
            std::string what = name("labels", k);
            std::vector<int> v = to_offset_ints(l, -1, N_ - 1, what, "label");
            if (v.size() != data_.symbols[k].o.size())
                throw py::value_error(what + " has " + std::to_string(v.size() - 1) +
                                      " positions, its sequence " +
                                      std::to_string(data_.symbols[k].T()));
            data_.labels.push_back(std::move(v));
            k++;
        }
        if (k != data_.symbols.size())
            throw py::value_error("a partition's labels are fewer than its sequences");
    }

    void check_sizes(const Model &m) const {
        if (m.N() != N_ || m.M() != M_)
            throw py::value_error("a model of " + std::to_string(m.N()) + " states and " +
                                  std::to_string(m.M()) + " symbols for a partition of " +
                                  std::to_string(N_) + " and " + std::to_string(M_));
    }

    // A worker may hold more sequences than anything else: symbols of
    // models of up to 255 of them take one byte each instead of an int's
    // four, which the library's passes read alike.
    void hold_as_bytes() {
        bytes_.resize(views_.size());
        for (size_t k = 0; k < views_.size(); k++) {
            std::vector<int> &o = data_.symbols[k].o;
            bytes_[k].assign(o.begin(), o.end());
            std::vector<int>().swap(o);
            views_[k].O = nullptr;
            views_[k].O8 = bytes_[k].data();
        }
    }

    template <typename V>
    static py::array_t<int> zero_based(const V *o, int T) {
        py::array_t<int> a(T);
        int *v = a.mutable_data();
        for (int t = 1; t <= T; t++) v[t - 1] = static_cast<int>(o[t]) - 1;
        return a;
    }

    int N_, M_;
    long long first_;
    SequenceData data_;  // the labels, and the symbols unless they are held as bytes
    std::vector<std::vector<unsigned char>> bytes_;
    std::vector<HMMSequence> views_;
};

// The cluster's expectation step as the library's loop drives it: passes()
// asks Python for the totals of the data under the model, complete() hands
// over their rounded form.  No exception may cross the library, so the
// first Python error is kept until the loop has returned.
struct ClusterStep {
    py::object totals_of;  // model -> Totals
    py::object callback;   // None or (iteration, log_likelihood, gain) -> bool or None
    std::unique_ptr<Counts> rounded;
    std::vector<double> history;
    KeptError error;
    bool started = false;

    // A status that ends the loop; the error kept says what happened.
    static constexpr int kFailed = HMM_ERR_ARG;

    template <typename F>
    int guarded(F f) {
        py::gil_scoped_acquire gil;
        try {
            return f();
        } catch (...) {
            error.keep_current();
        }
        return kFailed;
    }

    static int passes(void *arg, const HMM *model, double *plogprob) {
        auto *step = static_cast<ClusterStep *>(arg);
        return step->guarded([&] {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            auto copy = std::make_unique<Model>(model->N, model->M);
            copy_model(*model, *copy);
            py::object totals = step->totals_of(std::move(copy));
            const Totals &given = totals.cast<const Totals &>();
            // complete() copies them into the loop's record of the model's sizes.
            if (given.N() != model->N || given.M() != model->M)
                throw py::value_error("totals_of gave totals of " + std::to_string(given.N()) +
                                      " states and " + std::to_string(given.M()) +
                                      " symbols for a model of " + std::to_string(model->N) +
                                      " and " + std::to_string(model->M));
            step->rounded = given.round();
            if (step->rounded->get()->nseq < 1)
                throw py::value_error("sequences holds no sequence");
            *plogprob = step->rounded->get()->logprob;
            if (step->started) step->history.push_back(*plogprob);
            step->started = true;
            return HMM_OK;
        });
    }

    static int complete(void *arg, const HMM *, int, HMMCounts *total) {
        auto *step = static_cast<ClusterStep *>(arg);
        const HMMCounts *c = step->rounded->get();
        std::memcpy(total->block, c->block, sizeof(double) * HMMCountsSize(c->N, c->M));
        total->nseq = c->nseq;
        total->logprob = c->logprob;
        return HMM_OK;
    }

    static int on_iteration(void *arg, int iteration, double logprob, double gain) {
        auto *step = static_cast<ClusterStep *>(arg);
        if (step->callback.is_none()) return 1;
        int go_on = step->guarded([&] {
            py::object answer = step->callback(iteration, logprob, gain);
            if (answer.is_none()) return 1;
            int truth = PyObject_IsTrue(answer.ptr());
            if (truth < 0) throw py::error_already_set();
            return truth;
        });
        return step->error ? 0 : go_on;
    }

    static void copy_model(const HMM &from, Model &to) {
        const size_t N = from.N, M = from.M;
        for (size_t i = 0; i < N; i++) {
            to.pi()[i] = from.pi[i + 1];
            std::memcpy(to.A() + i * N, from.A[i + 1] + 1, N * sizeof(double));
            std::memcpy(to.B() + i * M, from.B[i + 1] + 1, M * sizeof(double));
        }
    }
};

py::tuple run_fit_loop(const Model &start, py::object totals_of, py::object locate,
                       py::handle max_iter, py::object callback, const FitSettings &settings,
                       bool one_sequence) {
    HMMFitOptions opt = fit_options(settings, max_iter, callback);
    ClusterStep step{std::move(totals_of), std::move(callback), nullptr, {}, {}};
    opt.callback = ClusterStep::on_iteration;
    opt.callback_arg = &step;
    HMMExpectationStep expectation{ClusterStep::passes, ClusterStep::complete, &step};
    auto model = std::make_unique<Model>(start);
    Counts total(start.N(), start.M());
    HMMLoop loop{};
    int status;
    {
        py::gil_scoped_release release;
        status = HMMRunLoop(model->hmm(), start.hmm(), &expectation, &opt, 1, total.get(), &loop);
    }
    step.error.raise_if_kept();
    HMMFitResult &r = loop.result;
    if (status == HMM_ERR_NOT_FINITE && r.failure == HMM_FAILED_LOGPROB) {
        // The totals say that a sequence has probability 0, not which one:
        // the partitions are asked, under the model of the failed iteration.
        py::object where = locate(std::make_unique<Model>(*model));
        if (!where.is_none()) {
            r.failed_sequence = where[py::int_(0)].cast<int>();
            r.failed_position = where[py::int_(1)].cast<long long>();
        }
    }
    raise_if_failed(status, r, *model, one_sequence);

    py::array_t<double> history(static_cast<py::ssize_t>(step.history.size()));
    std::copy(step.history.begin(), step.history.end(), history.mutable_data());
    return py::make_tuple(std::move(model), r.niter, r.logprobinit, r.logprobfinal, history,
                          bool(r.reached_max_iter), bool(r.stopped_by_callback));
}

}  // namespace

void bind_totals(py::module_ &mod) {
    py::class_<Totals>(mod, "Totals", R"doc(
Exact totals of count records: the sum of each entry over the records added
and the totals merged, the same whatever their order or grouping.  round()
gives them correctly rounded as a Counts record; they pickle to their packed
form, a few hundred bytes per entry whatever the number of sequences.)doc")
        .def(py::init<int, int>(), py::arg("n_states"), py::arg("n_symbols"))
        .def_property_readonly("n_states", &Totals::N)
        .def_property_readonly("n_symbols", &Totals::M)
        .def_property_readonly("n_sequences",
                               [](const Totals &t) { return HMMTotalsCount(t.get()); })
        .def("add", &Totals::add, py::arg("record"), "Adds a count record, exactly.")
        .def("merge", &Totals::merge, py::arg("other"), "Adds other totals, exactly.")
        .def("round", &Totals::round, "The totals correctly rounded, as a count record.")
        .def(py::pickle(
            [](const Totals &t) { return py::make_tuple(t.N(), t.M(), t.pack()); },
            [](py::tuple state) {
                if (state.size() != 3) throw py::value_error("not pickled Totals");
                return Totals::unpack(state_item<int>(state, 0, "n_states", 1),
                                      state_item<int>(state, 1, "n_symbols", 1),
                                      state_item<py::bytes>(state, 2, "the packed totals"));
            }));

    py::class_<SequencePartition>(mod, "SequencePartition", R"doc(
Sequences (and their labels) converted once, to be counted again and again
under changing models: what a worker holds of a distributed fit.  first is
the index of the first one among all the fit's sequences; one says the fit
has one sequence; both only name a refused sequence as the local fit names
it.)doc")
        .def(py::init<py::handle, py::handle, int, int, long long, bool>(), py::arg("sequences"),
             py::arg("labels"), py::arg("n_states"), py::arg("n_symbols"), py::arg("first") = 0,
             py::arg("one") = false)
        .def("__len__", &SequencePartition::size)
        .def("expectation", &SequencePartition::expectation, py::arg("model"),
             py::arg("threads") = 1, "The exact totals of every sequence's counts under model.")
        .def("first_lost", &SequencePartition::first_lost, py::arg("model"),
             "(index, position) of the first sequence of probability 0 under model, or None.")
        .def(py::pickle(
            [](const SequencePartition &p) {
                py::tuple a = p.arrays();
                return py::make_tuple(a[0], a[1], p.N(), p.M(), p.first(), p.one());
            },
            [](py::tuple state) {
                if (state.size() != 6) throw py::value_error("not a pickled SequencePartition");
                return std::make_unique<SequencePartition>(
                    state[0], state[1], state_item<int>(state, 2, "n_states"),
                    state_item<int>(state, 3, "n_symbols"), state_item<long long>(state, 4, "first"),
                    state_item<bool>(state, 5, "one"));
            }));

    mod.def("run_fit_loop", &run_fit_loop, py::arg("model"), py::arg("totals_of"),
            py::arg("locate"), py::arg("max_iter"), py::arg("callback"), py::arg("settings"),
            py::arg("one_sequence"),
            "The library's fit loop from model over the totals that totals_of(model) gives "
            "(Totals of all the data); locate(model) names the first sequence of probability "
            "0, (index, position) or None: (model, n_iter, log_likelihood_init, log_likelihood, "
            "history, reached_max_iter, stopped_by_callback).");
}

}  // namespace hmmpy
