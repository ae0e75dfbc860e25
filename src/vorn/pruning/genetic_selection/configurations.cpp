// Pruning configurations (random and equal-rate) and the genetic operators.
#include <cmath>
#include <cstdint>
#include <vector>

#include "configurations_kernels.hpp"
#include "numpy_api.hpp"
#include "units.hpp"

namespace vorn::configurations {
namespace {

// ---------------------------------------------------------------------------
// Native stand-ins for NumPy's legacy global generator, taken only while the
// namespace binds NumPy's own functions and the arguments are plain numbers;
// they draw exactly what NumPy would and return false, having drawn nothing,
// when the general path must run.

namespace fast {

bool exact_int64(PyObject* o, std::int64_t& value) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) return PyErr_Clear(), false;
    constexpr long long limit = 1LL << 52;  // exact as a double, far from int64's edges
    if (v <= -limit || v >= limit) return false;
    value = v;
    return true;
}

// np.array([np.random.randint(1, np.minimum(cn - N, int(cn * (1 - F)))) for cn in counts])
bool draw_configuration(call_frame& f, PyObject* channel_counts, ptr& configuration) {
    const numpy_originals& o = numpy_own();
    PyObject* np = bound_global(f, "np"_py);
    if (!binds_legacy_random(np, {{"minimum"_py.get(), o.minimum}, {"array"_py.get(), o.array}}) ||
        !binds_builtins(f, {"int"}))
        return false;
    PyObject* min_number = bound_global(f, "_MIN_CHANNELS_NUMBER"_py);
    PyObject* min_fraction = bound_global(f, "_MIN_CHANNELS_FRACTION"_py);
    std::int64_t number;
    if (min_number == nullptr || !exact_int64(min_number, number) || min_fraction == nullptr ||
        !PyFloat_CheckExact(min_fraction) || !std::isfinite(PyFloat_AS_DOUBLE(min_fraction)))
        return false;
    const double kept_share = 1 - PyFloat_AS_DOUBLE(min_fraction);

    const Py_ssize_t gates = PyList_GET_SIZE(channel_counts);
    if (gates == 0) return false;  // np.array([]) is a float array: leave it to NumPy
    std::vector<std::int64_t> highs(static_cast<std::size_t>(gates));
    for (Py_ssize_t g = 0; g < gates; ++g) {
        std::int64_t cn;
        if (!exact_int64(PyList_GET_ITEM(channel_counts, g), cn)) return false;
        const double by_fraction = static_cast<double>(cn) * kept_share;
        if (!std::isfinite(by_fraction) || std::fabs(by_fraction) >= 4.5e15) return false;
        const std::int64_t high = std::min(cn - number, static_cast<std::int64_t>(by_fraction));
        // an empty range is NumPy's error to raise; a huge one takes its 64-bit path
        if (high <= 1 || high - 2 >= 0xFFFFFFFFLL) return false;
        highs[static_cast<std::size_t>(g)] = high;
    }

    npy_intp dims[1] = {gates};
    configuration = check(PyArray_SimpleNew(1, dims, NPY_INTP));
    auto* drawn = static_cast<npy_intp*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(configuration.get())));
    kernels::locked_bitgen generator;
    for (Py_ssize_t g = 0; g < gates; ++g) drawn[g] = generator.randint(1, highs[static_cast<std::size_t>(g)]);
    return true;
}

// The individual and fresh configuration as the native mutation writes them:
// an intp individual of one row per gate of the fresh intp configuration.
bool mutable_pair(PyArrayObject* individual, PyArrayObject* fresh) {
    return PyArray_NDIM(individual) == 2 && PyArray_DIM(individual, 0) >= 1 && PyArray_TYPE(individual) == NPY_INTP &&
           PyArray_ISWRITEABLE(individual) && PyArray_ISNOTSWAPPED(individual) && PyArray_ISALIGNED(individual) &&
           PyArray_NDIM(fresh) == 1 && PyArray_TYPE(fresh) == NPY_INTP && PyArray_ISNOTSWAPPED(fresh) &&
           PyArray_ISALIGNED(fresh) && PyArray_DIM(fresh, 0) == PyArray_DIM(individual, 1);
}

// The drawn mask as np.random.choice(a=[0, 1], ...) returns it: int64 zeros and ones.
ptr selection_array(const std::vector<unsigned char>& replace) {
    npy_intp dims[1] = {static_cast<npy_intp>(replace.size())};
    ptr mask = check(PyArray_SimpleNew(1, dims, NPY_INT64));
    auto* values = static_cast<npy_int64*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get())));
    for (std::size_t g = 0; g < replace.size(); ++g) values[g] = replace[g];
    return mask;
}

// mask = np.random.choice(a=[0, 1], size=ind1[0].shape, p=[1 - p, p]) drawn
// natively, then ind1[0, mask == 1] = ind2[mask == 1], for an intp individual
// and configuration. False when the general path must draw instead (nothing
// drawn, `selection_rule` left null), or must do the assignment because the
// arrays changed while the draw waited for the generator (`selection_rule`
// then holds the mask drawn).
bool mutate_in_place(call_frame& f, PyObject* ind1, PyObject* ind2, PyObject* proba, ptr& selection_rule) {
    if (!binds_legacy_random(bound_global(f, "np"_py), {}) || !PyFloat_CheckExact(proba)) return false;
    const double p = PyFloat_AS_DOUBLE(proba);
    if (!(p >= 0.0 && p <= 1.0) || !numpy_api::plain_indexing(ind1) || !PyArray_CheckExact(ind2)) return false;
    auto* individual = reinterpret_cast<PyArrayObject*>(ind1);
    auto* fresh = reinterpret_cast<PyArrayObject*>(ind2);
    if (!mutable_pair(individual, fresh)) return false;

    // choice() normalises the cumulative probabilities, then takes for each
    // uniform draw u the number of cdf entries <= u (searchsorted, side right).
    const double keep = 1 - p, total = keep + p;
    const double cdf0 = keep / total, cdf1 = total / total;
    const npy_intp gates = PyArray_DIM(individual, 1);
    std::vector<unsigned char> replace(static_cast<std::size_t>(gates));
    {
        kernels::locked_bitgen generator;
        for (npy_intp g = 0; g < gates; ++g) {
            const double u = generator.random_sample();
            replace[static_cast<std::size_t>(g)] = (cdf0 <= u) + (cdf1 <= u) == 1;
        }
    }
    // taking the generator ran Python code, which may have reshaped either array
    if (!mutable_pair(individual, fresh) || PyArray_DIM(individual, 1) != gates) {
        selection_rule = selection_array(replace);
        return false;
    }
    char* row = PyArray_BYTES(individual);
    const npy_intp row_stride = PyArray_STRIDE(individual, 1);
    const char* source = PyArray_BYTES(fresh);
    const npy_intp source_stride = PyArray_STRIDE(fresh, 0);
    for (npy_intp g = 0; g < gates; ++g)
        if (replace[static_cast<std::size_t>(g)])
            *reinterpret_cast<npy_intp*>(row + g * row_stride) =
                *reinterpret_cast<const npy_intp*>(source + g * source_stride);
    return true;
}

}  // namespace fast

// For every gate, how many of its least important channels go: drawn from
// 1 .. min(cn - _MIN_CHANNELS_NUMBER, int(cn * (1 - _MIN_CHANNELS_FRACTION))) - 1.
ptr initialize_pruning_configuration_body(call_frame& f) {
    PyObject* criteria_label = f[0];
    ptr full_network_config = new_list();
    for (ptr cl : iterate(call(attr(criteria_label, "values"_py))))
        append(full_network_config, py_len(f, item(cl, "criteria"_py)));

    ptr configuration;
    if (fast::draw_configuration(f, full_network_config.get(), configuration)) return configuration;

    ptr prune_config = new_list();
    for (ptr cn : iterate(full_network_config)) {
        ptr randint = attr(attr(f.global("np"_py), "random"_py), "randint"_py);
        ptr minimum = attr(f.global("np"_py), "minimum"_py);
        ptr by_number = sub(cn, f.global("_MIN_CHANNELS_NUMBER"_py));
        ptr kept_share = sub(to_object(1), f.global("_MIN_CHANNELS_FRACTION"_py));
        ptr by_fraction = py_int(f, mul(cn, kept_share));
        ptr high = call(minimum, by_number, by_fraction);
        append(prune_config, call(randint, 1, high));
    }
    ptr array = attr(f.global("np"_py), "array"_py);
    return call(array, prune_config);
}

// The criteria every gate keeps when it loses the same share of channels.
ptr each_layer_same_pruning_rate_individual_body(call_frame& f) {
    PyObject *criteria_label = f[0], *pruning_ratio = f[1];
    ptr network_crit = new_list();
    for (ptr cl : iterate(call(attr(criteria_label, "values"_py)))) append(network_crit, item(cl, "criteria"_py));

    ptr total_network_criteria = to_object(0);
    for (ptr criteria : iterate(network_crit)) {
        ptr n_ch_to_prune = py_int(f, mul(pruning_ratio, py_len(f, criteria)));
        ptr sum = attr(f.global("np"_py), "sum"_py);
        ptr sort = attr(f.global("np"_py), "sort"_py);
        ptr kept = item(call(sort, criteria), slice(n_ch_to_prune, Py_None));
        total_network_criteria = inplace_add(total_network_criteria, call(sum, kept));
    }
    return total_network_criteria;
}

// Two-point crossover over the gate columns; both segments are copied
// before either individual is written. Fewer than two gates leave no run
// after the first gate to exchange: both individuals stay as they are and
// nothing is drawn.
ptr cxTwoPointCopy_body(call_frame& f) {
    PyObject *ind1 = f[0], *ind2 = f[1];
    ptr size = py_len(f, item(ind1, 0));
    if (compare(size, to_object(2), Py_LT)) return tuple_of({ind1, ind2});
    ptr cxpoint1 = call(attr(f.global("random"_py), "randint"_py), 1, size);
    ptr cxpoint2 = call(attr(f.global("random"_py), "randint"_py), 1, sub(size, to_object(1)));
    if (compare(cxpoint2, cxpoint1, Py_GE))
        cxpoint2 = inplace_add(cxpoint2, to_object(1));
    else
        std::swap(cxpoint1, cxpoint2);

    ptr columns = tuple_of({slice(Py_None, Py_None), slice(cxpoint1, cxpoint2)});
    ptr from_ind2 = call(attr(item(ind2, columns), "copy"_py));
    ptr from_ind1 = call(attr(item(ind1, columns), "copy"_py));
    set_item(ind1, columns, from_ind2);
    set_item(ind2, columns, from_ind1);
    return tuple_of({ind1, ind2});
}

// Every gate independently takes a fresh random count with the given probability.
ptr mutate_individual_body(call_frame& f) {
    PyObject *ind1 = f[0], *criteria_label = f[1], *mutate_single_gate_proba = f[2];
    ptr ind2 = call(f.global("initialize_pruning_configuration"_py), criteria_label);
    ptr selection_rule;
    if (fast::mutate_in_place(f, ind1, ind2.get(), mutate_single_gate_proba, selection_rule)) return tuple_of({ind1});

    if (!selection_rule) {
        ptr choice = attr(attr(f.global("np"_py), "random"_py), "choice"_py);
        ptr a = list_of({to_object(0), to_object(1)});
        ptr shape = attr(item(ind1, 0), "shape"_py);
        ptr p = list_of({sub(to_object(1), mutate_single_gate_proba), mutate_single_gate_proba});
        selection_rule = call(choice, "a"_py = a, "size"_py = shape, "p"_py = p);
    }

    ptr fresh = item(ind2, richcompare(selection_rule, to_object(1), Py_EQ));
    ptr target = tuple_of({to_object(0), richcompare(selection_rule, to_object(1), Py_EQ)});
    set_item(ind1, target, fresh);
    return tuple_of({ind1});
}

}  // namespace

const function_def cxTwoPointCopy{
    .name = "cxTwoPointCopy",
    .parameters = {"ind1", "ind2"},
    .body = cxTwoPointCopy_body,
};

const function_def initialize_pruning_configuration{
    .name = "initialize_pruning_configuration",
    .parameters = {"criteria_label"},
    .body = initialize_pruning_configuration_body,
};

const function_def mutate_individual{
    .name = "mutate_individual",
    .parameters = {"ind1", "criteria_label", "mutate_single_gate_proba"},
    .body = mutate_individual_body,
};

const function_def each_layer_same_pruning_rate_individual{
    .name = "each_layer_same_pruning_rate_individual",
    .parameters = {"criteria_label", "pruning_ratio"},
    .body = each_layer_same_pruning_rate_individual_body,
};

}  // namespace vorn::configurations
