// The native function type: binding, CPython's argument errors, attributes,
// signature, pickling and traceback entries.
#include "function.hpp"

#include <map>
#include <string>
#include <vector>

#include "frameobject.h"
#include "structmember.h"

namespace vorn {

namespace {

constexpr const char* module_name = "vorn.pruning.genetic_selection";

// What the process learns about a function as it runs, kept apart from its
// constant definition for the life of the process.
struct function_state {
    // Its qualified name under the module's import name, enclosing
    // functions joined by dots, as traceback entries name it.
    std::string traceback_name;
    // One code object per failing line (of whichever unit), released only by
    // the interpreter's exit.
    std::map<std::pair<const char*, int>, PyObject*> traceback_code;
};

function_state& state_of(const function_def& def) {
    static std::map<const function_def*, function_state> states;  // a map: nodes never move
    function_state& state = states[&def];
    if (state.traceback_name.empty()) {
        std::string& name = state.traceback_name = std::string(module_name) + "." + def.python_qualname();
        for (std::size_t at; (at = name.find(".<locals>")) != std::string::npos;) name.erase(at, 9);
    }
    return state;
}

// ---------------------------------------------------------------------------
// Traceback entries: one per module function an exception passes through,
// naming the C++ unit, the failing line and the function's dotted name.

// A new reference to the code object of the entry; `state` (if any) keeps one per unit and line.
PyObject* traceback_code(function_state* state, const char* file, int line, const char* name) {
    if (state != nullptr) {
        auto found = state->traceback_code.find({file, line});
        if (found != state->traceback_code.end()) return Py_NewRef(found->second);
    }
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line));
    if (code != nullptr && state != nullptr) state->traceback_code.emplace(std::pair{file, line}, Py_NewRef(code));
    return code;
}

void add_traceback_entry(const where& at, function_state* state, PyObject* globals) noexcept {
    const char* name = state ? state->traceback_name.c_str() : "<module>";
    ptr frame;
    try {
        // Code and frame are built with the exception set aside: PyFrame_New
        // fails while one is pending if the globals have no __builtins__.
        pending_exception error;
        ptr code = ptr::steal(traceback_code(state, at.file_name(), static_cast<int>(at.line()), name));
        if (code)
            frame = ptr::steal(reinterpret_cast<PyObject*>(
                PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
        PyErr_Clear();  // without its entry, the exception still goes on
    } catch (const std::bad_alloc&) {
        // no memory left to keep the entry's code object: the exception goes on without it
    }
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// ---------------------------------------------------------------------------
// The function type.

// The attributes are a Python function's, writable as its are.
struct native_function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const function_def* def;
    function_state* state;
    PyObject* globals;
    PyObject* builtins;     // picked when the function was made, as CPython does
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // anything, or null (reads as None)
    PyObject* doc;          // anything, or null (reads as None)
    PyObject* defaults;     // tuple, or null when no parameter has one
    PyObject* kwdefaults;   // dict, or null
    PyObject* annotations;  // dict, or null until read
    PyObject* dict;
    PyObject* weakrefs;
};

PyTypeObject* function_type = nullptr;

native_function* as_function(PyObject* o) { return reinterpret_cast<native_function*>(o); }

// CPython's own wording for argument errors, so callers see what a Python
// function would raise.
void too_many_positional(const native_function* f, PyObject* defaults, Py_ssize_t given) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(f->def->parameter_count());
    const Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    ptr signature;
    bool plural;
    if (defcount) {
        plural = true;
        signature = ptr::steal(PyUnicode_FromFormat("from %zd to %zd", count - defcount, count));
    } else {
        plural = count != 1;
        signature = ptr::steal(PyUnicode_FromFormat("%zd", count));
    }
    if (!signature) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname,
                 signature.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

void missing_arguments(const native_function* f, PyObject* const* bound, std::size_t required) {
    std::vector<ptr> names;
    for (std::size_t i = 0; i < required; ++i) {
        if (bound[i] != nullptr) continue;
        ptr raw = ptr::steal(PyUnicode_FromString(f->def->parameters[i]));
        if (!raw) return;
        ptr quoted = ptr::steal(PyObject_Repr(raw.get()));
        if (!quoted) return;
        names.push_back(std::move(quoted));
    }
    const std::size_t n = names.size();
    ptr joined;
    if (n == 1) {
        joined = names[0];
    } else if (n == 2) {
        joined = ptr::steal(PyUnicode_FromFormat("%U and %U", names[0].get(), names[1].get()));
    } else {
        joined = ptr::steal(PyUnicode_FromFormat("%U", names[0].get()));
        for (std::size_t i = 1; joined && i + 1 < n; ++i)
            joined = ptr::steal(PyUnicode_FromFormat("%U, %U", joined.get(), names[i].get()));
        if (joined) joined = ptr::steal(PyUnicode_FromFormat("%U, and %U", joined.get(), names[n - 1].get()));
    }
    if (!joined) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U", f->qualname,
                 static_cast<int>(n), n == 1 ? "" : "s", joined.get());
}

// Binds like CPython's frame set-up: keywords first (unexpected, then
// duplicate), then surplus positionals, then missing ones, then defaults.
// `defaults` (the function's when the call began, held by the caller for the
// call) fill the last parameters, the surplus at its front unused.
bool bind_arguments(native_function* f, PyObject* defaults, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** bound, ptr& kwargs) {
    const function_def& def = *f->def;
    const std::size_t count = def.parameter_count();
    if (def.collects_kwargs) {
        kwargs = ptr::steal(PyDict_New());
        if (!kwargs) return false;
    }
    const std::size_t positional = std::min(static_cast<std::size_t>(nargs), count);
    for (std::size_t i = 0; i < positional; ++i) bound[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return false;
        }
        std::size_t j = 0;
        for (; j < count; ++j) {
            const int equal = PyUnicode_CompareWithASCIIString(key, def.parameters[j]);
            if (equal == 0) break;
        }
        if (j == count) {
            if (!kwargs) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                return false;
            }
            if (PyDict_SetItem(kwargs.get(), key, value) < 0) return false;
            continue;
        }
        if (bound[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            return false;
        }
        bound[j] = value;
    }

    if (static_cast<std::size_t>(nargs) > count) {
        too_many_positional(f, defaults, nargs);
        return false;
    }
    const Py_ssize_t first_default = static_cast<Py_ssize_t>(count) - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
    const std::size_t required = static_cast<std::size_t>(std::max<Py_ssize_t>(first_default, 0));
    for (std::size_t i = static_cast<std::size_t>(nargs); i < required; ++i) {
        if (bound[i] == nullptr) {
            missing_arguments(f, bound, required);
            return false;
        }
    }
    for (std::size_t i = required; i < count; ++i)
        if (bound[i] == nullptr) bound[i] = PyTuple_GET_ITEM(defaults, static_cast<Py_ssize_t>(i) - first_default);
    return true;
}

// A call of the function, as the interpreter makes it: every C++ exception
// leaves as a Python one.
PyObject* call_body(native_function* f, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    try {
        // the call keeps the defaults it was bound with, whatever the body does to __defaults__
        ptr defaults = ptr::borrow(f->defaults);
        PyObject* bound[max_parameters] = {};
        ptr kwargs;
        if (!bind_arguments(f, defaults.get(), args, PyVectorcall_NARGS(nargsf), kwnames, bound, kwargs))
            return nullptr;
        call_frame frame{{f->globals, f->builtins}, bound, kwargs.get()};
        return f->def->body(frame).release();
    } catch (const python_error& e) {
        add_traceback_entry(e.at, f->state, f->globals);
    } catch (...) {
        raise_as_python_exception();
    }
    return nullptr;
}

// Calls from native code count toward the recursion limit, as a Python
// function's calls do: the C stack is what they use up.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = call_body(as_function(callable), args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

// Bound like a Python function: a method through an instance, itself otherwise.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// The references that can take part in a cycle, for the garbage collector.
std::array<PyObject**, 8> collectable_references(native_function* f) {
    return {&f->globals, &f->builtins, &f->module, &f->doc, &f->defaults, &f->kwdefaults, &f->annotations, &f->dict};
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyObject** reference : collectable_references(as_function(self))) Py_VISIT(*reference);
    return 0;
}

int function_clear(PyObject* self) {
    for (PyObject** reference : collectable_references(as_function(self))) Py_CLEAR(*reference);
    return 0;
}

void function_dealloc(PyObject* self) {
    native_function* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_or_none(PyObject* o) { return Py_NewRef(o ? o : Py_None); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_defaults(PyObject* self, void*) { return get_or_none(as_function(self)->defaults); }
PyObject* get_kwdefaults(PyObject* self, void*) { return get_or_none(as_function(self)->kwdefaults); }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }
PyObject* get_builtins(PyObject* self, void*) { return Py_NewRef(as_function(self)->builtins); }

// Deleted or set to None, the annotations read as a new empty dict.
PyObject* get_annotations(PyObject* self, void*) {
    native_function* f = as_function(self);
    if (f->annotations == nullptr) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}

// __name__ and __qualname__: always a str, never deleted.
int set_text(PyObject*& slot, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(as_function(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

// __defaults__, __kwdefaults__ and __annotations__: None or a deletion clears
// them; anything else must be of their type. `audited` writes raise the audit
// event a Python function's do.
int set_optional(PyObject* self, PyObject*& slot, PyObject* value, bool of_type, const char* attribute,
                 const char* message, bool audited) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !of_type) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    if (audited && PySys_Audit("object.__setattr__", "OsO", self, attribute, value ? value : Py_None) < 0) return -1;
    Py_XSETREF(slot, Py_XNewRef(value));
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_optional(self, as_function(self)->defaults, value, value && PyTuple_Check(value), "__defaults__",
                        "__defaults__ must be set to a tuple object", true);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_optional(self, as_function(self)->kwdefaults, value, value && PyDict_Check(value), "__kwdefaults__",
                        "__kwdefaults__ must be set to a dict object", true);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    return set_optional(self, as_function(self)->annotations, value, value && PyDict_Check(value), "__annotations__",
                        "__annotations__ must be set to a dict object", false);
}

// inspect.Signature of the function as its attributes are now, made from
// inspect.Parameter objects, as inspect makes a Python function's.
ptr build_signature(native_function* f) {
    // held for the build, which runs Python code that may write the attributes
    ptr defaults = ptr::borrow(f->defaults);
    ptr annotations = check(get_annotations(reinterpret_cast<PyObject*>(f), nullptr));
    ptr inspect = check(PyImport_ImportModule("inspect"));
    ptr parameter = attr(inspect, "Parameter"_py);
    ptr positional_or_keyword = attr(parameter, "POSITIONAL_OR_KEYWORD"_py);
    ptr var_keyword = attr(parameter, "VAR_KEYWORD"_py);
    ptr empty = attr(parameter, "empty"_py);
    const function_def& def = *f->def;
    const Py_ssize_t count = static_cast<Py_ssize_t>(def.parameter_count());
    const Py_ssize_t first_default = count - (defaults ? PyTuple_GET_SIZE(defaults.get()) : 0);
    ptr parameters = new_list();
    auto annotation_of = [&](const char* name) {
        ptr key = to_object(name);
        PyObject* a = PyDict_GetItemWithError(annotations.get(), key.get());
        if (a == nullptr && PyErr_Occurred()) fail();
        return ptr::borrow(a ? a : empty.get());
    };
    for (Py_ssize_t i = 0; i < count; ++i) {
        ptr name = to_object(def.parameters[i]);
        ptr default_value = i < first_default ? empty : ptr::borrow(PyTuple_GET_ITEM(defaults.get(), i - first_default));
        append(parameters, call(parameter, name, positional_or_keyword, "default"_py = default_value,
                                "annotation"_py = annotation_of(def.parameters[i])));
    }
    if (def.collects_kwargs)
        append(parameters, call(parameter, "kwargs"_py, var_keyword, "annotation"_py = annotation_of("kwargs")));
    return call(attr(inspect, "Signature"_py), parameters, "return_annotation"_py = annotation_of("return"));
}

// One set on the function (kept in its __dict__, as on a Python function),
// else the one its attributes make.
PyObject* get_signature(PyObject* self, void*) {
    native_function* f = as_function(self);
    if (f->dict != nullptr) {
        PyObject* set = PyDict_GetItemWithError(f->dict, "__signature__"_py.get());
        if (set != nullptr) return Py_NewRef(set);
        if (PyErr_Occurred()) return nullptr;
    }
    try {
        return build_signature(f).release();
    } catch (...) {
        raise_as_python_exception();
        return nullptr;
    }
}

int set_signature(PyObject* self, PyObject* value, void*) {
    ptr dict = ptr::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return -1;
    if (value != nullptr) return PyDict_SetItem(dict.get(), "__signature__"_py.get(), value);
    if (PyDict_DelItem(dict.get(), "__signature__"_py.get()) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AttributeError, "__signature__");
    }
    return -1;
}

// Pickled by reference, like a Python function: by its qualified name in its module.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {},
};

// Plain members, as on a Python function: any value, None once deleted.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(native_function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(native_function, module), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(native_function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(native_function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(native_function, weakrefs), READONLY, nullptr},
    {},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {},
};

PyType_Spec function_type_spec = {
    "vorn.pruning.genetic_selection.native_function",
    sizeof(native_function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

void ready_function_type(where at) {
    if (function_type == nullptr)
        function_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&function_type_spec), at).release());
}

ptr no_defaults() { return ptr(); }
ptr no_annotations(const scope&) { return new_dict(); }

ptr annotations_of(std::initializer_list<std::pair<handle, ptr>> entries, where at) {
    ptr annotations = new_dict(at);
    for (const auto& [name, annotation] : entries) set_item(annotations, name, annotation, at);
    return annotations;
}

void add_loading_traceback_entry(const where& at, PyObject* globals) noexcept { add_traceback_entry(at, nullptr, globals); }

ptr make_function(const function_def& def, const scope& defined_in) {
    PyObject* globals = defined_in.globals;
    ptr builtins = builtins_for(globals, defined_in.builtins);
    ptr defaults = def.defaults();
    ptr annotations = def.annotations(scope{globals});
    ptr name = to_object(def.name);
    ptr qualname = to_object(def.python_qualname());
    ptr module = scope{globals}.global("__name__"_py);
    function_state& state = state_of(def);
    auto* f = PyObject_GC_New(native_function, function_type);  // takes its reference to the heap type
    if (f == nullptr) fail();
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->state = &state;
    f->globals = Py_NewRef(globals);
    f->builtins = builtins.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->doc = nullptr;
    f->defaults = defaults.release();
    f->kwdefaults = nullptr;
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return ptr::steal(reinterpret_cast<PyObject*>(f));
}


}  // namespace vorn
