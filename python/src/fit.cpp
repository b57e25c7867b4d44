// The fit of a model to many sequences, run without the GIL; the progress
// callback takes the GIL back for each iteration.
#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <cmath>
#include <memory>
#include <vector>

#include "core.h"

namespace hmmpy {

namespace {

struct FitFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the library's per-iteration callback reaches: the Python callback,
// the history it records, and the first Python error, kept until the fit
// has returned and the GIL is held again.
struct Progress {
    py::object callback;  // None or a callable
    std::vector<double> history;
    KeptError error;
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
    } catch (...) {
        p->error.keep_current();
    }
    return 0;
}

bool is_finite(const Model &m) {
    const size_t N = static_cast<size_t>(m.N()), M = static_cast<size_t>(m.M());
    return std::all_of(m.A(), m.A() + N * N, [](double v) { return std::isfinite(v); }) &&
           std::all_of(m.B(), m.B() + N * M, [](double v) { return std::isfinite(v); }) &&
           std::all_of(m.pi(), m.pi() + N, [](double v) { return std::isfinite(v); });
}

std::string iteration_text(int iteration) {
    return iteration == 0 ? "the start" : "iteration " + std::to_string(iteration);
}

}  // namespace

// A fit that did not end in a finite model of finite log-likelihood is a
// FitError naming the cause: the first sequence of probability 0 and its
// position (0-based, as the package numbers them), or the iteration.  One
// that lets NaN flow on is caught by its results.
void raise_if_failed(int status, const HMMFitResult &r, const Model &fitted, bool one_sequence) {
    std::string cause;
    if (status == HMM_ERR_NOT_FINITE && r.failure == HMM_FAILED_LOGPROB) {
        std::string which = one_sequence ? std::string("the sequence")
                                         : "sequences[" + std::to_string(r.failed_sequence) + "]";
        cause = "under the model of " + iteration_text(r.failed_iteration) + ", " + which +
                (r.failed_position > 0
                     ? " has probability 0 from position " + std::to_string(r.failed_position - 1)
                     : std::string(" has a log-likelihood that is not a number"));
    } else if (status == HMM_ERR_NOT_FINITE) {
        cause = iteration_text(r.failed_iteration) + " gives a model that is not finite";
    } else if (status != HMM_OK) {
        raise_status(status, "fit");
    } else if (!std::isfinite(r.logprobinit)) {
        cause = "the start gives the sequences a log-likelihood of " + std::to_string(r.logprobinit);
    } else if (!std::isfinite(r.logprobfinal)) {
        cause = iteration_text(r.niter) + " gives a log-likelihood of " +
                std::to_string(r.logprobfinal);
    } else if (!is_finite(fitted)) {
        cause = iteration_text(r.niter) + " gives a model that is not finite";
    } else {
        return;
    }
    throw FitFailure("fit: " + cause);
}

HMMFitOptions fit_options(const FitSettings &settings, py::handle max_iter, py::handle callback) {
    HMMFitOptions opt;
    HMMFitOptionsInit(&opt);
    opt.rule = settings.rule;
    opt.prior_A = settings.prior_A;
    opt.prior_B = settings.prior_B;
    opt.prior_pi = settings.prior_pi;
    opt.fix = settings.fix;
    opt.tolerance = settings.tolerance;
    opt.rtol = settings.rtol;
    // None lifts the cap.
    opt.max_iter =
        max_iter.is_none() ? 0 : static_cast<int>(to_integer(max_iter, "max_iter", 1, INT_MAX));
    if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
        throw py::type_error("callback must be callable or None");
    return opt;
}

namespace {

py::tuple fit(const Model &start, py::handle sequences, py::handle max_iter, py::handle threads,
              py::object callback, const FitSettings &settings, py::handle labels) {
    HMMFitOptions opt = fit_options(settings, max_iter, callback);
    // None lets the library take every processor.
    opt.threads =
        threads.is_none() ? 0 : static_cast<int>(to_integer(threads, "threads", 1, INT_MAX));

    SequenceData given = to_sequence_data(sequences, labels, start.M(), start.N());
    std::vector<HMMSequence> seq = given.views();
    HMMSequenceSet data{static_cast<int>(seq.size()), seq.data(), static_cast<int>(seq.size())};

    auto model = std::make_unique<Model>(start);
    Progress progress{callback, {}, {}};
    progress.history.reserve(64);
    opt.callback = on_iteration;
    opt.callback_arg = &progress;
    HMMFitResult result{};
    int status;
    {
        py::gil_scoped_release release;
        status = HMMFit(model->hmm(), &data, &opt, &result);
    }
    progress.error.raise_if_kept();
    if (progress.out_of_memory) throw std::bad_alloc();
    raise_if_failed(status, result, *model, given.one);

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
    py::class_<FitSettings>(mod, "_FitSettings")
        .def(py::init<int, double, double, double, int, double, double>(), py::arg("rule"),
             py::arg("prior_A"), py::arg("prior_B"), py::arg("prior_pi"), py::arg("fix"),
             py::arg("tolerance"), py::arg("rtol"));
    mod.attr("RULE_NORMALISED") = int(HMM_RULE_NORMALISED);
    mod.attr("RULE_CLASSIC") = int(HMM_RULE_CLASSIC);
    mod.attr("FIX_PI") = int(HMM_FIX_PI);
    mod.attr("FIX_A") = int(HMM_FIX_A);
    mod.attr("FIX_B") = int(HMM_FIX_B);
    py::register_exception<FitFailure>(mod, "FitError", PyExc_ValueError).attr("__doc__") =
        "A fit that cannot go on: a sequence of probability 0, or a model or "
        "log-likelihood that is not finite.";
    mod.def("fit", &fit, py::arg("model"), py::arg("sequences"), py::arg("max_iter"),
            py::arg("threads"), py::arg("callback"), py::arg("settings"), py::arg("labels"),
            "(model, n_iter, log_likelihood_init, log_likelihood, history, reached_max_iter, "
            "stopped_by_callback)");
    mod.def("_baum_welch", &baum_welch, py::arg("model"), py::arg("sequence"),
            "(model, n_iter, log_likelihood_init, log_likelihood) of the one-sequence "
            "training routine.");
}

}  // namespace hmmpy
