// Model choice and path comparison: the information criteria of a fit, and
// a decoded path compared with the true one under the best relabelling of
// its states.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "core.h"

namespace hmmpy {

namespace {

// State paths in the library's numbering (states 1..), from arrays of
// states 0.. or from a file in any form the programs write.
struct Paths {
    std::vector<std::vector<int>> q;  // q[k][1..T]
    bool one = false;
};

bool is_path_name(py::handle obj) {
    return py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj) ||
           py::hasattr(obj, "__fspath__");
}

Paths read_paths(py::handle path_obj, const char *what) {
    HMMPathSet set{};
    struct Release {
        HMMPathSet *set;
        ~Release() { HMMFreePathSet(set); }
    } release{&set};
    read_file_or_raise(
        Path(path_obj),
        [&](FILE *fp, char *fault, size_t size) { return HMMReadPathSet(fp, &set, fault, size); },
        "not a path file: ", std::string(what) + ": ");
    Paths p;
    for (int k = 0; k < set.count; k++) p.q.emplace_back(set.q[k], set.q[k] + set.T[k] + 1);
    return p;
}

Paths to_paths(py::handle obj, const char *what) {
    if (is_path_name(obj)) return read_paths(obj, what);
    SequenceData d = to_sequence_data(obj, py::none(), INT_MAX - 1, 1);
    Paths p;
    p.one = d.one;
    for (Symbols &s : d.symbols) p.q.push_back(std::move(s.o));
    return p;
}

int largest_state(const Paths &p) {
    int n = 0;
    for (const auto &q : p.q) n = std::max(n, *std::max_element(q.begin() + 1, q.end()));
    return n;
}

// (matches, positions, relabelling, confusion) of a path against the
// truth, states 0-based: relabelling[j] is the true state given to the
// path's state j, confusion[i, j] the positions of true state i where the
// path has state j.
py::tuple compare(py::handle truth_obj, py::handle path_obj) {
    Paths truth = to_paths(truth_obj, "truth"), path = to_paths(path_obj, "path");
    if (truth.q.size() != path.q.size())
        throw py::value_error("truth has " + std::to_string(truth.q.size()) + " paths, path " +
                              std::to_string(path.q.size()));
    for (size_t k = 0; k < truth.q.size(); k++)
        if (truth.q[k].size() != path.q[k].size()) {
            std::string which = truth.one ? std::string("the path")
                                          : "path " + std::to_string(k);
            throw py::value_error(which + " has " + std::to_string(path.q[k].size() - 1) +
                                  " positions, its truth " +
                                  std::to_string(truth.q[k].size() - 1));
        }
    const int n = std::max(largest_state(truth), largest_state(path));
    py::array_t<long long> confusion({n, n});
    std::fill(confusion.mutable_data(), confusion.mutable_data() + confusion.size(), 0LL);
    py::array_t<int> relabel(n);
    long long matches = 0, positions = 0;
    int status = HMM_OK;
    {
        py::gil_scoped_release release;
        for (size_t k = 0; k < truth.q.size() && status == HMM_OK; k++) {
            const int T = static_cast<int>(truth.q[k].size()) - 1;
            positions += T;
            status = HMMConfusionAdd(confusion.mutable_data(), n, T, truth.q[k].data(),
                                     path.q[k].data());
        }
        if (status == HMM_OK)
            status = HMMBestRelabelling(n, confusion.data(), relabel.mutable_data(), &matches);
    }
    if (status != HMM_OK) raise_status(status, "compare");
    int *r = relabel.mutable_data();
    for (int j = 0; j < n; j++) r[j] -= 1;
    return py::make_tuple(matches, positions, relabel, confusion);
}

}  // namespace

void bind_modelchoice(py::module_ &mod) {
    mod.def("_compare", &compare, py::arg("truth"), py::arg("path"));
    mod.def(
        "_criteria",
        [](double L, long long k, long long P) {
            return py::make_tuple(HMMAIC(L, k), HMMBIC(L, k, P));
        },
        py::arg("log_likelihood"), py::arg("n_parameters"), py::arg("n_positions"),
        "(AIC, BIC) of a total log-likelihood, k free parameters and P positions.");
    mod.def(
        "_sum_exact",
        [](py::handle values) {
            py::array_t<double> v = to_float_array(values, "values", 1);
            double sum = 0.0;
            int status = HMMSumExact(v.size(), v.data(), &sum);
            if (status != HMM_OK) raise_status(status, "sum");
            return sum;
        },
        py::arg("values"), "The correctly rounded sum of the values, as a fit's totals.");
}

}  // namespace hmmpy
