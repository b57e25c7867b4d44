// The count record object that the binding files share: the expectation
// step's result for one sequence, and the rounded form of exact totals.
#ifndef HMMPY_COUNTS_H
#define HMMPY_COUNTS_H

#include <typeinfo>

#include "core.h"

namespace hmmpy {

class Counts {
public:
    Counts(int N, int M) {
        int status = HMMCountsAlloc(&c_, N, M);
        if (status != HMM_OK) raise_status(status, "count record");
    }
    ~Counts() { HMMCountsFree(&c_); }
    Counts(const Counts &) = delete;
    Counts &operator=(const Counts &) = delete;

    HMMCounts *get() { return &c_; }
    const HMMCounts *get() const { return &c_; }

private:
    HMMCounts c_{};
};

// The counts of one sequence O[1..T] under m into c, on the calling thread's
// kept working arrays; needs no GIL.
int sequence_counts(const HMM *m, int T, int *O, HMMCounts *c);

// The keywords of a fit as the library's options: the same checks and
// refusals for hmmpost.fit and the fit on a cluster.
struct FitKeywords {
    HMMFitOptions options;
    py::object callback;  // None or a callable
};
FitKeywords fit_keywords(py::handle max_iter, py::handle tol, py::handle rtol, py::handle classic,
                         py::handle prior, py::handle prior_A, py::handle prior_B,
                         py::handle prior_pi, py::handle fix, py::handle callback);

// Raises the error of a fit that ended with status (HMM_ERR_NOT_FINITE: the
// cause in r).
[[noreturn]] void raise_fit_failure(int status, const HMMFitResult &r);

// Python can make an object of a bound class without running its __init__
// (Counts.__new__(Counts)); its storage was never written, and reading the
// sizes in it would ask for any amount of memory.  Such an object is refused
// with a TypeError before any of it is read.
inline void require_initialised(py::handle obj, const std::type_info &type, const char *how) {
    const py::detail::type_info *info = py::detail::get_type_info(type);
    if (!info || !PyObject_TypeCheck(obj.ptr(), info->type)) return;
    auto *inst = reinterpret_cast<py::detail::instance *>(obj.ptr());
    py::detail::value_and_holder v_h = inst->get_value_and_holder(info, false);
    if (!v_h || !v_h.holder_constructed())
        throw py::type_error(std::string(info->type->tp_name) +
                             " object was never initialised: make one with " + how);
}

}  // namespace hmmpy

namespace pybind11::detail {

// Every argument and every self of type Counts passes the check above.
template <>
class type_caster<hmmpy::Counts> : public type_caster_base<hmmpy::Counts> {
public:
    bool load(handle src, bool convert) {
        hmmpy::require_initialised(src, typeid(hmmpy::Counts), "Counts(n_states, n_symbols)");
        return type_caster_base<hmmpy::Counts>::load(src, convert);
    }
};

}  // namespace pybind11::detail

#endif
