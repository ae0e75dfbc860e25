// Pruning configurations (random and equal-rate) and the genetic operators.
#include "module.hpp"

namespace vorn::configurations {
namespace {

// For every gate, how many of its least important channels go: drawn from
// 1 .. min(cn - _MIN_CHANNELS_NUMBER, int(cn * (1 - _MIN_CHANNELS_FRACTION))) - 1.
ptr initialize_pruning_configuration_body(call_frame& f) {
    PyObject* criteria_label = f[0];
    ptr full_network_config = new_list();
    for (ptr cl : iterate(call(attr(criteria_label, "values"_py))))
        append(full_network_config, integer(len(item(cl, "criteria"_py))));

    ptr prune_config = new_list();
    for (ptr cn : iterate(full_network_config)) {
        ptr randint = attr(attr(f.global("np"_py), "random"_py), "randint"_py);
        ptr minimum = attr(f.global("np"_py), "minimum"_py);
        ptr by_number = sub(cn, f.global("_MIN_CHANNELS_NUMBER"_py));
        ptr kept_share = sub(to_object(1), f.global("_MIN_CHANNELS_FRACTION"_py));
        ptr by_fraction = to_int(mul(cn, kept_share));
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
        ptr n_ch_to_prune = to_int(mul(pruning_ratio, integer(len(criteria))));
        ptr sum = attr(f.global("np"_py), "sum"_py);
        ptr sort = attr(f.global("np"_py), "sort"_py);
        ptr kept = item(call(sort, criteria), slice(n_ch_to_prune, Py_None));
        total_network_criteria = inplace_add(total_network_criteria, call(sum, kept));
    }
    return total_network_criteria;
}

// Two-point crossover over the gate columns; both segments are copied
// before either individual is written.
ptr cx_two_point_copy_body(call_frame& f) {
    PyObject *ind1 = f[0], *ind2 = f[1];
    const Py_ssize_t size = len(item(ind1, 0));
    ptr cxpoint1 = call(attr(f.global("random"_py), "randint"_py), 1, integer(size));
    ptr cxpoint2 = call(attr(f.global("random"_py), "randint"_py), 1, integer(size - 1));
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

    ptr choice = attr(attr(f.global("np"_py), "random"_py), "choice"_py);
    ptr a = list_of({to_object(0), to_object(1)});
    ptr shape = attr(item(ind1, 0), "shape"_py);
    ptr p = list_of({sub(to_object(1), mutate_single_gate_proba), mutate_single_gate_proba});
    ptr selection_rule = call(choice, "a"_py = a, "size"_py = shape, "p"_py = p);

    ptr fresh = item(ind2, richcompare(selection_rule, to_object(1), Py_EQ));
    ptr target = tuple_of({to_object(0), richcompare(selection_rule, to_object(1), Py_EQ)});
    set_item(ind1, target, fresh);
    return tuple_of({ind1});
}

}  // namespace

const function_spec cxTwoPointCopy{
    .name = "cxTwoPointCopy",
    .qualname = "cxTwoPointCopy",
    .traceback_name = "vorn.pruning.genetic_selection.cxTwoPointCopy",
    .parameters = {"ind1", "ind2"},
    .parameter_count = 2,
    .collects_kwargs = false,
    .body = cx_two_point_copy_body,
    .defaults = no_defaults,
    .annotations = no_annotations,
};

const function_spec initialize_pruning_configuration{
    .name = "initialize_pruning_configuration",
    .qualname = "initialize_pruning_configuration",
    .traceback_name = "vorn.pruning.genetic_selection.initialize_pruning_configuration",
    .parameters = {"criteria_label"},
    .parameter_count = 1,
    .collects_kwargs = false,
    .body = initialize_pruning_configuration_body,
    .defaults = no_defaults,
    .annotations = no_annotations,
};

const function_spec mutate_individual{
    .name = "mutate_individual",
    .qualname = "mutate_individual",
    .traceback_name = "vorn.pruning.genetic_selection.mutate_individual",
    .parameters = {"ind1", "criteria_label", "mutate_single_gate_proba"},
    .parameter_count = 3,
    .collects_kwargs = false,
    .body = mutate_individual_body,
    .defaults = no_defaults,
    .annotations = no_annotations,
};

const function_spec each_layer_same_pruning_rate_individual{
    .name = "each_layer_same_pruning_rate_individual",
    .qualname = "each_layer_same_pruning_rate_individual",
    .traceback_name = "vorn.pruning.genetic_selection.each_layer_same_pruning_rate_individual",
    .parameters = {"criteria_label", "pruning_ratio"},
    .parameter_count = 2,
    .collects_kwargs = false,
    .body = each_layer_same_pruning_rate_individual_body,
    .defaults = no_defaults,
    .annotations = no_annotations,
};

}  // namespace vorn::configurations
