// The search driver: criteria file, DEAP set-up, evolution, report and the
// labels of the best configuration.
#include "units.hpp"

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

const function_def save_postprocess{
    .name = "_save_postprocess",
    .parameters = {"cld"},
    .body = save_postprocess_body,
    .qualname = "genetic_selection.<locals>._save_postprocess",
};

// The statistics' key: lambda ind: ind.fitness.values
ptr fitness_values_body(call_frame& f) { return attr(attr(f[0], "fitness"_py), "values"_py); }

const function_def fitness_values{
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

// The keywords of register("evaluate", ..., criteria_label=..., model_for_pruning=...,
// pruning_info=..., **kwargs), with the interpreter's error for a repeated one.
ptr evaluate_keywords(call_frame& f, handle register_, PyObject* criteria_label, PyObject* model,
                      PyObject* pruning_info, where at = where::current()) {
    ptr keywords = new_dict(at);
    set_item(keywords, "criteria_label"_py, criteria_label, at);
    set_item(keywords, "model_for_pruning"_py, model, at);
    set_item(keywords, "pruning_info"_py, pruning_info, at);
    Py_ssize_t pos = 0;
    PyObject *borrowed_key, *borrowed_value;
    while (PyDict_Next(f.kwargs, &pos, &borrowed_key, &borrowed_value)) {
        // held: a str subclass's __eq__ and __hash__ run Python code
        ptr key = ptr::borrow(borrowed_key), value = ptr::borrow(borrowed_value);
        if (check(PyDict_Contains(keywords.get(), key.get()), at)) {
            ptr name = function_str(register_.get());
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", name.get(), key.get());
            fail(at);
        }
        set_item(keywords, key, value, at);
    }
    return keywords;
}

// iter(items): what a generator expression over `items` hands its consumer.
ptr iterate_list(handle items, where at = where::current()) { return check(PyObject_GetIter(items.get()), at); }

void print(call_frame& f, handle text, where at = where::current()) { call(callee(f.global("print"_py, at), at), text); }

// Each step below is a few lines of the Python. Names are looked up where the
// Python evaluates them, once per use and in its order: `toolbox.register` and
// `creator.create` are fetched again before every call, and a function's
// arguments after the function. Rebinding a module attribute or a toolbox
// method between two uses is seen exactly as by the Python, so the repeated
// lookups must stay.

// with open("info.yaml", "w") as f: yaml.dump(_save_postprocess(criteria_label), f, sort_keys=False)
void write_criteria_file(call_frame& f, handle criteria_label) {
    ptr save = make_function(save_postprocess, f);
    with_block(call(f.global("open"_py), "info.yaml", "w"), [&](const ptr& file) {
        ptr dump = attr(f.global("yaml"_py), "dump"_py);
        ptr criteria = call(save, criteria_label);
        call(dump, criteria, file, "sort_keys"_py = false);
    });
}

// creator.create("FitnessMax", base.Fitness, weights=(1.0,))
// creator.create("NetworkChannelsConfiguration", np.ndarray, fitness=creator.FitnessMax)
void create_classes(call_frame& f) {
    ptr create = attr(f.global("creator"_py), "create"_py);
    ptr fitness_base = attr(f.global("base"_py), "Fitness"_py);
    call(create, "FitnessMax", fitness_base, "weights"_py = tuple_of({to_object(1.0)}));
    create = attr(f.global("creator"_py), "create"_py);  // looked up again, as the second statement does
    ptr array_base = attr(f.global("np"_py), "ndarray"_py);
    ptr fitness_max = attr(f.global("creator"_py), "FitnessMax"_py);
    call(create, "NetworkChannelsConfiguration", array_base, "fitness"_py = fitness_max);
}

// toolbox = base.Toolbox() and its eight toolbox.register(...) calls.
ptr make_toolbox(call_frame& f, PyObject* criteria_label, PyObject* model, PyObject* pruning_info) {
    ptr toolbox = call(attr(f.global("base"_py), "Toolbox"_py));
    ptr init_attr = f.global("initialize_pruning_configuration"_py);
    call(attr(toolbox, "register"_py), "alias"_py = "init_attr", "function"_py = init_attr,
         "criteria_label"_py = criteria_label);

    // `register` is fetched before every call, ahead of its arguments (see above).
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

    register_ = attr(toolbox, "register"_py);
    ptr evaluate = f.global("eval_max_gates_with_performance_penalty"_py);
    ptr keywords = evaluate_keywords(f, register_, criteria_label, model, pruning_info);
    call_with(register_, tuple_of({"evaluate"_py, evaluate}), keywords.get());

    register_ = attr(toolbox, "register"_py);
    ptr mate = f.global("cxTwoPointCopy"_py);
    call(register_, "mate", mate);

    register_ = attr(toolbox, "register"_py);
    ptr mutate = f.global("mutate_individual"_py);
    call(register_, "mutate", mutate, "criteria_label"_py = criteria_label, "mutate_single_gate_proba"_py = 0.5);

    register_ = attr(toolbox, "register"_py);
    ptr tournament = attr(f.global("tools"_py), "selTournament"_py);
    call(register_, "select", tournament, "tournsize"_py = 10);
    return toolbox;
}

// stats = tools.Statistics(lambda ind: ind.fitness.values) with avg, std, min and max.
ptr make_statistics(call_frame& f) {
    ptr statistics = attr(f.global("tools"_py), "Statistics"_py);
    ptr stats = call(statistics, make_function(fitness_values, f));
    for (auto [alias, function] : {std::pair{"avg", "mean"_py.get()}, {"std", "std"_py.get()}, {"min", "min"_py.get()},
                                   {"max", "max"_py.get()}}) {
        ptr register_ = attr(stats, "register"_py);
        call(register_, alias, attr(f.global("np"_py), function));
    }
    return stats;
}

// Prints the channel counts, the equal-rate configuration and its fitness;
// returns equal_pruning_config.
ptr announce_start(call_frame& f, PyObject* criteria_label, handle pruning_ratio, handle same_layer_pruning) {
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
    return equal_pruning_config;
}

// The final population, then each hall-of-fame member's quality and configuration.
void report(call_frame& f, handle population, handle hof) {
    print(f, "Total population."_py);
    for (ptr ind : iterate(population)) print(f, ind);
    for (ptr ind : iterate(hof)) {
        ptr quality = item(attr(attr(ind, "fitness"_py), "values"_py), 0);
        print(f, formatted("quality: ", quality, " .2f"));
        ptr print = f.global("print"_py);
        call(print, "Config:", item(ind, 0));
    }
}

ptr genetic_selection_body(call_frame& f) {
    PyObject *model = f[0], *pruning_info = f[1];
    const double ratio = PyFloat_AsDouble(f[2]);
    if (ratio == -1.0 && PyErr_Occurred()) fail();
    ptr pruning_ratio = to_object(ratio);

    ptr criteria_label = call(f.global("get_criteria_label_dict"_py), pruning_info);
    write_criteria_file(f, criteria_label);
    create_classes(f);
    ptr toolbox = make_toolbox(f, criteria_label.get(), model, pruning_info);

    ptr population = call(attr(toolbox, "population"_py), "n"_py = 200);
    ptr hall_of_fame = attr(f.global("tools"_py), "HallOfFame"_py);
    ptr array_equal = attr(f.global("np"_py), "array_equal"_py);
    ptr hof = call(hall_of_fame, 10, "similar"_py = array_equal);
    ptr stats = make_statistics(f);

    ptr same_layer_pruning = call(f.global("each_layer_same_pruning_rate_individual"_py), criteria_label, pruning_ratio);
    ptr equal_pruning_config = announce_start(f, criteria_label.get(), pruning_ratio, same_layer_pruning);

    ptr seed = call(attr(f.global("creator"_py), "NetworkChannelsConfiguration"_py), tuple_of({equal_pruning_config}));
    set_item(population, to_object(-1), seed);
    ptr ea_simple = attr(f.global("algorithms"_py), "eaSimple"_py);
    ptr evolved = call(ea_simple, population, toolbox, "cxpb"_py = 0.7, "mutpb"_py = 0.7, "ngen"_py = 50,
                       "stats"_py = stats, "halloffame"_py = hof, "verbose"_py = true);
    population = unpack_pair(evolved).first;

    report(f, population, hof);
    ptr best_configuration = item(item(hof, 0), 0);
    print(f, formatted("Best configuration: ", best_configuration));
    return fitness::least_useful_labels(f, best_configuration, criteria_label);
}

ptr genetic_selection_annotations(const scope& module) {
    return annotations_of({
        {"model"_py, module_annotation(module)},
        {"pruning_info"_py, pruning_info_annotation(module)},
        {"pruning_ratio"_py, type_annotation(&PyFloat_Type)},
        {"return"_py, item(module.global("List"_py), type_annotation(&PyLong_Type))},
    });
}

}  // namespace

const function_def genetic_selection{
    .name = "genetic_selection",
    .parameters = {"model", "pruning_info", "pruning_ratio"},
    .body = genetic_selection_body,
    .collects_kwargs = true,
    .annotations = genetic_selection_annotations,
};

}  // namespace vorn::search_driver
