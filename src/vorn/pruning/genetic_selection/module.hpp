// The module's function type as the units see it: each module function is a
// `function_spec` (its Python signature) plus a body that receives the bound
// arguments and the module namespace.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>

#include "pyobj.hpp"

namespace vorn {

inline constexpr std::size_t max_parameters = 8;

// What a body sees of one call: arguments bound as a Python function binds
// them, the fresh **kwargs dict (for functions that collect one), and the
// namespace the function was defined in.
struct call_frame {
    PyObject* const* args;
    PyObject* kwargs;
    PyObject* globals;

    PyObject* operator[](std::size_t i) const { return args[i]; }
    // A module-level name as the function sees it when it runs: the module
    // namespace first, then the built-ins, else NameError.
    ptr global(handle name, where at = where::current()) const;
};

using body_fn = ptr (*)(call_frame&);

ptr no_defaults();
ptr no_annotations(PyObject* globals);

struct function_spec {
    const char* name;
    std::array<const char*, max_parameters> parameters;  // in order, the rest null
    body_fn body;
    bool collects_kwargs = false;
    // The default values of the trailing parameters, made once per function.
    ptr (*defaults)() = no_defaults;
    // The annotations, evaluated in the module namespace when the function is defined.
    ptr (*annotations)(PyObject* globals) = no_annotations;
    // For a nested function, "outer.<locals>.name"; the name otherwise.
    const char* qualname = nullptr;

    std::size_t parameter_count() const {
        std::size_t n = 0;
        while (n < parameters.size() && parameters[n] != nullptr) ++n;
        return n;
    }
    const char* python_qualname() const { return qualname ? qualname : name; }
    // The function's name in traceback entries: its qualified name under the
    // module's import name, enclosing functions joined by dots.
    const std::string& traceback_name() const;

    // The function object the module bound under `name` when it loaded; a
    // fast path may stand in for a call only while that object is still bound.
    mutable PyObject* module_object = nullptr;

    // One code object per failing line, for traceback entries; kept for the
    // life of the process (released only by the interpreter's exit).
    mutable std::map<int, PyObject*> traceback_code;
    mutable std::string dotted_name;
};

// A new function object for `spec` defined in `globals`.
ptr make_function(const function_spec& spec, PyObject* globals);

// The object bound to `name` in the module namespace, or null (nothing raised).
PyObject* bound_global(const call_frame& f, handle name);

// True while `name` is still bound to the module's own function for `spec`.
bool binds_own(const call_frame& f, handle name, const function_spec& spec);

// The built-ins the functions use. Each is looked up like any global when it
// is used (the module namespace, then the built-ins); while the name still
// resolves to the original built-in, its C API equivalent runs.
ptr py_len(const call_frame& f, handle o, where at = where::current());
ptr py_int(const call_frame& f, handle o, where at = where::current());
ptr py_float(const call_frame& f, handle o, where at = where::current());
ptr py_tuple(const call_frame& f, handle iterable, where at = where::current());
ptr py_zip(const call_frame& f, handle first, handle second, where at = where::current());
ptr py_range(const call_frame& f, handle stop, where at = where::current());
ptr py_list_type(const call_frame& f, where at = where::current());
// sorted(set(items))
ptr py_sorted_set(const call_frame& f, handle items, where at = where::current());
// The labels select_most_useless picks for every gate, in gate order:
//     labels = []
//     for prune_channels_num, cl in zip(configuration, criteria_label.values()):
//         labels += select_most_useless(cl["criteria"], cl["label"], prune_channels_num)
// An error in any step is reported at the caller's line.
ptr least_useful_labels(const call_frame& f, handle configuration, handle criteria_label,
                        where at = where::current());
// True while every name resolves to its original built-in (nothing raised).
bool binds_builtins(const call_frame& f, std::initializer_list<const char*> names);

// The module functions, one definition per unit.
namespace measurement {
extern const function_spec test_model_latency_estimator;
extern const function_spec test_model_fvcore;
}  // namespace measurement

namespace fitness {
extern const function_spec eval_max_gates;
extern const function_spec prune_network_and_measure_speed;
extern const function_spec select_most_useless;
extern const function_spec eval_max_gates_with_performance_penalty;
}  // namespace fitness

namespace configurations {
extern const function_spec cxTwoPointCopy;
extern const function_spec initialize_pruning_configuration;
extern const function_spec mutate_individual;
extern const function_spec each_layer_same_pruning_rate_individual;
}  // namespace configurations

namespace search_driver {
extern const function_spec genetic_selection;
}  // namespace search_driver

// `Dict[str, Dict[str, np.ndarray]]`, `torch.nn.Module`, ... read from the namespace.
ptr criteria_label_annotation(PyObject* globals);
ptr module_annotation(PyObject* globals);

}  // namespace vorn
