// Count records: the expectation step of one sequence, the sum of records in
// a given order, and the re-estimation from a sum.  These are the pieces a
// distributed fit moves between machines, so a record pickles to its exact
// doubles.
#include <cstring>
#include <memory>
#include <string>

#include "counts.h"

namespace hmmpy {

namespace {

using Array = py::array_t<double>;

Array copy_block(const double *v, std::vector<py::ssize_t> shape) {
    Array a(shape);
    std::memcpy(a.mutable_data(), v, sizeof(double) * a.size());
    return a;
}

void fill_block(double *v, py::handle obj, const char *name, std::vector<py::ssize_t> shape) {
    Array a = to_float_array(obj, name, static_cast<int>(shape.size()));
    for (size_t d = 0; d < shape.size(); d++)
        if (a.shape(d) != shape[d]) throw py::value_error(std::string(name) + " has the wrong shape");
    std::memcpy(v, a.data(), sizeof(double) * a.size());
}

// The working arrays of the expectation step, kept by each thread from one
// call to the next for the longest sequence it has handled.  A worker of a
// distributed fit runs sequence after sequence, and arrays allocated afresh
// for each cost more than the passes themselves when the allocator returns
// freed memory to the system at once, as Dask's workers have it do.  Arrays
// beyond kKeptBytes are released after the call: for sequences that long the
// passes outweigh the allocation, and a thread that handled one long
// sequence would otherwise hold its memory for as long as it lives.
class ThreadWork {
public:
    static constexpr size_t kKeptBytes = size_t{64} << 20;

    ~ThreadWork() { release(); }
    HMMWork *get(int T, int N, int M) {
        if (w_ && (T > capacity_ || N != N_ || M != M_)) release();
        if (!w_) {
            w_ = HMMWorkAlloc(T, N, M);
            capacity_ = T;
            N_ = N;
            M_ = M;
        }
        return w_;
    }
    // Called when the call that got the arrays is done with them.
    void done() {
        if (w_ && HMMPassFullFormBytes(capacity_, N_, M_) > kKeptBytes) release();
    }

private:
    void release() {
        HMMWorkFree(w_);
        w_ = nullptr;
    }
    HMMWork *w_ = nullptr;
    int capacity_ = 0, N_ = 0, M_ = 0;
};

thread_local ThreadWork thread_work;

}  // namespace

int sequence_counts(const HMM *m, const HMMSequence *s, HMMCounts *c) {
    HMMWork *w = thread_work.get(s->T, m->N, m->M);
    int status = w ? HMMExpectedCounts(m, s, w, c) : HMM_ERR_NOMEM;
    thread_work.done();
    return status;
}

namespace {

std::unique_ptr<Counts> expected_counts(const Model &m, py::handle seq, const std::string &name) {
    Symbols s = to_symbols(seq, m.M(), name);
    auto c = std::make_unique<Counts>(m.N(), m.M());
    int status;
    {
        py::gil_scoped_release release;
        HMMSequence view = s.view();
        status = sequence_counts(m.hmm(), &view, c->get());
    }
    if (status != HMM_OK) raise_status(status, "expected counts");
    return c;
}

void check_same_sizes(const HMMCounts *a, const HMMCounts *b) {
    if (a->N != b->N || a->M != b->M)
        throw py::value_error("count records of different model sizes: " + std::to_string(a->N) +
                              " x " + std::to_string(a->M) + " and " + std::to_string(b->N) +
                              " x " + std::to_string(b->M));
}

// total := total + record; a total that holds no sequence yet becomes a
// copy of the record, so that adding records one by one in sequence order
// forms every sum as the fit of all the sequences forms it.
void add(Counts &total, const Counts &record) {
    check_same_sizes(total.get(), record.get());
    int status = HMMCountsAdd(total.get(), record.get());
    if (status != HMM_OK) raise_status(status, "adding count records");
}

std::unique_ptr<Model> reestimate(const Model &m, const Counts &total) {
    const HMMCounts *c = total.get();
    if (c->N != m.N() || c->M != m.M())
        throw py::value_error("the count record does not fit the model's sizes");
    if (c->nseq < 1) throw py::value_error("the count record holds no sequence");
    auto next = std::make_unique<Model>(m);
    int status;
    {
        py::gil_scoped_release release;
        HMMFitOptions classic;
        HMMFitOptionsInit(&classic);
        classic.rule = HMM_RULE_CLASSIC;
        status = HMMReestimate(next->hmm(), m.hmm(), c, &classic);
    }
    if (status != HMM_OK) raise_status(status, "re-estimation");
    return next;
}

}  // namespace

void bind_counts(py::module_ &mod) {
    py::class_<Counts>(mod, "Counts", R"doc(
The expected counts of one or more sequences under a model: what a
re-estimation needs.  Counts(n_states, n_symbols) holds no sequence; add()
records into it in sequence order to get the sums of a fit of them all.)doc")
        .def(py::init<int, int>(), py::arg("n_states"), py::arg("n_symbols"))
        .def_property_readonly("n_states", [](const Counts &c) { return c.get()->N; })
        .def_property_readonly("n_symbols", [](const Counts &c) { return c.get()->M; })
        .def_property_readonly("n_sequences", [](const Counts &c) { return c.get()->nseq; })
        .def_property_readonly("log_likelihood", [](const Counts &c) { return c.get()->logprob; })
        .def_property_readonly("numerator_a",
                               [](const Counts &c) {
                                   const HMMCounts *r = c.get();
                                   return copy_block(r->numeratorA, {r->N, r->N});
                               })
        .def_property_readonly("denominator_a",
                               [](const Counts &c) {
                                   const HMMCounts *r = c.get();
                                   return copy_block(r->denominatorA, {r->N});
                               })
        .def_property_readonly("numerator_b",
                               [](const Counts &c) {
                                   const HMMCounts *r = c.get();
                                   return copy_block(r->numeratorB, {r->N, r->M});
                               })
        .def_property_readonly("denominator_b",
                               [](const Counts &c) {
                                   const HMMCounts *r = c.get();
                                   return copy_block(r->denominatorB, {r->N});
                               })
        .def_property_readonly("gamma1",
                               [](const Counts &c) {
                                   const HMMCounts *r = c.get();
                                   return copy_block(r->gamma1, {r->N});
                               })
        .def("add", &add, py::arg("record"),
             "Adds a record into this one, value by value (a record of no sequence becomes "
             "a copy).")
        .def("__repr__",
             [](const Counts &c) {
                 const HMMCounts *r = c.get();
                 return "Counts(n_states=" + std::to_string(r->N) +
                        ", n_symbols=" + std::to_string(r->M) +
                        ", n_sequences=" + std::to_string(r->nseq) + ")";
             })
        .def(py::pickle(
            [](const Counts &c) {
                const HMMCounts *r = c.get();
                return py::make_tuple(r->N, r->M, r->nseq, r->logprob,
                                      copy_block(r->numeratorA, {r->N, r->N}),
                                      copy_block(r->denominatorA, {r->N}),
                                      copy_block(r->numeratorB, {r->N, r->M}),
                                      copy_block(r->denominatorB, {r->N}),
                                      copy_block(r->gamma1, {r->N}));
            },
            [](py::tuple state) {
                if (state.size() != 9) throw py::value_error("not a pickled Counts");
                int N = state_item<int>(state, 0, "n_states", 1), M = state_item<int>(state, 1, "n_symbols", 1);
                auto c = std::make_unique<Counts>(N, M);
                HMMCounts *r = c->get();
                r->nseq = state_item<int>(state, 2, "n_sequences");
                r->logprob = state_item<double>(state, 3, "log_likelihood");
                fill_block(r->numeratorA, state[4], "numerator_a", {N, N});
                fill_block(r->denominatorA, state[5], "denominator_a", {N});
                fill_block(r->numeratorB, state[6], "numerator_b", {N, M});
                fill_block(r->denominatorB, state[7], "denominator_b", {N});
                fill_block(r->gamma1, state[8], "gamma1", {N});
                return c;
            }));

    mod.def("expected_counts", &expected_counts, py::arg("model"), py::arg("sequence"),
            py::arg("name") = "sequence",
            "The count record of one sequence under the model; `name` is what the messages "
            "of a refused sequence call it (a fit over many says sequences[k]).");
    mod.def("reestimate", &reestimate, py::arg("model"), py::arg("counts"),
            "The model re-estimated from a sum of count records.");
}

}  // namespace hmmpy
