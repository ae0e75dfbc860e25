// Call-time lookups in the module namespace and the built-ins, and the
// original objects the fast paths compare them with.
#include "namespace.hpp"

#include <cstring>
#include <vector>

namespace vorn {

// Resolves names at call time as Python code would, and tells whether they still refer to the
// objects recorded at load. A lookup tries the module dict, then the built-ins, then raises
// NameError. The recording functions fill process-wide tables of built-ins, module functions and
// NumPy objects, and the binds_ checks compare current bindings with them by identity. The py_
// helpers call a replaced built-in as it is found and otherwise take the direct route, so
// recording has to come before their use.
ptr scope::global(handle name, where at) const {
    PyObject* value = PyDict_GetItemWithError(globals, name.get());
    if (value != nullptr) return ptr::borrow(value);
    if (PyErr_Occurred()) fail(at);
    PyObject* builtins = builtins_dict();
    value = builtins ? PyDict_GetItemWithError(builtins, name.get()) : nullptr;
    if (value != nullptr) return ptr::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    fail(at);
}

ptr builtins_for(PyObject* globals, PyObject* enclosing, where at) {
    PyObject* own = PyDict_GetItemWithError(globals, "__builtins__"_py.get(at));
    // A null result means either absent or failed; only the pending error tells them apart.
    if (own == nullptr && PyErr_Occurred()) fail(at);
    if (own != nullptr && PyModule_Check(own)) return ptr::borrow(PyModule_GetDict(own));
    if (own != nullptr && PyDict_Check(own)) return ptr::borrow(own);  // anything else: left to the fallback
    return ptr::borrow(enclosing ? enclosing : PyEval_GetBuiltins());
}

// Returns a borrowed reference. A failed lookup is cleared and reads as unbound, which makes
// binds_own answer false.
PyObject* bound_global(const scope& s, handle name) {
    PyObject* value = PyDict_GetItemWithError(s.globals, name.get());
    if (value == nullptr) PyErr_Clear();
    return value;
}

// ---------------------------------------------------------------------------
// The module's own functions.

namespace {

// Keyed by the address of the function_def; each entry owns a reference to its function.
std::vector<std::pair<const function_def*, PyObject*>>& own_functions() {
    static std::vector<std::pair<const function_def*, PyObject*>> functions;
    return functions;
}

}  // namespace

void record_own_function(const function_def& def, PyObject* function) {
    for (auto& [own_def, own] : own_functions()) {
        if (own_def == &def) {  // a retried load
            // The retry made a new function object, so the entry must follow it or binds_own would
            // compare with the old one.
            Py_SETREF(own, Py_NewRef(function));
            return;
        }
    }
    own_functions().emplace_back(&def, Py_NewRef(function));
}

bool binds_own(const scope& s, handle name, const function_def& def) {
    // A definition that was never recorded gives false, and so does an unbound name, since its
    // null differs from the recorded function.
    for (const auto& [own_def, function] : own_functions())
        if (own_def == &def) return bound_global(s, name) == function;
    return false;
}

// ---------------------------------------------------------------------------
// Built-ins.

namespace {

struct original_builtin {
    const char* name;
    PyObject* object;
};

original_builtin original_builtins[] = {
    {"len", nullptr}, {"int", nullptr}, {"float", nullptr}, {"tuple", nullptr}, {"zip", nullptr},
    {"range", nullptr}, {"list", nullptr}, {"sorted", nullptr}, {"set", nullptr},
};

// A name absent from the table has no original, so replacement would treat even the real built-in
// as replaced. A helper for another built-in therefore needs a table entry too.
PyObject* original(const char* name) {
    for (const original_builtin& b : original_builtins)
        if (std::strcmp(b.name, name) == 0) return b.object;
    return nullptr;
}

// The object `name` resolves to, or null while that is the original built-in.
ptr replacement(const scope& s, const char* name, where at) {
    ptr key = check(PyUnicode_InternFromString(name), at);
    // The lookup runs even when the direct route follows, so a name deleted from both namespaces
    // still raises NameError.
    ptr found = s.global(key, at);
    if (found.get() == original(name)) return ptr();
    return found;
}

}  // namespace

void record_builtins(where at) {
    if (original_builtins[0].object != nullptr) return;  // recorded by an earlier, failed load
    PyObject* builtins = PyEval_GetBuiltins();
    for (original_builtin& b : original_builtins) {
        b.object = PyDict_GetItemString(builtins, b.name);
        if (b.object == nullptr) {
            PyErr_Format(PyExc_ImportError, "the built-in %s is missing", b.name);
            fail(at);
        }
        // The dict lookup only lends its reference. Owning one keeps the address from being reused
        // by another object, which would make the identity checks meaningless.
        Py_INCREF(b.object);
    }
}

bool binds_builtins(const scope& s, std::initializer_list<const char*> names) {
    PyObject* builtins = s.builtins_dict();
    for (const char* name : names) {
        // Stricter than replacement: a module-level binding counts as a change even if it holds
        // the original, so `len = len` in the module makes this false for "len".
        if (PyDict_GetItemString(s.globals, name) != nullptr || PyDict_GetItemString(builtins, name) != original(name))
            return false;
    }
    return true;
}

ptr py_len(const scope& s, handle o, where at) {
    // The replacement's result is returned as it is, with no check that it is an int.
    if (ptr other = replacement(s, "len", at)) return call(callee(other, at), o);
    return integer(len(o, at), at);
}

ptr py_int(const scope& s, handle o, where at) {
    if (ptr other = replacement(s, "int", at)) return call(callee(other, at), o);
    return to_int(o, at);
}

ptr py_float(const scope& s, handle o, where at) {
    if (ptr other = replacement(s, "float", at)) return call(callee(other, at), o);
    return to_float(o, at);
}

ptr py_tuple(const scope& s, handle iterable, where at) {
    if (ptr other = replacement(s, "tuple", at)) return call(callee(other, at), iterable);
    // Returns the same object when given an exact tuple, as tuple() does.
    return check(PySequence_Tuple(iterable.get()), at);
}

ptr py_zip(const scope& s, handle first, handle second, where at) {
    ptr zip = replacement(s, "zip", at);
    // There is no direct C API route here, so the original object itself is called.
    if (!zip) zip = ptr::borrow(original("zip"));
    return call(callee(zip, at), first, second);
}

ptr py_range(const scope& s, handle stop, where at) {
    ptr range = replacement(s, "range", at);
    if (!range) return check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), stop.get()), at);
    return call(callee(range, at), stop);
}

ptr py_list_type(const scope& s, where at) {
    ptr list = replacement(s, "list", at);
    // Yields the type, not a list: the caller gets whatever `list` names at this moment.
    return list ? list : ptr::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
}

ptr py_sorted_set(const scope& s, handle items, where at) {
    // Both names are resolved before items is touched, sorted first, as Python evaluates
    // sorted(set(items)); a missing name thus fails before any iteration.
    ptr sorted = replacement(s, "sorted", at);
    ptr set = replacement(s, "set", at);
    ptr distinct = set ? call(callee(set, at), items) : check(PySet_New(items.get()), at);
    if (sorted) return call(callee(sorted, at), distinct);
    // Sorting works in place on a list, so the distinct items are copied first: [3, 1, 3] becomes
    // {1, 3}, then [1, 3].
    ptr ordered = check(PySequence_List(distinct.get()), at);
    check(PyList_Sort(ordered.get()), at);
    return ordered;
}

// ---------------------------------------------------------------------------
// NumPy's own functions.

namespace {

numpy_originals& recorded_numpy() {
    static numpy_originals objects;
    return objects;
}

}  // namespace

void record_numpy(PyObject* numpy, where at) {
    numpy_originals& o = recorded_numpy();
    o.numpy = numpy;
    // release() hands the reference to the plain pointer, which holds it for the process.
    o.random = attr(numpy, "random"_py, at).release();
    o.sort = attr(numpy, "sort"_py, at).release();
    o.argsort = attr(numpy, "argsort"_py, at).release();
    o.sum = attr(numpy, "sum"_py, at).release();
    o.minimum = attr(numpy, "minimum"_py, at).release();
    o.array = attr(numpy, "array"_py, at).release();
    // Read from the random module recorded above, so o.random has to be set first.
    o.randint = attr(o.random, "randint"_py, at).release();
    o.choice = attr(o.random, "choice"_py, at).release();
    o.global_state = attr(attr(o.random, "mtrand"_py, at), "_rand"_py, at).release();
    Py_INCREF(numpy);
}

const numpy_originals& numpy_own() { return recorded_numpy(); }

bool binds_numpy(PyObject* np, std::initializer_list<name_and_original> names) {
    // Also false for any module before record_numpy has run, since the recorded pointer is still
    // null. Past this line np is known to be a module, as PyModule_GetDict requires.
    if (np != numpy_own().numpy) return false;
    PyObject* namespace_ = PyModule_GetDict(np);
    for (const auto& [name, original] : names) {
        // A name deleted from NumPy gives null, which differs from its recorded object and so
        // counts as replaced.
        if (PyDict_GetItemWithError(namespace_, name) != original) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool binds_legacy_random(PyObject* np, std::initializer_list<name_and_original> names) {
    const numpy_originals& o = numpy_own();
    if (!binds_numpy(np, names)) return false;
    PyObject* random = PyDict_GetItemWithError(PyModule_GetDict(np), "random"_py.get());
    // Checked before its dict is read, because a replaced np.random need not be a module.
    if (random != o.random) return PyErr_Clear(), false;
    PyObject* random_namespace = PyModule_GetDict(random);
    PyObject* randint = PyDict_GetItemWithError(random_namespace, "randint"_py.get());
    // Skipped when randint is missing, so no lookup runs with an error pending; the null then
    // fails the comparison below.
    PyObject* choice = randint ? PyDict_GetItemWithError(random_namespace, "choice"_py.get()) : nullptr;
    if (randint != o.randint || choice != o.choice) return PyErr_Clear(), false;
    return true;
}

// ---------------------------------------------------------------------------
// Annotation types.

ptr criteria_label_annotation(const scope& module) {
    ptr str = ptr::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    // Dict is read twice, the outer one first, in the order Python evaluates the nested subscript.
    ptr outer = module.global("Dict"_py);
    ptr inner = item(module.global("Dict"_py), tuple_of({str, attr(module.global("np"_py), "ndarray"_py)}));
    return item(outer, tuple_of({str, inner}));
}

ptr module_annotation(const scope& module) {
    // Needs torch bound already, which the loading steps do before making functions.
    return attr(attr(module.global("torch"_py), "nn"_py), "Module"_py);
}

ptr pruning_info_annotation(const scope& module) { return module.global("ModelPruningInfo"_py); }

}  // namespace vorn
