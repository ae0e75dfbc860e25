// Fitness: which channels a gate loses, the plain criteria fitness, pruning
// and measuring a copy of the model, and the speed-restricted fitness.
#include <cstring>

#include "module.hpp"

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

// sorted(set(labels)): the distinct labels in ascending order, as a new list.
ptr sorted_distinct(handle labels, where at = where::current()) {
    ptr distinct = check(PySet_New(labels.get()), at);
    ptr ordered = check(PySequence_List(distinct.get()), at);
    check(PyList_Sort(ordered.get()), at);
    return ordered;
}

ptr prune_network_and_measure_speed_body(call_frame& f) {
    PyObject *individual = f[0], *criteria_label = f[1], *model_for_pruning = f[2], *pruning_info = f[3];
    PyObject* latency_type = f[4];
    require_str_or_none(latency_type, "latency_type");

    ptr prune_idx = new_list();
    for (const auto& [prune_channels_num, cl] : zip_pairs(item(individual, 0), call(attr(criteria_label, "values"_py)))) {
        ptr select = f.global("select_most_useless"_py);
        ptr criteria = item(cl, "criteria"_py);
        ptr label = item(cl, "label"_py);
        for (ptr chosen : iterate(call(select, criteria, label, prune_channels_num))) append(prune_idx, chosen);
    }

    ptr prune = f.global("prune_model"_py);
    ptr prune_labels = sorted_distinct(prune_idx);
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

    ptr total = attr(f.global("np"_py), "sum"_py);
    ptr kept_per_gate = new_list();
    for (const auto& [prune_channels_num, criteria] : zip_pairs(item(individual, 0), network_crit)) {
        ptr sum = attr(f.global("np"_py), "sum"_py);
        ptr sort = attr(f.global("np"_py), "sort"_py);
        ptr kept = item(call(sort, criteria), slice(prune_channels_num, Py_None));
        append(kept_per_gate, call(sum, kept));
    }
    ptr network_criteria = call(total, kept_per_gate);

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

ptr prune_network_defaults() { return tuple_of({to_object("mac")}); }

ptr criteria_label_only(PyObject* globals) {
    ptr annotations = new_dict();
    set_item(annotations, "criteria_label"_py, criteria_label_annotation(globals));
    return annotations;
}

// criteria_label, model_for_pruning and pruning_info, evaluated in parameter order.
ptr pruning_parameters(PyObject* globals) {
    ptr annotations = criteria_label_only(globals);
    set_item(annotations, "model_for_pruning"_py, module_annotation(globals));
    set_item(annotations, "pruning_info"_py, call_frame{nullptr, nullptr, globals}.global("ModelPruningInfo"_py));
    return annotations;
}

ptr prune_network_annotations(PyObject* globals) {
    ptr annotations = new_dict();
    set_item(annotations, "model_for_pruning"_py, module_annotation(globals));
    set_item(annotations, "pruning_info"_py, call_frame{nullptr, nullptr, globals}.global("ModelPruningInfo"_py));
    set_item(annotations, "latency_type"_py, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    set_item(annotations, "return"_py, reinterpret_cast<PyObject*>(&PyFloat_Type));
    return annotations;
}

}  // namespace

const function_spec eval_max_gates{
    .name = "eval_max_gates",
    .qualname = "eval_max_gates",
    .traceback_name = "vorn.pruning.genetic_selection.eval_max_gates",
    .parameters = {"individual", "criteria_label"},
    .parameter_count = 2,
    .collects_kwargs = false,
    .body = eval_max_gates_body,
    .defaults = no_defaults,
    .annotations = criteria_label_only,
};

const function_spec prune_network_and_measure_speed{
    .name = "prune_network_and_measure_speed",
    .qualname = "prune_network_and_measure_speed",
    .traceback_name = "vorn.pruning.genetic_selection.prune_network_and_measure_speed",
    .parameters = {"individual", "criteria_label", "model_for_pruning", "pruning_info", "latency_type"},
    .parameter_count = 5,
    .collects_kwargs = true,
    .body = prune_network_and_measure_speed_body,
    .defaults = prune_network_defaults,
    .annotations = prune_network_annotations,
};

const function_spec select_most_useless{
    .name = "select_most_useless",
    .qualname = "select_most_useless",
    .traceback_name = "vorn.pruning.genetic_selection.select_most_useless",
    .parameters = {"criteria", "label", "prune_channels_num"},
    .parameter_count = 3,
    .collects_kwargs = false,
    .body = select_most_useless_body,
    .defaults = no_defaults,
    .annotations = no_annotations,
};

const function_spec eval_max_gates_with_performance_penalty{
    .name = "eval_max_gates_with_performance_penalty",
    .qualname = "eval_max_gates_with_performance_penalty",
    .traceback_name = "vorn.pruning.genetic_selection.eval_max_gates_with_performance_penalty",
    .parameters = {"individual", "criteria_label", "model_for_pruning", "pruning_info"},
    .parameter_count = 4,
    .collects_kwargs = true,
    .body = eval_max_gates_with_performance_penalty_body,
    .defaults = no_defaults,
    .annotations = pruning_parameters,
};

}  // namespace vorn::fitness
