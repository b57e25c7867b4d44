// hmmpost._core: the library's routines for Python, with states and symbols
// numbered from 0.  The Python package wraps these in its public interface.
#include "core.h"

PYBIND11_MODULE(_core, m) {
    m.doc() = "Discrete hidden Markov models: the compiled core of hmmpost.";
    hmmpy::bind_model(m);
    hmmpy::bind_counts(m);
    hmmpy::bind_fit(m);
    hmmpy::bind_totals(m);
    hmmpy::bind_files(m);
    hmmpy::bind_modelchoice(m);
    // The library's own version, which the package's is.
    m.attr("__version__") = HMMVersion();
}
