// The per-sequence questions of a model (posterior, score, decode) over one
// sequence or many, the many shared by threads, and the criteria of model
// choice built on the scores.  Every sequence's answer is that of the
// library's routine for it alone, so neither the thread count nor the
// order in which the threads take the sequences changes a bit.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core.h"

namespace hmmpy {

namespace {

using Array = py::array_t<double>;

// The threads to use for `count` jobs: None for every processor this
// process may run on, as the fit counts them.
int thread_count(py::handle threads, size_t count) {
    long long n = threads.is_none() ? HMMProcessorCount()
                                    : to_integer(threads, "threads", 1, INT_MAX);
    return static_cast<int>(std::min<long long>(n, static_cast<long long>(count)));
}

// Runs job(k) for k = 0..count-1 on `threads` threads, without the GIL; the
// status of the first job (lowest k) that failed, with its index, or HMM_OK.
template <typename Job>
int run_jobs(size_t count, int threads, Job job, size_t *failed) {
    std::vector<int> status(count, HMM_OK);
    {
        py::gil_scoped_release release;
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t k; (k = next.fetch_add(1)) < count;) {
                try {
                    status[k] = job(k);
                } catch (const std::bad_alloc &) {
                    status[k] = HMM_ERR_NOMEM;
                }
            }
        };
        std::vector<std::thread> pool;
        // Threads the system will not start leave their share to the
        // others: a pool left half made must still be joined.
        try {
            for (int t = 1; t < threads; t++) pool.emplace_back(work);
        } catch (const std::exception &) {
        }
        work();
        for (auto &t : pool) t.join();
    }
    for (size_t k = 0; k < count; k++)
        if (status[k] != HMM_OK) {
            *failed = k;
            return status[k];
        }
    return HMM_OK;
}

std::string sequence_name(const SequenceData &d, size_t k) {
    return d.one ? std::string("sequence") : "sequences[" + std::to_string(k) + "]";
}

void raise_job_status(int status, const SequenceData &d, size_t k, const char *question) {
    if (status != HMM_OK) raise_status(status, std::string(question) + ": " + sequence_name(d, k));
}

// A double block handed to numpy as it is; the capsule frees it with the
// array.
Array block_array(std::unique_ptr<AlignedBlock> block, py::ssize_t rows, py::ssize_t columns) {
    py::capsule owner(block.get(), [](void *b) { delete static_cast<AlignedBlock *>(b); });
    AlignedBlock *b = block.release();
    return Array({rows, columns},
                 {columns * static_cast<py::ssize_t>(sizeof(double)),
                  static_cast<py::ssize_t>(sizeof(double))},
                 b->values(), owner);
}

// The path of the largest posterior at each position (the lowest state on
// ties) and the sum, ascending, of the logarithms of those posteriors.
struct PosteriorPath {
    int *q;  // q[1..T], states 1..N
    int N;
    double logprob = 0.0;
    static int rows(void *arg, int t0, int t1, double *const *gamma) {
        auto *p = static_cast<PosteriorPath *>(arg);
        for (int t = t0; t <= t1; t++) {
            int best = HMMMostProbableState(gamma[t], p->N);
            p->q[t] = best;
            p->logprob += std::log(gamma[t][best]);
        }
        return HMM_OK;
    }
};

py::object posterior(const Model &m, py::handle sequences, py::handle labels, py::handle threads) {
    SequenceData d = to_sequence_data(sequences, labels, m.M(), m.N());
    std::vector<HMMSequence> views = d.views();
    const int N = m.N();
    std::vector<std::unique_ptr<AlignedBlock>> gamma(views.size());
    size_t failed = 0;
    int status = run_jobs(
        views.size(), thread_count(threads, views.size()),
        [&](size_t k) {
            // The table is formed in the array Python gets, in evalpost's
            // footprint; unfilled, since the passes write every entry.
            const size_t T = static_cast<size_t>(views[k].T);
            gamma[k] = std::make_unique<AlignedBlock>(T * N, AlignedBlock::uninitialized);
            std::vector<double *> rows(T + 1);
            double logprob;
            return HMMPosteriorsInPlace(m.hmm(), &views[k], gamma[k]->values(), rows.data(),
                                        &logprob);
        },
        &failed);
    raise_job_status(status, d, failed, "posterior");
    py::list out;
    for (size_t k = 0; k < views.size(); k++)
        out.append(block_array(std::move(gamma[k]), views[k].T, N));
    return d.one ? out[0] : py::object(out);
}

std::vector<double> scores(const Model &m, const SequenceData &d, py::handle threads) {
    std::vector<HMMSequence> views = d.views();
    std::vector<double> logprob(views.size());
    size_t failed = 0;
    int status = run_jobs(
        views.size(), thread_count(threads, views.size()),
        [&](size_t k) { return HMMLogLikelihood(m.hmm(), &views[k], &logprob[k]); }, &failed);
    raise_job_status(status, d, failed, "score");
    return logprob;
}

py::object score(const Model &m, py::handle sequences, py::handle labels, py::handle threads) {
    SequenceData d = to_sequence_data(sequences, labels, m.M(), m.N());
    std::vector<double> logprob = scores(m, d, threads);
    if (d.one) return py::float_(logprob[0]);
    Array out(static_cast<py::ssize_t>(logprob.size()));
    std::copy(logprob.begin(), logprob.end(), out.mutable_data());
    return out;
}

py::object decode(const Model &m, py::handle sequences, const std::string &algorithm,
                  py::handle labels, py::handle threads) {
    const bool viterbi = algorithm == "viterbi";
    if (!viterbi && algorithm != "map")
        throw py::value_error("algorithm must be 'viterbi' or 'map', got '" + algorithm + "'");
    SequenceData d = to_sequence_data(sequences, labels, m.M(), m.N());
    std::vector<HMMSequence> views = d.views();
    std::vector<IndexVector> paths;
    std::vector<int *> q;
    for (const HMMSequence &v : views) {
        paths.emplace_back(v.T);
        q.push_back(paths.back().get());
    }
    std::vector<double> logprob(views.size());
    size_t failed = 0;
    int status = run_jobs(
        views.size(), thread_count(threads, views.size()),
        [&](size_t k) {
            if (viterbi) return HMMViterbi(m.hmm(), &views[k], 0, q[k], &logprob[k]);
            PosteriorPath path{q[k], m.N()};
            double total;
            int s = HMMStreamPosteriors(m.hmm(), &views[k], 0, PosteriorPath::rows, &path, &total);
            logprob[k] = path.logprob;
            return s;
        },
        &failed);
    raise_job_status(status, d, failed, "decode");
    py::list out;
    for (size_t k = 0; k < views.size(); k++)
        out.append(py::make_tuple(paths[k].to_zero_based(), logprob[k]));
    return d.one ? out[0] : py::object(out);
}

// The parts a fit kept, as the package names them, in the library's bits.
int fix_bits(py::handle fix) {
    return py::module_::import("hmmpost._options").attr("fix_parts")(fix).cast<int>();
}

long long n_parameters(const Model &m, py::handle fix) {
    return HMMFreeParameters(m.hmm(), fix_bits(fix));
}

// (L, k, P) of the sequences under the model: the exact total of their
// log-likelihoods, the free parameters, the positions.
struct Criteria {
    double L;
    long long k, P;
};

Criteria criteria(const Model &m, py::handle sequences, py::handle fix, py::handle labels,
                  py::handle threads) {
    SequenceData d = to_sequence_data(sequences, labels, m.M(), m.N());
    std::vector<double> logprob = scores(m, d, threads);
    Criteria c{0.0, n_parameters(m, fix), 0};
    for (const Symbols &s : d.symbols) c.P += s.T();
    int status = HMMSumExact(static_cast<long long>(logprob.size()), logprob.data(), &c.L);
    if (status != HMM_OK) raise_status(status, "criteria");
    return c;
}

}  // namespace

void bind_questions(py::class_<Model> &cls) {
    cls.def("posterior", &posterior, py::arg("sequences"), py::kw_only(),
            py::arg("labels") = py::none(), py::arg("threads") = py::none(),
            R"doc(The posterior probabilities of the states at every position.

Parameters
----------
sequences : array_like or iterable of array_like
    One sequence (a 1-D integer array or a flat list of symbols 0..M-1) or
    many (a 2-D array, one per row, or an iterable of them).
labels : array_like or iterable of array_like, optional
    Known states, one integer array per sequence of its length: -1 for an
    unknown position, 0..N-1 for a known state.
threads : int, optional
    Threads sharing the sequences (default: every processor); the answers
    do not depend on their number.

Returns
-------
numpy.ndarray or list of numpy.ndarray
    For each sequence, a (T, N) array whose row t holds P(state j at
    position t | the sequence): the table of ``evalpost``.)doc")
        .def("score", &score, py::arg("sequences"), py::kw_only(), py::arg("labels") = py::none(),
             py::arg("threads") = py::none(),
             R"doc(The log-likelihood of each sequence.

Parameters
----------
sequences, labels, threads
    As for `posterior`.

Returns
-------
float or numpy.ndarray
    The log-likelihood of the one sequence, or one per sequence.)doc")
        .def("decode", &decode, py::arg("sequences"), py::arg("algorithm") = "viterbi",
             py::kw_only(), py::arg("labels") = py::none(), py::arg("threads") = py::none(),
             R"doc(The most probable state path of each sequence.

Parameters
----------
sequences, labels, threads
    As for `posterior`.
algorithm : {"viterbi", "map"}, optional
    "viterbi": the most probable path as a whole, and its log-probability.
    "map": the most probable state at each position (the largest
    posterior, the lowest state on ties), and the sum over the positions of
    the logarithms of those posteriors.

Returns
-------
tuple or list of tuple
    (path, log_probability) for the one sequence, or one per sequence;
    ties go to the lowest state.)doc")
        .def("n_parameters", &n_parameters, py::arg("fix") = py::tuple(),
             R"doc(The free parameters k of the model.

For each row of pi, A and B, the number of its non-zero entries minus one
(a row of zeros counts 0); the parts named in `fix` (of "pi", "A", "B"),
which a fit keeps as they were, are left out.)doc")
        .def(
            "aic",
            [](const Model &m, py::handle sequences, py::handle fix, py::handle labels,
               py::handle threads) {
                Criteria c = criteria(m, sequences, fix, labels, threads);
                return HMMAIC(c.L, c.k);
            },
            py::arg("sequences"), py::kw_only(), py::arg("fix") = py::tuple(),
            py::arg("labels") = py::none(), py::arg("threads") = py::none(),
            R"doc(Akaike's criterion -2*L + 2*k of the sequences (smaller is better).

L is the exactly rounded total of the sequences' log-likelihoods and k
`n_parameters(fix)`.)doc")
        .def(
            "bic",
            [](const Model &m, py::handle sequences, py::handle fix, py::handle labels,
               py::handle threads) {
                Criteria c = criteria(m, sequences, fix, labels, threads);
                return HMMBIC(c.L, c.k, c.P);
            },
            py::arg("sequences"), py::kw_only(), py::arg("fix") = py::tuple(),
            py::arg("labels") = py::none(), py::arg("threads") = py::none(),
            R"doc(Schwarz's criterion -2*L + k*ln(P) of the sequences (smaller is better).

L and k as for `aic`, P the total number of positions.)doc");
}

}  // namespace hmmpy
