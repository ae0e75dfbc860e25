// The module: its loading steps (the imports and bindings of the Python
// module it stands for), the table of its functions, and its initialisation.
#include "function.hpp"
#include "numpy_api.hpp"
#include "units.hpp"

namespace vorn {
namespace {

// Loads the extension in two phases: the interpreter gets module_def from the init function, has
// module_create supply the module object, then has module_exec fill its namespace. module_exec
// records the built-ins, readies the function type and runs the imports and bindings in order; a
// failure there becomes a Python exception and -1. the_module is set only once all of that has
// succeeded, so a later import gets the same object back, while an import after a failure starts
// over with a new one.
PyObject* the_module = nullptr;  // the one module object of the process

// run_loading_steps walks this table to make, bind and record one function object per entry, so a
// module function without an entry here stays invisible to Python.
const function_def* const module_functions[] = {
    &measurement::test_model_latency_estimator,
    &measurement::test_model_fvcore,
    &fitness::eval_max_gates,
    &fitness::prune_network_and_measure_speed,
    &fitness::select_most_useless,
    &fitness::eval_max_gates_with_performance_penalty,
    &configurations::cxTwoPointCopy,
    &configurations::initialize_pruning_configuration,
    &configurations::mutate_individual,
    &configurations::each_layer_same_pruning_rate_individual,
    &search_driver::genetic_selection,
};

// `import NAME` (the top-level package is what gets bound).
ptr import(const char* name, PyObject* globals, where at = where::current()) {
    ptr module_name = check(PyUnicode_FromString(name), at);
    // Level 0 makes the import absolute, and the null fromlist makes it return the top-level
    // package: "a.b" would yield a.
    return check(PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, nullptr, 0), at);
}

// `from PACKAGE import NAME`, with the interpreter's ImportError when absent.
ptr import_from(const char* package, const char* name, PyObject* globals, where at = where::current()) {
    ptr package_name = check(PyUnicode_FromString(package), at);
    ptr attribute = check(PyUnicode_FromString(name), at);
    ptr fromlist = tuple_of({attribute}, at);
    // The non-empty fromlist makes this return the module at the end of the path
    // (fvcore.nn.flop_count, not fvcore) and lets a package import the name as a submodule if it
    // is not an attribute yet.
    ptr module = check(PyImport_ImportModuleLevelObject(package_name.get(), globals, nullptr, fromlist.get(), 0), at);
    PyObject* value = PyObject_GetAttr(module.get(), attribute.get());
    if (value != nullptr) return ptr::steal(value);
    // Only a missing attribute turns into ImportError; any other exception goes on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail(at);
    PyErr_Clear();
    // Raises for a module without a file name. That error is dropped, and the null path then
    // selects the "unknown location" message.
    ptr path = ptr::steal(PyModule_GetFilenameObject(module.get()));
    if (!path) PyErr_Clear();
    ptr message = path ? check(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attribute.get(),
                                                    package_name.get(), path.get()),
                               at)
                       : check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                    attribute.get(), package_name.get()),
                               at);
    PyErr_SetImportError(message.get(), package_name.get(), path.get());
    fail(at);
}

void bind(PyObject* globals, const char* name, const ptr& value, where at = where::current()) {
    // The dict takes its own reference, so the caller's ptr may go away afterwards.
    check(PyDict_SetItemString(globals, name, value.get()), at);
}

// The order matters: the functions' annotations are evaluated when they are defined, so Dict, np,
// torch and ModelPruningInfo must be bound before the loop that makes the functions.
void run_loading_steps(PyObject* globals) {
    bind(globals, "random", import("random", globals));
    bind(globals, "Dict", import_from("typing", "Dict", globals));
    bind(globals, "List", import_from("typing", "List", globals));
    ptr numpy = import("numpy", globals);
    bind(globals, "np", numpy);
    bind(globals, "torch", import("torch", globals));
    bind(globals, "yaml", import("yaml", globals));
    bind(globals, "algorithms", import_from("deap", "algorithms", globals));
    bind(globals, "base", import_from("deap", "base", globals));
    bind(globals, "creator", import_from("deap", "creator", globals));
    bind(globals, "tools", import_from("deap", "tools", globals));
    bind(globals, "FlopCountAnalysis", import_from("fvcore.nn.flop_count", "FlopCountAnalysis", globals));
    bind(globals, "PytorchLatencyEstimator",
         import_from("vorn.latency.latency_estimator", "PytorchLatencyEstimator", globals));
    bind(globals, "prune_model", import_from("vorn.pruning.prune", "prune_model", globals));
    bind(globals, "get_criteria_label_dict",
         import_from("vorn.pruning.prune_strategy", "get_criteria_label_dict", globals));
    bind(globals, "ModelPruningInfo", import_from("vorn.pruning.pruning_info", "ModelPruningInfo", globals));
    bind(globals, "_MIN_CHANNELS_NUMBER", to_object(16));
    bind(globals, "_MIN_CHANNELS_FRACTION", to_object(0.25));
    for (const function_def* def : module_functions) {
        ptr function = make_function(*def, scope{globals});
        bind(globals, def->name, function);
        // Must be the very object just bound, since binds_own compares by identity.
        record_own_function(*def, function.get());
    }
    numpy_api::load();
    record_numpy(numpy.get());
}

bool is_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

PyObject* module_create(PyObject* module_spec, PyModuleDef*) {
    // the_module and the recorded originals are process-wide, and objects of one interpreter must
    // not be used in another.
    if (!is_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, "vorn.pruning.genetic_selection cannot be loaded in a subinterpreter");
        return nullptr;
    }
    if (the_module != nullptr) {
        // The import machinery clears the state pointer of the module create
        // hands back and gives it a new block (every CPython since 3.5 does,
        // right after create returns): free the old one, which nothing else
        // holds, so that importing again leaks nothing.
        PyMem_Free(PyModule_GetState(the_module));
        return Py_NewRef(the_module);
    }
    // The spec carries the full import name, while module_def holds only the last component.
    ptr name = ptr::steal(PyObject_GetAttrString(module_spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

int module_exec(PyObject* module) {
    if (the_module != nullptr) return 0;  // loaded before: keep every binding as it is
    PyObject* globals = PyModule_GetDict(module);
    // The interpreter calls this as a C function, so no C++ exception may leave it: each one must
    // end as a set Python exception and -1.
    try {
        record_builtins();
        // Has to come before run_loading_steps, which makes the first function.
        ready_function_type();
        run_loading_steps(globals);
    } catch (const python_error& e) {
        add_loading_traceback_entry(e.at, globals);
        return -1;
    } catch (...) {
        raise_as_python_exception();
        return -1;
    }
    // Set last, so that a half-filled module is never taken for a loaded one; the reference is
    // kept for the process.
    the_module = Py_NewRef(module);
    return 0;
}

// Empty because module_exec binds the functions as objects of the module's own type.
PyMethodDef no_methods[] = {{}};

// The empty entry ends the table. Interpreters without the multiple-interpreters slot rely on the
// check in module_create alone.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {},
};

// A state size of 0 means no per-module state; two-phase loading does not accept a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "genetic_selection", nullptr, 0, no_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorn

PyMODINIT_FUNC PyInit_genetic_selection() { return PyModuleDef_Init(&vorn::module_def); }
