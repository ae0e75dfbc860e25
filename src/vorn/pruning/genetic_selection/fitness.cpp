// Fitness: which channels a gate loses, the plain criteria fitness, pruning
// and measuring a copy of the model, and the speed-restricted fitness.
#include <cmath>
#include <cstring>
#include <limits>

#include "fitness_kernels.hpp"
#include "numpy_api.hpp"
#include "units.hpp"

namespace vorn::fitness {
namespace {

// The labels of the `prune_channels_num` least important channels.
ptr select_most_useless_body(call_frame& f) {
    PyObject *criteria = f[0], *label = f[1], *prune_channels_num = f[2];
    ptr argsort = attr(f.global("np"_py), "argsort"_py);
    ptr index_for_pruning = item(call(argsort, criteria), slice(Py_None, prune_channels_num));
    return item(label, index_for_pruning);
}

ptr gate_criteria(PyObject* criteria_label) {
    ptr network_crit = new_list();
    for (ptr cl : iterate(call(attr(criteria_label, "values"_py)))) append(network_crit, item(cl, "criteria"_py));
    return network_crit;
}

ptr eval_max_gates_body(call_frame& f) {
    PyObject *individual = f[0], *criteria_label = f[1];
    ptr concatenate = attr(f.global("np"_py), "concatenate"_py);
    ptr full_network_criteria = call(concatenate, gate_criteria(criteria_label));
    ptr sum = attr(f.global("np"_py), "sum"_py);
    ptr network_criteria = call(sum, item(full_network_criteria, individual));
    return tuple_of({network_criteria});
}

// `latency_type: str` is enforced on entry: exactly str, or None.
void require_str_or_none(PyObject* value, const char* parameter, where at = where::current()) {
    if (value == Py_None || PyUnicode_CheckExact(value)) return;
    const char* type_name = Py_TYPE(value)->tp_name;
    if (const char* dot = std::strrchr(type_name, '.')) type_name = dot + 1;
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %.200s)", parameter,
                 type_name);
    fail(at);
}

// `kwargs.get(key, default)` on the call's own **kwargs dict.
ptr option(PyObject* kwargs, handle key, handle default_value, where at = where::current()) {
    PyObject* value = PyDict_GetItemWithError(kwargs, key.get());
    if (value == nullptr && PyErr_Occurred()) fail(at);
    return ptr::borrow(value ? value : default_value.get());
}

// ---------------------------------------------------------------------------
// Native stand-ins for the NumPy calls of the fitness, taken only where they
// give bit-identical results; each returns false (having run no Python code)
// when the general path must run instead.

namespace fast {

// The criterion of the last channel `argsort(criteria)[:stop]` keeps, or
// false when a tie at that boundary would leave the choice to NumPy's sort kernel.
bool selection_threshold(const std::vector<double>& ascending, std::size_t stop, double& threshold) {
    const std::size_t n = ascending.size();
    if (stop == 0) return true;
    threshold = ascending[stop - 1];
    return stop == n || ascending[stop] != threshold;
}

// The label arrays the native path reads: one-dimensional, native, of a
// standard signed integer type (whose scalars it makes itself).
template <class T>
bool labels_of_type(PyArray_Descr* dtype, PyTypeObject* type) {
    return dtype->typeobj == type && PyDataType_ELSIZE(dtype) == static_cast<npy_intp>(sizeof(T));
}

bool plain_label_array(PyObject* o) {
    if (!PyArray_CheckExact(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    PyArray_Descr* d = PyArray_DESCR(a);
    return PyArray_NDIM(a) == 1 && PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a) &&
           (labels_of_type<npy_byte>(d, &PyByteArrType_Type) || labels_of_type<npy_short>(d, &PyShortArrType_Type) ||
            labels_of_type<npy_int>(d, &PyIntArrType_Type) || labels_of_type<npy_long>(d, &PyLongArrType_Type) ||
            labels_of_type<npy_longlong>(d, &PyLongLongArrType_Type));
}

template <class T>
void append_chosen(const std::vector<double>& criteria, PyArrayObject* labels, double threshold,
                   std::vector<std::int64_t>& out) {
    const char* l = PyArray_BYTES(labels);
    const npy_intp ls = PyArray_STRIDE(labels, 0);
    const std::size_t n = criteria.size();
    std::size_t end = out.size();
    out.resize(end + n);
    // branch-free: about as many channels go as stay, so a branch would mispredict
    for (std::size_t i = 0; i < n; ++i) {
        out[end] = *reinterpret_cast<const T*>(l + static_cast<npy_intp>(i) * ls);
        end += criteria[i] <= threshold;
    }
    out.resize(end);
}

// label[criteria <= threshold] appended to `out`, as int64; the criteria are
// the values the threshold was chosen from, so exactly as many go as asked.
void append_chosen_labels(const std::vector<double>& criteria, PyArrayObject* labels, double threshold,
                          std::vector<std::int64_t>& out) {
    switch (PyArray_ITEMSIZE(labels)) {
        case 1: append_chosen<npy_byte>(criteria, labels, threshold, out); break;
        case 2: append_chosen<npy_short>(criteria, labels, threshold, out); break;
        case 4: append_chosen<npy_int32>(criteria, labels, threshold, out); break;
        default: append_chosen<npy_int64>(criteria, labels, threshold, out); break;
    }
}

template <class Scalar, class Value>
PyObject* new_integer_scalar(PyTypeObject* type, std::int64_t value) {
    PyObject* scalar = type->tp_alloc(type, 0);
    if (scalar != nullptr) reinterpret_cast<Scalar*>(scalar)->obval = static_cast<Value>(value);
    return scalar;
}

PyObject* integer_scalar(PyArray_Descr* dtype, std::int64_t value) {
    PyTypeObject* type = dtype->typeobj;
    if (type == &PyLongArrType_Type) return new_integer_scalar<PyLongScalarObject, npy_long>(type, value);
    if (type == &PyLongLongArrType_Type) return new_integer_scalar<PyLongLongScalarObject, npy_longlong>(type, value);
    if (type == &PyIntArrType_Type) return new_integer_scalar<PyIntScalarObject, npy_int>(type, value);
    if (type == &PyShortArrType_Type) return new_integer_scalar<PyShortScalarObject, npy_short>(type, value);
    return new_integer_scalar<PyByteScalarObject, npy_byte>(type, value);
}

// NumPy's integer scalars are immutable, so the label scalars handed to the
// pruning call are made once per value and shared from call to call, as
// CPython shares its small ints: a search hands over about half of a model's
// channels on every evaluation. They are held for the process, like the
// module's function objects, for at most `max_values` consecutive values of
// one type.
class shared_label_scalars {
public:
    static constexpr std::uint64_t max_values = 1u << 17;

    static shared_label_scalars& instance() {
        static auto* scalars = new shared_label_scalars;  // never destroyed: it may outlive the interpreter
        return *scalars;
    }

    // Ready to hand out every value from `lowest` to `highest` as a `type`
    // scalar; false where that range is too wide to keep, or too sparse for
    // the `count` values asked for.
    bool cover(PyTypeObject* type, std::int64_t lowest, std::int64_t highest, std::size_t count) {
        if (distance(lowest, highest) >= 4 * static_cast<std::uint64_t>(count) + 4096) return false;
        if (type == type_ && !scalars_.empty()) {
            const std::int64_t kept_highest = lowest_ + static_cast<std::int64_t>(scalars_.size()) - 1;
            if (lowest >= lowest_ && highest <= kept_highest) return true;
            const std::int64_t low = std::min(lowest, lowest_), high = std::max(highest, kept_highest);
            if (distance(low, high) < max_values) {
                std::vector<PyObject*> widened(distance(low, high) + 1, nullptr);
                std::copy(scalars_.begin(), scalars_.end(), widened.begin() + (lowest_ - low));
                scalars_ = std::move(widened);
                lowest_ = low;
                return true;
            }
        }
        if (distance(lowest, highest) >= max_values) return false;
        for (PyObject* scalar : scalars_) Py_XDECREF(scalar);
        scalars_.assign(distance(lowest, highest) + 1, nullptr);
        type_ = type;
        lowest_ = lowest;
        return true;
    }

    // A new reference to the scalar of a covered value; null with an error set.
    PyObject* get(PyArray_Descr* dtype, std::int64_t value) {
        PyObject*& scalar = scalars_[static_cast<std::size_t>(value - lowest_)];
        if (scalar == nullptr) scalar = integer_scalar(dtype, value);
        return Py_XNewRef(scalar);
    }

private:
    // high - low without overflow, for low <= high
    static std::uint64_t distance(std::int64_t low, std::int64_t high) {
        return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    }

    PyTypeObject* type_ = nullptr;
    std::int64_t lowest_ = 0;
    std::vector<PyObject*> scalars_;  // null until first handed out
};

// The labels as a list of `dtype` scalars.
ptr label_list(PyArray_Descr* dtype, const std::vector<std::int64_t>& ascending) {
    ptr list = check(PyList_New(static_cast<Py_ssize_t>(ascending.size())));
    if (ascending.empty()) return list;
    auto& shared = shared_label_scalars::instance();
    const bool sharing = shared.cover(dtype->typeobj, ascending.front(), ascending.back(), ascending.size());
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        PyObject* scalar = sharing ? shared.get(dtype, ascending[i]) : integer_scalar(dtype, ascending[i]);
        if (scalar == nullptr) fail();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), scalar);
    }
    return list;
}

// The distinct values in ascending order. Labels are usually a compact range
// of ints, so a table over that range does it in linear time.
void distinct_ascending(std::vector<std::int64_t>& values, std::vector<unsigned char>& present) {
    // gates are usually disjoint ascending ranges of labels, visited in order
    if (std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) == values.end()) return;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const std::int64_t lowest = *low;
    const auto span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(lowest);
    if (span > 4 * values.size() + 4096) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return;
    }
    present.assign(span + 1, 0);
    for (std::int64_t v : values) present[static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(lowest)] = 1;
    values.resize(span + 1);
    std::size_t end = 0;
    for (std::uint64_t offset = 0; offset <= span; ++offset) {
        values[end] = lowest + static_cast<std::int64_t>(offset);
        end += present[offset];
    }
    values.resize(end);
}

struct label_work {
    std::vector<std::int64_t> row, labels;
    std::vector<unsigned char> present;

    void shed() {
        kernels::shed_if_large(row);
        kernels::shed_if_large(labels);
        kernels::shed_if_large(present);
    }
};

struct criteria_work {
    std::vector<std::int64_t> row;
    std::vector<double> kept_per_gate;

    void shed() {
        kernels::shed_if_large(row);
        kernels::shed_if_large(kept_per_gate);
    }
};

// A per-gate record whose lookups run no Python code: exactly a dict, with
// exactly-str keys only (a key of another type may compare through its own
// __eq__, which may do anything; the general path then looks it up, once).
bool plain_record(PyObject* cl) {
    if (!PyDict_CheckExact(cl)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(cl, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// sorted(set(labels of every gate's least important channels)), natively: the
// labels as NumPy scalars of their array's dtype, distinct, ascending.
bool labels_to_prune(call_frame& f, PyObject* individual, PyObject* criteria_label, ptr& prune_labels) {
    const numpy_originals& np = numpy_own();
    if (!PyDict_CheckExact(criteria_label) || !binds_builtins(f, {"zip", "sorted", "set"}) ||
        !binds_own(f, "select_most_useless"_py, select_most_useless) ||
        !binds_numpy(bound_global(f, "np"_py), {{"argsort"_py.get(), np.argsort}}))
        return false;
    kernels::reused<label_work> work;
    std::vector<std::int64_t>& row = work->row;
    if (!numpy_api::read_row0(individual, static_cast<std::size_t>(PyDict_GET_SIZE(criteria_label)), row))
        return false;

    // Until the labels are listed no Python code runs (no lookup that could
    // call __eq__, no allocation of a Python object that could start the
    // garbage collector), so the borrowed records and arrays stay as they are.
    kernels::memo_for_call memo;
    std::vector<std::int64_t>& labels = work->labels;
    labels.clear();
    ptr label_dtype;  // held: the list is made after the last look at the arrays
    Py_ssize_t pos = 0;
    PyObject *name, *cl;
    for (std::size_t gate = 0; gate < row.size() && PyDict_Next(criteria_label, &pos, &name, &cl); ++gate) {
        if (!plain_record(cl)) return false;
        PyObject* gate_criteria = PyDict_GetItem(cl, "criteria"_py.get());
        PyObject* gate_labels = gate_criteria ? PyDict_GetItem(cl, "label"_py.get()) : nullptr;
        if (gate_labels == nullptr || !plain_label_array(gate_labels)) return false;
        auto* label_array = reinterpret_cast<PyArrayObject*>(gate_labels);
        PyArray_Descr* dtype = PyArray_DESCR(label_array);
        if (!label_dtype) label_dtype = ptr::borrow(reinterpret_cast<PyObject*>(dtype));
        if (dtype->typeobj != reinterpret_cast<PyArray_Descr*>(label_dtype.get())->typeobj) return false;
        const kernels::sorted_memo::entry* criteria = memo->sorted(gate, gate_criteria);
        if (criteria == nullptr) return false;
        const std::size_t channels = criteria->values.size();
        if (PyArray_DIM(label_array, 0) < static_cast<npy_intp>(channels)) return false;
        const std::size_t stop = kernels::slice_bound(row[gate], channels);
        double threshold;
        if (!selection_threshold(criteria->sorted, stop, threshold)) return false;
        if (stop > 0) append_chosen_labels(criteria->values, label_array, threshold, labels);
    }

    distinct_ascending(labels, work->present);
    prune_labels = label_list(reinterpret_cast<PyArray_Descr*>(label_dtype.get()), labels);
    return true;
}

// np.sum([np.sum(np.sort(criteria)[k:]) for k, criteria in zip(individual[0], network_crit)])
bool kept_criteria(call_frame& f, PyObject* individual, PyObject* network_crit, ptr& total) {
    const numpy_originals& np = numpy_own();
    if (!binds_builtins(f, {"zip"}) ||
        !binds_numpy(bound_global(f, "np"_py), {{"sort"_py.get(), np.sort}, {"sum"_py.get(), np.sum}}))
        return false;
    kernels::reused<criteria_work> work;
    std::vector<std::int64_t>& row = work->row;
    if (!numpy_api::read_row0(individual, static_cast<std::size_t>(PyList_GET_SIZE(network_crit)), row))
        return false;
    kernels::memo_for_call memo;
    const std::size_t gates = row.size();
    std::vector<double>& kept_per_gate = work->kept_per_gate;
    kept_per_gate.resize(gates);
    for (std::size_t gate = 0; gate < gates; ++gate) {
        const kernels::sorted_memo::entry* criteria = memo->sorted(gate, PyList_GET_ITEM(network_crit, gate));
        if (criteria == nullptr) return false;
        const std::vector<double>& sorted = criteria->sorted;
        const std::size_t start = kernels::slice_bound(row[gate], sorted.size());
        kept_per_gate[gate] = kernels::sum(sorted.data() + start, sorted.size() - start);
    }
    const double kept = kernels::sum(kept_per_gate.data(), gates);
    // A sum that overflowed or met inf - inf ends non-finite: NumPy's sums then
    // report it as its floating-point error state says (raise, warn, call...).
    if (!std::isfinite(kept)) return false;
    total = numpy_api::float64_scalar(kept);
    return true;
}

}  // namespace fast

// The bodies below look every name up where the Python evaluates it, once per
// use and in its order (a callee before its arguments, `np.sum` of the total
// before the per-gate `np.sum` and `np.sort` of every gate), so that a module
// attribute rebound between two uses is seen exactly as by the Python; the
// repeated lookups must stay.

ptr prune_network_and_measure_speed_body(call_frame& f) {
    PyObject *individual = f[0], *criteria_label = f[1], *model_for_pruning = f[2], *pruning_info = f[3];
    PyObject* latency_type = f[4];
    require_str_or_none(latency_type, "latency_type");

    ptr prune_labels;
    ptr prune;
    if (fast::labels_to_prune(f, individual, criteria_label, prune_labels)) {
        prune = f.global("prune_model"_py);
    } else {
        ptr prune_idx = least_useful_labels(f, item(individual, 0), criteria_label);
        prune = f.global("prune_model"_py);  // the callee, before sorted(set(prune_idx))
        prune_labels = py_sorted_set(f, prune_idx);
    }
    ptr pruned_model = call(prune, "model"_py = model_for_pruning, "pruning_info"_py = pruning_info,
                            "prune_labels"_py = prune_labels, "inplace"_py = false);

    if (truth(richcompare(latency_type, "mac"_py, Py_EQ))) {
        ptr measure = f.global("test_model_fvcore"_py);
        ptr size = option(f.kwargs, "size"_py, Py_None);
        ptr bs = option(f.kwargs, "bs"_py, to_object(1));
        return call(measure, pruned_model, "size"_py = size, "bs"_py = bs);
    }
    ptr measure = f.global("test_model_latency_estimator"_py);
    ptr size = option(f.kwargs, "size"_py, Py_None);
    ptr bs = option(f.kwargs, "bs"_py, to_object(1));
    return call(measure, pruned_model, "size"_py = size, "latency_type"_py = latency_type, "bs"_py = bs);
}

// The kept criteria minus 1200 times the squared relative miss of the target cost.
ptr eval_max_gates_with_performance_penalty_body(call_frame& f) {
    PyObject *individual = f[0], *criteria_label = f[1], *model_for_pruning = f[2], *pruning_info = f[3];
    ptr network_crit = gate_criteria(criteria_label);

    ptr network_criteria;
    if (!fast::kept_criteria(f, individual, network_crit.get(), network_criteria)) {
        ptr total = attr(f.global("np"_py), "sum"_py);  // the outer np.sum, before the list it sums
        ptr kept_per_gate = new_list();
        ptr row = item(individual, 0);
        for (ptr pair : iterate(py_zip(f, row, network_crit))) {
            auto [prune_channels_num, criteria] = unpack_pair(pair);
            ptr sum = attr(f.global("np"_py), "sum"_py);
            ptr sort = attr(f.global("np"_py), "sort"_py);
            ptr kept = item(call(sort, criteria), slice(prune_channels_num, Py_None));
            append(kept_per_gate, call(sum, kept));
        }
        network_criteria = call(total, kept_per_gate);
    }

    ptr latency_type = dict_pop(f.kwargs, "latency_type"_py);
    ptr speed_restriction = dict_pop(f.kwargs, "speed_restriction"_py);

    ptr measure = f.global("prune_network_and_measure_speed"_py);
    ptr keywords = new_dict();
    set_item(keywords, "latency_type"_py, latency_type);
    check(PyDict_Update(keywords.get(), f.kwargs));
    ptr positional = tuple_of({individual, criteria_label, model_for_pruning, pruning_info});
    ptr speed = call_with(measure, positional, keywords.get());

    ptr deviation = truediv(sub(speed, speed_restriction), speed_restriction);
    ptr penalty = mul(to_object(1200), power(deviation, to_object(2)));
    network_criteria = inplace_sub(network_criteria, penalty);
    return tuple_of({network_criteria});
}

ptr prune_network_and_measure_speed_defaults() { return tuple_of({to_object("mac")}); }

ptr eval_max_gates_annotations(const scope& module) {
    return annotations_of({{"criteria_label"_py, criteria_label_annotation(module)}});
}

ptr prune_network_and_measure_speed_annotations(const scope& module) {
    return annotations_of({
        {"model_for_pruning"_py, module_annotation(module)},
        {"pruning_info"_py, pruning_info_annotation(module)},
        {"latency_type"_py, type_annotation(&PyUnicode_Type)},
        {"return"_py, type_annotation(&PyFloat_Type)},
    });
}

ptr eval_max_gates_with_performance_penalty_annotations(const scope& module) {
    return annotations_of({
        {"criteria_label"_py, criteria_label_annotation(module)},
        {"model_for_pruning"_py, module_annotation(module)},
        {"pruning_info"_py, pruning_info_annotation(module)},
    });
}

}  // namespace

const function_def eval_max_gates{
    .name = "eval_max_gates",
    .parameters = {"individual", "criteria_label"},
    .body = eval_max_gates_body,
    .annotations = eval_max_gates_annotations,
};

const function_def prune_network_and_measure_speed{
    .name = "prune_network_and_measure_speed",
    .parameters = {"individual", "criteria_label", "model_for_pruning", "pruning_info", "latency_type"},
    .body = prune_network_and_measure_speed_body,
    .collects_kwargs = true,
    .defaults = prune_network_and_measure_speed_defaults,
    .annotations = prune_network_and_measure_speed_annotations,
};

const function_def select_most_useless{
    .name = "select_most_useless",
    .parameters = {"criteria", "label", "prune_channels_num"},
    .body = select_most_useless_body,
};

const function_def eval_max_gates_with_performance_penalty{
    .name = "eval_max_gates_with_performance_penalty",
    .parameters = {"individual", "criteria_label", "model_for_pruning", "pruning_info"},
    .body = eval_max_gates_with_performance_penalty_body,
    .collects_kwargs = true,
    .annotations = eval_max_gates_with_performance_penalty_annotations,
};

ptr least_useful_labels(const scope& s, handle configuration, handle criteria_label, where at) {
    ptr labels = new_list(at);
    ptr gates = call(callee(attr(criteria_label, "values"_py, at), at));
    for (ptr pair : iterate(py_zip(s, configuration, gates, at), at)) {
        auto [prune_channels_num, cl] = unpack_pair(pair, at);
        ptr select = s.global("select_most_useless"_py, at);
        ptr criteria = item(cl, "criteria"_py, at);
        ptr label = item(cl, "label"_py, at);
        for (ptr chosen : iterate(call(callee(select, at), criteria, label, prune_channels_num), at))
            append(labels, chosen, at);
    }
    return labels;
}

}  // namespace vorn::fitness
