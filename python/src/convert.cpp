// From Python objects to the library's arrays, with every refusal naming the
// argument and what is wrong with it: a TypeError for an argument of the
// wrong type (text for numbers, floats for symbols, a masked array), a
// ValueError for a wrong value (a shape, a symbol out of range), as numpy
// has it.
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core.h"

namespace hmmpy {

namespace {

std::string shape_text(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); d++) {
        if (d > 0) s += ", ";
        s += std::to_string(a.shape(d));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

// numpy's own conversion, with its refusal of nested lists of different
// lengths (and of anything that is no array at all) renamed for the caller.
py::array as_array(py::handle obj, const std::string &what) {
    if (py::isinstance<py::array>(obj)) {
        // A masked array is an ndarray whose mask every routine here
        // would ignore, reading the values behind it as data.
        if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(py::array().get_type().ptr()) &&
            py::isinstance(obj, py::module_::import("numpy.ma").attr("MaskedArray")))
            throw py::type_error(what + " is a masked array, whose mask would be ignored: "
                                 "pass its .compressed() or .filled(value) values");
        return py::reinterpret_borrow<py::array>(obj);
    }
    try {
        return py::module_::import("numpy").attr("asarray")(obj);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))
            throw py::value_error(what + " is ragged or not an array of numbers");
        throw;
    }
}

char dtype_kind(const py::array &a) { return a.dtype().kind(); }

// Values lo..hi of an integer array of element type V into o[1..] as
// value + 1, each checked; the array is read in place when it is
// contiguous.  `noun` names a value in the messages ("symbol", "label").
template <typename V>
void offset_values(const py::array &raw, long long lo, long long hi, const std::string &what,
                   const char *noun, int *o) {
    auto values = py::array_t<V, py::array::c_style | py::array::forcecast>::ensure(raw);
    if (!values) throw py::error_already_set();
    const V *v = values.data();
    for (py::ssize_t t = 0; t < values.size(); t++) {
        bool inside;
        if constexpr (std::is_signed_v<V>)
            inside = static_cast<long long>(v[t]) >= lo && static_cast<long long>(v[t]) <= hi;
        else
            inside = static_cast<std::uint64_t>(v[t]) <= static_cast<std::uint64_t>(hi);
        if (!inside)
            throw py::value_error(what + ": " + noun + " " + std::to_string(v[t]) +
                                  " at position " + std::to_string(t) + " is outside " +
                                  std::to_string(lo) + ".." + std::to_string(hi));
        o[t + 1] = static_cast<int>(v[t]) + 1;
    }
}

}  // namespace

std::vector<int> to_offset_ints(py::handle obj, long long lo, long long hi, const std::string &what,
                                const char *noun) {
    py::array raw = as_array(obj, what);
    if (raw.ndim() != 1)
        throw py::value_error(what + " must be one-dimensional, got shape " + shape_text(raw));
    if (raw.size() == 0) throw py::value_error(what + " is empty");
    char kind = dtype_kind(raw);
    if (kind != 'i' && kind != 'u')
        throw py::type_error(what + " must hold integers, got dtype " +
                              std::string(py::str(raw.dtype())));
    if (raw.size() > INT_MAX)
        throw py::value_error(what + " is longer than " + std::to_string(INT_MAX) + " positions");

    std::vector<int> o(static_cast<size_t>(raw.size()) + 1);
    o[0] = 0;
    const auto size = raw.dtype().itemsize();
    if (kind == 'i') {
        if (size == 1) offset_values<std::int8_t>(raw, lo, hi, what, noun, o.data());
        else if (size == 2) offset_values<std::int16_t>(raw, lo, hi, what, noun, o.data());
        else if (size == 4) offset_values<std::int32_t>(raw, lo, hi, what, noun, o.data());
        else offset_values<std::int64_t>(raw, lo, hi, what, noun, o.data());
    } else {
        if (size == 1) offset_values<std::uint8_t>(raw, lo, hi, what, noun, o.data());
        else if (size == 2) offset_values<std::uint16_t>(raw, lo, hi, what, noun, o.data());
        else if (size == 4) offset_values<std::uint32_t>(raw, lo, hi, what, noun, o.data());
        else offset_values<std::uint64_t>(raw, lo, hi, what, noun, o.data());
    }
    return o;
}

Symbols to_symbols(py::handle seq, int M, const std::string &what) {
    return Symbols{to_offset_ints(seq, 0, M - 1, what, "symbol")};
}

namespace {

// A number rather than a container of them: numpy's scalars and 0-d
// arrays are numbers too, arrays of one dimension or more are not.
bool is_scalar(py::handle x) {
    if (py::isinstance<py::array>(x)) return py::reinterpret_borrow<py::array>(x).ndim() == 0;
    return PyNumber_Check(x.ptr()) == 1;
}

}  // namespace

bool is_one_sequence(py::handle sequences) {
    if (py::isinstance<py::array>(sequences))
        return py::reinterpret_borrow<py::array>(sequences).ndim() == 1;
    if (py::isinstance<py::list>(sequences) || py::isinstance<py::tuple>(sequences)) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(sequences);
        return items.size() > 0 && is_scalar(items[0]);
    }
    return false;
}

std::vector<Symbols> to_symbol_set(py::handle sequences, int M) {
    std::vector<Symbols> set;
    if (is_one_sequence(sequences)) {
        set.push_back(to_symbols(sequences, M, "sequence"));
        return set;
    }
    if (py::isinstance<py::str>(sequences) || !py::hasattr(sequences, "__iter__"))
        throw py::type_error("sequences must be an array or an iterable of arrays, got " +
                             std::string(py::str(py::type::handle_of(sequences).attr("__name__"))));
    for (py::handle seq : sequences) {
        if (set.size() == static_cast<size_t>(INT_MAX))
            throw py::value_error("sequences: more than " + std::to_string(INT_MAX) + " sequences");
        set.push_back(to_symbols(seq, M, "sequences[" + std::to_string(set.size()) + "]"));
    }
    if (set.empty()) throw py::value_error("sequences holds no sequence");
    return set;
}

SequenceData to_sequence_data(py::handle sequences, py::handle labels, int M, int N) {
    SequenceData d;
    d.one = is_one_sequence(sequences);
    d.symbols = to_symbol_set(sequences, M);
    if (labels.is_none()) return d;
    // The labels take the form of the sequences: one array for one
    // sequence, as many as there are sequences otherwise.
    std::vector<py::object> given;
    if (d.one) {
        given.push_back(py::reinterpret_borrow<py::object>(labels));
    } else {
        if (py::isinstance<py::str>(labels) || !py::hasattr(labels, "__iter__"))
            throw py::type_error("labels must be an iterable of arrays, one per sequence");
        for (py::handle l : labels) given.push_back(py::reinterpret_borrow<py::object>(l));
        if (given.size() != d.symbols.size())
            throw py::value_error("labels: " + std::to_string(given.size()) +
                                  " label sequences for " + std::to_string(d.symbols.size()) +
                                  " sequences");
    }
    for (size_t k = 0; k < given.size(); k++) {
        std::string what = d.one ? std::string("labels") : "labels[" + std::to_string(k) + "]";
        std::vector<int> l = to_offset_ints(given[k], -1, N - 1, what, "label");
        if (l.size() != d.symbols[k].o.size())
            throw py::value_error(what + " has " + std::to_string(l.size() - 1) +
                                  " positions, its sequence " +
                                  std::to_string(d.symbols[k].T()));
        d.labels.push_back(std::move(l));
    }
    return d;
}

std::vector<HMMSequence> SequenceData::views() const {
    std::vector<HMMSequence> v(symbols.size());
    for (size_t k = 0; k < v.size(); k++) {
        v[k] = symbols[k].view();
        if (!labels.empty()) v[k].labels = labels[k].data();
    }
    return v;
}

py::array_t<double> to_float_array(py::handle obj, const char *name, int ndim) {
    py::array raw = as_array(obj, name);
    char kind = dtype_kind(raw);
    if (kind != 'f' && kind != 'i' && kind != 'u')
        throw py::type_error(std::string(name) + " must hold real numbers, got dtype " +
                              std::string(py::str(raw.dtype())));
    if (raw.ndim() != ndim)
        throw py::value_error(std::string(name) + " must have " + std::to_string(ndim) +
                              (ndim == 1 ? " dimension" : " dimensions") + ", got shape " +
                              shape_text(raw));
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(raw);
    if (!values) throw py::error_already_set();
    return values;
}

long long to_integer(py::handle obj, const char *name, long long lo, long long hi) {
    // bool is an int to Python, but a flag passed for a size is a mistake.
    if (py::isinstance<py::bool_>(obj) || !PyIndex_Check(obj.ptr()))
        throw py::type_error(std::string(name) + " must be an integer, got " +
                             std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    int overflow = 0;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) throw py::error_already_set();
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < lo || v > hi)
        throw py::value_error(std::string(name) + " must be in " + std::to_string(lo) + ".." +
                              std::to_string(hi) + ", got " + std::string(py::str(obj)));
    return v;
}

void raise_status(int status, const std::string &context) {
    std::string text = context + ": " + HMMStatusText(status);
    switch (status) {
    case HMM_ERR_NOMEM:
        throw std::bad_alloc();
    case HMM_ERR_ARG:
    case HMM_ERR_SYMBOL:
    case HMM_ERR_FORMAT:
        throw py::value_error(text);
    case HMM_ERR_IO:
        PyErr_SetString(PyExc_OSError, text.c_str());
        throw py::error_already_set();
    default:
        throw std::runtime_error(text);
    }
}

std::mutex &random_source_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace hmmpy
