// The search driver: criteria file, DEAP set-up, evolution, report and the
// labels of the best configuration.
#include "module.hpp"

namespace vorn::search_driver {
namespace {

// {gate_name: [float(x) for x in cld[gate_name]["criteria"]] for gate_name in cld}
ptr save_postprocess_body(call_frame& f) {
    PyObject* cld = f[0];
    ptr res = new_dict();
    for (ptr gate_name : iterate(cld)) {
        ptr floats = new_list();
        for (ptr x : iterate(item(item(cld, gate_name), "criteria"_py))) append(floats, py_float(f, x));
        set_item(res, gate_name, floats);
    }
    return res;
}

const function_spec save_postprocess{
    .name = "_save_postprocess",
    .parameters = {"cld"},
    .body = save_postprocess_body,
    .qualname = "genetic_selection.<locals>._save_postprocess",
};

// The statistics' key: lambda ind: ind.fitness.values
ptr fitness_values_body(call_frame& f) { return attr(attr(f[0], "fitness"_py), "values"_py); }

const function_spec fitness_values{
    .name = "<lambda>",
    .parameters = {"ind"},
    .body = fitness_values_body,
    .qualname = "genetic_selection.<locals>.<lambda>",
};

// How the interpreter names a callable in call errors: "module.qualname()".
ptr function_str(PyObject* function) {
    ptr qualname = ptr::steal(PyObject_GetAttrString(function, "__qualname__"));
    if (!qualname) {
        PyErr_Clear();
        return check(PyObject_Str(function));
    }
    ptr module = ptr::steal(PyObject_GetAttrString(function, "__module__"));
    if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0)
        return check(PyUnicode_FromFormat("%U.%U()", module.get(), qualname.get()));
    PyErr_Clear();
    return check(PyUnicode_FromFormat("%U()", qualname.get()));
}

// register(alias, function, criteria_label=..., model_for_pruning=..., pruning_info=..., **kwargs)
void register_evaluate(PyObject* toolbox, call_frame& f, PyObject* criteria_label, PyObject* model,
                       PyObject* pruning_info, where at = where::current()) {
    ptr register_ = attr(toolbox, "register"_py, at);
    ptr evaluate = f.global("eval_max_gates_with_performance_penalty"_py, at);
    ptr keywords = new_dict(at);
    set_item(keywords, "criteria_label"_py, criteria_label, at);
    set_item(keywords, "model_for_pruning"_py, model, at);
    set_item(keywords, "pruning_info"_py, pruning_info, at);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(f.kwargs, &pos, &key, &value)) {
        if (PyDict_Contains(keywords.get(), key)) {
            ptr name = function_str(register_.get());
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", name.get(), key);
            fail(at);
        }
        set_item(keywords, key, value, at);
    }
    ptr positional = tuple_of({"evaluate"_py, evaluate}, at);
    call_with(callee(register_, at), positional, keywords.get());
}

// iter(items): what a generator expression over `items` hands its consumer.
ptr iterate_list(handle items, where at = where::current()) { return check(PyObject_GetIter(items.get()), at); }

void print(call_frame& f, handle text, where at = where::current()) { call(callee(f.global("print"_py, at), at), text); }

ptr genetic_selection_body(call_frame& f) {
    PyObject *model = f[0], *pruning_info = f[1];
    const double ratio = PyFloat_AsDouble(f[2]);
    if (ratio == -1.0 && PyErr_Occurred()) fail();
    ptr pruning_ratio = to_object(ratio);

    ptr criteria_label = call(f.global("get_criteria_label_dict"_py), pruning_info);

    ptr save = make_function(save_postprocess, f.globals);
    with_block(call(f.global("open"_py), "info.yaml", "w"), [&](const ptr& file) {
        ptr dump = attr(f.global("yaml"_py), "dump"_py);
        ptr criteria = call(save, criteria_label);
        call(dump, criteria, file, "sort_keys"_py = false);
    });

    ptr create = attr(f.global("creator"_py), "create"_py);
    ptr fitness_base = attr(f.global("base"_py), "Fitness"_py);
    call(create, "FitnessMax", fitness_base, "weights"_py = tuple_of({to_object(1.0)}));
    create = attr(f.global("creator"_py), "create"_py);
    ptr array_base = attr(f.global("np"_py), "ndarray"_py);
    ptr fitness_max = attr(f.global("creator"_py), "FitnessMax"_py);
    call(create, "NetworkChannelsConfiguration", array_base, "fitness"_py = fitness_max);

    ptr toolbox = call(attr(f.global("base"_py), "Toolbox"_py));
    ptr init_attr = f.global("initialize_pruning_configuration"_py);
    call(attr(toolbox, "register"_py), "alias"_py = "init_attr", "function"_py = init_attr,
         "criteria_label"_py = criteria_label);
    ptr register_ = attr(toolbox, "register"_py);
    ptr init_repeat = attr(f.global("tools"_py), "initRepeat"_py);
    ptr individual_class = attr(f.global("creator"_py), "NetworkChannelsConfiguration"_py);
    ptr init_attr_alias = attr(toolbox, "init_attr"_py);
    call(register_, "alias"_py = "network_config", "function"_py = init_repeat, "container"_py = individual_class,
         "func"_py = init_attr_alias, "n"_py = 1);
    register_ = attr(toolbox, "register"_py);
    init_repeat = attr(f.global("tools"_py), "initRepeat"_py);
    ptr network_config = attr(toolbox, "network_config"_py);
    call(register_, "population", init_repeat, py_list_type(f), network_config);
    register_evaluate(toolbox.get(), f, criteria_label.get(), model, pruning_info);
    call(attr(toolbox, "register"_py), "mate", f.global("cxTwoPointCopy"_py));
    register_ = attr(toolbox, "register"_py);
    ptr mutate = f.global("mutate_individual"_py);
    call(register_, "mutate", mutate, "criteria_label"_py = criteria_label, "mutate_single_gate_proba"_py = 0.5);
    register_ = attr(toolbox, "register"_py);
    ptr tournament = attr(f.global("tools"_py), "selTournament"_py);
    call(register_, "select", tournament, "tournsize"_py = 10);

    ptr population = call(attr(toolbox, "population"_py), "n"_py = 200);

    ptr hall_of_fame = attr(f.global("tools"_py), "HallOfFame"_py);
    ptr array_equal = attr(f.global("np"_py), "array_equal"_py);
    ptr hof = call(hall_of_fame, 10, "similar"_py = array_equal);

    ptr statistics = attr(f.global("tools"_py), "Statistics"_py);
    ptr stats = call(statistics, make_function(fitness_values, f.globals));
    call(attr(stats, "register"_py), "avg", attr(f.global("np"_py), "mean"_py));
    call(attr(stats, "register"_py), "std", attr(f.global("np"_py), "std"_py));
    call(attr(stats, "register"_py), "min", attr(f.global("np"_py), "min"_py));
    call(attr(stats, "register"_py), "max", attr(f.global("np"_py), "max"_py));

    ptr same_layer_pruning = call(f.global("each_layer_same_pruning_rate_individual"_py), criteria_label, pruning_ratio);

    ptr channel_counts = new_list();
    for (ptr cl : iterate(call(attr(criteria_label, "values"_py))))
        append(channel_counts, py_len(f, item(cl, "label"_py)));
    ptr full_net_config = py_tuple(f, iterate_list(channel_counts));
    print(f, formatted("Full network config: ", full_net_config));

    ptr equal_counts = new_list();
    for (ptr c : iterate(full_net_config)) append(equal_counts, py_int(f, mul(c, pruning_ratio)));
    ptr equal_pruning_config = py_tuple(f, iterate_list(equal_counts));
    print(f, formatted("Equal pruning config: ", equal_pruning_config));
    print(f, formatted("Start evolution. Baseline fitness: ", same_layer_pruning));

    ptr seed = call(attr(f.global("creator"_py), "NetworkChannelsConfiguration"_py), tuple_of({equal_pruning_config}));
    set_item(population, to_object(-1), seed);

    ptr ea_simple = attr(f.global("algorithms"_py), "eaSimple"_py);
    ptr evolved = call(ea_simple, population, toolbox, "cxpb"_py = 0.7, "mutpb"_py = 0.7, "ngen"_py = 50,
                       "stats"_py = stats, "halloffame"_py = hof, "verbose"_py = true);
    auto [final_population, logbook] = unpack_pair(evolved);
    population = final_population;

    print(f, "Total population."_py);
    for (ptr ind : iterate(population)) print(f, ind);
    for (ptr ind : iterate(hof)) {
        ptr quality = item(attr(attr(ind, "fitness"_py), "values"_py), 0);
        print(f, formatted("quality: ", quality, " .2f"));
        call(f.global("print"_py), "Config:", item(ind, 0));
    }
    ptr best_configuration = item(item(hof, 0), 0);
    print(f, formatted("Best configuration: ", best_configuration));

    return least_useful_labels(f, best_configuration, criteria_label);
}

ptr genetic_selection_annotations(PyObject* globals) {
    call_frame scope{nullptr, nullptr, globals};
    ptr annotations = new_dict();
    set_item(annotations, "model"_py, module_annotation(globals));
    set_item(annotations, "pruning_info"_py, scope.global("ModelPruningInfo"_py));
    set_item(annotations, "pruning_ratio"_py, reinterpret_cast<PyObject*>(&PyFloat_Type));
    ptr int_type = ptr::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
    set_item(annotations, "return"_py, item(scope.global("List"_py), int_type));
    return annotations;
}

}  // namespace

const function_spec genetic_selection{
    .name = "genetic_selection",
    .parameters = {"model", "pruning_info", "pruning_ratio"},
    .body = genetic_selection_body,
    .collects_kwargs = true,
    .annotations = genetic_selection_annotations,
};

}  // namespace vorn::search_driver
