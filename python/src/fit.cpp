// The fit of a model to many sequences, run without the GIL; the progress
// callback takes the GIL back for each iteration.
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "core.h"

namespace hmmpy {

namespace {

// What the library's per-iteration callback reaches: the Python callback,
// the history it records, and the first Python error, kept until the fit
// has returned and the GIL is held again.
struct Progress {
    py::object callback;  // None or a callable
    std::vector<double> history;
    std::optional<py::error_already_set> error;
    bool out_of_memory = false;
};

// Runs on whichever thread the library calls it from, with the GIL released.
// No exception may leave it: the library is not built to unwind.
int on_iteration(void *arg, int iteration, double logprob, double gain) {
    auto *p = static_cast<Progress *>(arg);
    try {
        p->history.push_back(logprob);
    } catch (const std::bad_alloc &) {
        p->out_of_memory = true;
        return 0;
    }
    py::gil_scoped_acquire gil;
    try {
        // Ctrl-C ends a long fit at the next iteration.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (p->callback.is_none()) return 1;
        py::object answer = p->callback(iteration, logprob, gain);
        // A callback that returns nothing (a progress printer) goes on.
        if (answer.is_none()) return 1;
        // An answer without a truth value (a numpy array of several
        // entries) is the callback's fault, reported as if it had raised.
        int truth = PyObject_IsTrue(answer.ptr());
        if (truth < 0) throw py::error_already_set();
        return truth;
    } catch (py::error_already_set &e) {
        p->error.emplace(std::move(e));
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        p->error.emplace();
    }
    return 0;
}

py::tuple fit(const Model &start, py::handle sequences, py::handle max_iter, double tol,
              py::handle threads, py::object callback) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.rule = HMM_RULE_CLASSIC;
    opt.tolerance = tol;
    // None lifts the cap and lets the library take every processor.
    opt.max_iter =
        max_iter.is_none() ? 0 : static_cast<int>(to_integer(max_iter, "max_iter", 1, INT_MAX));
    opt.threads =
        threads.is_none() ? 0 : static_cast<int>(to_integer(threads, "threads", 1, INT_MAX));
    if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
        throw py::value_error("callback must be callable or None");

    std::vector<Symbols> set = to_symbol_set(sequences, start.M());
    std::vector<int> T(set.size());
    std::vector<int *> O(set.size());
    for (size_t k = 0; k < set.size(); k++) {
        T[k] = set[k].T();
        O[k] = set[k].data();
    }

    auto model = std::make_unique<Model>(start);
    Progress progress{callback, {}, std::nullopt};
    progress.history.reserve(64);
    opt.callback = on_iteration;
    opt.callback_arg = &progress;
    HMMFitResult result{};
    int status;
    {
        py::gil_scoped_release release;
        status = FitSequences(model->hmm(), static_cast<int>(set.size()), T.data(), O.data(),
                              &opt, &result);
    }
    if (progress.error) {
        py::error_already_set e = std::move(*progress.error);
        progress.error.reset();
        throw e;
    }
    if (progress.out_of_memory) throw std::bad_alloc();
    if (status != HMM_OK) raise_status(status, "fit");

    py::array_t<double> history(static_cast<py::ssize_t>(progress.history.size()));
    std::copy(progress.history.begin(), progress.history.end(), history.mutable_data());
    return py::make_tuple(std::move(model), result.niter, result.logprobinit, result.logprobfinal,
                          history, bool(result.reached_max_iter),
                          bool(result.stopped_by_callback));
}

// The one-sequence fit of the classic training routine, which the
// multi-sequence fit must reproduce for a single sequence.
py::tuple baum_welch(const Model &start, py::handle seq) {
    Symbols s = to_symbols(seq, start.M(), "sequence");
    const int T = s.T(), N = start.N();
    auto model = std::make_unique<Model>(start);
    std::vector<double> alpha(1 + static_cast<size_t>(T) * N), beta(alpha.size()),
        gamma(alpha.size());
    std::vector<double *> ra(1 + static_cast<size_t>(T)), rb(ra.size()), rg(ra.size());
    for (size_t t = 1; t <= static_cast<size_t>(T); t++) {
        ra[t] = alpha.data() + (t - 1) * N;
        rb[t] = beta.data() + (t - 1) * N;
        rg[t] = gamma.data() + (t - 1) * N;
    }
    int niter = 0;
    double init = 0.0, final = 0.0;
    {
        py::gil_scoped_release release;
        BaumWelch(model->hmm(), T, s.data(), ra.data(), rb.data(), rg.data(), &niter, &init,
                  &final);
    }
    return py::make_tuple(std::move(model), niter, init, final);
}

}  // namespace

void bind_fit(py::module_ &mod) {
    mod.def("fit", &fit, py::arg("model"), py::arg("sequences"), py::arg("max_iter"),
            py::arg("tol"), py::arg("threads"), py::arg("callback"),
            "(model, n_iter, log_likelihood_init, log_likelihood, history, reached_max_iter, "
            "stopped_by_callback)");
    mod.def("_baum_welch", &baum_welch, py::arg("model"), py::arg("sequence"),
            "(model, n_iter, log_likelihood_init, log_likelihood) of the one-sequence "
            "training routine.");
}

}  // namespace hmmpy
