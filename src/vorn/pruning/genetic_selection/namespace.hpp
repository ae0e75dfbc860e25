// Names as the module's functions see them when they run: the module
// namespace, then the built-ins. A fast path may stand in for a built-in, for
// one of NumPy's functions or for one of the module's own functions only while
// the name still resolves to the original object, recorded when the module loaded.
#pragma once

#include <initializer_list>
#include <utility>

#include "pyobj.hpp"

namespace vorn {

struct function_def;

// The module namespace a function was defined in, and the built-ins it got
// when it was made (null: those of the code running now, as for the `def`
// line itself).
struct scope {
    PyObject* globals;
    PyObject* builtins = nullptr;

    // A module-level name as the function sees it when it runs: the module
    // namespace first, then the built-ins, else NameError.
    ptr global(handle name, where at = where::current()) const;
    // The built-ins dict names fall back to.
    PyObject* builtins_dict() const { return builtins ? builtins : PyEval_GetBuiltins(); }
};

// The built-ins a function defined in `globals` sees, picked as CPython
// picks them when it makes a function: globals["__builtins__"] (a module
// stands for its dict; only a dict or a module counts), else `enclosing` (the
// defining function's; null for those of the code running now).
ptr builtins_for(PyObject* globals, PyObject* enclosing, where at = where::current());

// The object bound to `name` in the module namespace, or null (nothing raised).
PyObject* bound_global(const scope& s, handle name);

// ---------------------------------------------------------------------------
// The module's own functions.

// Records the function object the module bound for `def` when it loaded
// (held for the process, so that identity stays meaningful).
void record_own_function(const function_def& def, PyObject* function);

// True while `name` is still bound to the module's own function for `def`.
bool binds_own(const scope& s, handle name, const function_def& def);

// ---------------------------------------------------------------------------
// Built-ins. Each is looked up like any global when it is used; while the name
// still resolves to the original built-in, its C API equivalent runs.

// Records the built-ins below as the interpreter has them; once, at load.
void record_builtins(where at = where::current());

ptr py_len(const scope& s, handle o, where at = where::current());
ptr py_int(const scope& s, handle o, where at = where::current());
ptr py_float(const scope& s, handle o, where at = where::current());
ptr py_tuple(const scope& s, handle iterable, where at = where::current());
ptr py_zip(const scope& s, handle first, handle second, where at = where::current());
ptr py_range(const scope& s, handle stop, where at = where::current());
ptr py_list_type(const scope& s, where at = where::current());
// sorted(set(items))
ptr py_sorted_set(const scope& s, handle items, where at = where::current());

// True while every name resolves to its original built-in (nothing raised).
bool binds_builtins(const scope& s, std::initializer_list<const char*> names);

// ---------------------------------------------------------------------------
// NumPy's functions as NumPy itself binds them.

struct numpy_originals {
    PyObject* numpy = nullptr;
    PyObject* random = nullptr;
    PyObject* sort = nullptr;
    PyObject* argsort = nullptr;
    PyObject* sum = nullptr;
    PyObject* minimum = nullptr;
    PyObject* array = nullptr;
    PyObject* randint = nullptr;
    PyObject* choice = nullptr;
    PyObject* global_state = nullptr;  // numpy.random.mtrand._rand, behind randint and choice
};

// Records NumPy's functions; once, at load.
void record_numpy(PyObject* numpy, where at = where::current());
const numpy_originals& numpy_own();

using name_and_original = std::pair<PyObject*, PyObject*>;

// True when `np` is NumPy and `np.<name>` is NumPy's own object for every pair asked.
bool binds_numpy(PyObject* np, std::initializer_list<name_and_original> names);

// binds_numpy, and np.random with its randint and choice are NumPy's own too.
bool binds_legacy_random(PyObject* np, std::initializer_list<name_and_original> names);

// ---------------------------------------------------------------------------
// The types the functions' annotations name, read from the module namespace
// when the functions are defined.

// Dict[str, Dict[str, np.ndarray]]
ptr criteria_label_annotation(const scope& module);
// torch.nn.Module
ptr module_annotation(const scope& module);
// ModelPruningInfo
ptr pruning_info_annotation(const scope& module);

}  // namespace vorn
