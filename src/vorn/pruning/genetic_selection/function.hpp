// The module's function type: each module function is a constant
// `function_def` (its Python signature, like CPython's PyMethodDef) plus a
// body that receives the bound arguments and the module namespace. The type
// binds arguments as a Python function does, raises CPython's argument
// errors, carries a function's attributes and signature, pickles by
// reference, and adds a traceback entry per function an exception leaves.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "namespace.hpp"

namespace vorn {

inline constexpr std::size_t max_parameters = 8;

// What a body sees of one call: arguments bound as a Python function binds
// them, the fresh **kwargs dict (for functions that collect one), and the
// namespace the function was defined in.
struct call_frame : scope {
    PyObject* const* args;
    PyObject* kwargs;

    PyObject* operator[](std::size_t i) const { return args[i]; }
};

using body_fn = ptr (*)(call_frame&);

ptr no_defaults();
ptr no_annotations(const scope& module);

struct function_def {
    const char* name;
    std::array<const char*, max_parameters> parameters;  // in order, the rest null
    body_fn body;
    bool collects_kwargs = false;
    // The default values of the trailing parameters, made once per function.
    ptr (*defaults)() = no_defaults;
    // The annotations, evaluated in the module namespace when the function is defined.
    ptr (*annotations)(const scope& module) = no_annotations;
    // For a nested function, "outer.<locals>.name"; the name otherwise.
    const char* qualname = nullptr;

    std::size_t parameter_count() const {
        std::size_t n = 0;
        while (n < parameters.size() && parameters[n] != nullptr) ++n;
        return n;
    }
    const char* python_qualname() const { return qualname ? qualname : name; }
};

// {name: annotation, ...} in the order given, as a `def` line evaluates them.
ptr annotations_of(std::initializer_list<std::pair<handle, ptr>> entries, where at = where::current());

// A builtin type as an annotation value.
inline ptr type_annotation(PyTypeObject* type) { return ptr::borrow(reinterpret_cast<PyObject*>(type)); }

// Makes the function type; once, before the first function.
void ready_function_type(where at = where::current());

// A new function object for `def`, defined in the module namespace of
// `defined_in` (with its built-ins, for a function nested in another).
ptr make_function(const function_def& def, const scope& defined_in);

// The traceback entry of the module's own loading steps, named "<module>".
void add_loading_traceback_entry(const where& at, PyObject* globals) noexcept;

}  // namespace vorn
