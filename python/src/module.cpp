// hmmpost._core: the library's routines for Python, with states and symbols
// numbered from 0.  The Python package wraps these in its public interface.
#include <stdlib.h>

#include <string>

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
    m.def("_processor_count", &HMMProcessorCount,
          "The processors this process may run on (its affinity mask): what the fit's "
          "threads=None takes.");
    m.def(
        "instruction_set",
        []() {
            const char *name = nullptr;
            if (HMMInstructionSet(&name) != HMM_OK) {
                const char *value = getenv("HMMPOST_ISA");
                throw pybind11::value_error(std::string("HMMPOST_ISA=") + (value ? value : "") +
                                      ": not an instruction set (generic, avx2 or avx512)");
            }
            return std::string(name);
        },
        "The instruction set the kernels use: the widest this processor runs, capped by\n"
        "HMMPOST_ISA.  ValueError when HMMPOST_ISA holds anything but generic, avx2 or\n"
        "avx512.");
}
