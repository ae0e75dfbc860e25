// The module frame: loading steps, the native function type (binding,
// attributes, traceback entries) and the out-of-line object helpers.
#include <cstring>
#include <string>
#include <vector>

#include "module.hpp"
#define VORN_IMPORT_NUMPY_API
#include "numpy_api.hpp"
#include "frameobject.h"
#include "structmember.h"

namespace vorn {

namespace {

constexpr const char* module_name = "vorn.pruning.genetic_selection";

// ---------------------------------------------------------------------------
// Traceback entries: one per module function an exception passes through,
// naming the C++ unit, the failing line and the function's dotted name.

PyObject* traceback_code(const function_spec* spec, const char* file, int line, const char* name) {
    if (spec != nullptr) {
        auto found = spec->traceback_code.find(line);
        if (found != spec->traceback_code.end()) return found->second;
    }
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line));
    if (code == nullptr || spec == nullptr) return code;
    spec->traceback_code.emplace(line, code);
    return code;
}

void add_traceback_entry(const function_spec* spec, const where& at, const char* name, PyObject* globals) {
    PyObject *type, *value, *traceback;
    // Code and frame are built with the exception set aside: PyFrame_New
    // fails while one is pending if the globals have no __builtins__.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* code = traceback_code(spec, at.file_name(), static_cast<int>(at.line()), name);
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
        if (spec == nullptr) Py_DECREF(code);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// ---------------------------------------------------------------------------
// The function type.

struct native_function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const function_spec* spec;
    PyObject* globals;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* defaults;     // tuple, or null when no parameter has one
    PyObject* annotations;  // dict
    PyObject* signature;    // built on first use
    PyObject* dict;
    PyObject* weakrefs;
};

PyTypeObject* function_type = nullptr;

native_function* as_function(PyObject* o) { return reinterpret_cast<native_function*>(o); }

// CPython's own wording for argument errors, so callers see what a Python
// function would raise.
void too_many_positional(const native_function* f, Py_ssize_t given) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(f->spec->parameter_count());
    const Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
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
        ptr raw = ptr::steal(PyUnicode_FromString(f->spec->parameters[i]));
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
bool bind_arguments(native_function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound, ptr& kwargs) {
    const function_spec& spec = *f->spec;
    const std::size_t count = spec.parameter_count();
    if (spec.collects_kwargs) {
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
            const int equal = PyUnicode_CompareWithASCIIString(key, spec.parameters[j]);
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
        too_many_positional(f, nargs);
        return false;
    }
    const std::size_t defcount = f->defaults ? static_cast<std::size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
    const std::size_t required = count - defcount;
    for (std::size_t i = static_cast<std::size_t>(nargs); i < required; ++i) {
        if (bound[i] == nullptr) {
            missing_arguments(f, bound, required);
            return false;
        }
    }
    for (std::size_t i = required; i < count; ++i)
        if (bound[i] == nullptr) bound[i] = PyTuple_GET_ITEM(f->defaults, i - required);
    return true;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    native_function* f = as_function(callable);
    PyObject* bound[max_parameters] = {};
    ptr kwargs;
    if (!bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound, kwargs)) return nullptr;
    call_frame frame{bound, kwargs.get(), f->globals};
    try {
        return f->spec->body(frame).release();
    } catch (const python_error& e) {
        add_traceback_entry(f->spec, e.at, f->spec->traceback_name().c_str(), f->globals);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Bound like a Python function: a method through an instance, itself otherwise.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    native_function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    native_function* f = as_function(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->dict);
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
    Py_CLEAR(f->module);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_or_none(PyObject* o) { return Py_NewRef(o ? o : Py_None); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
PyObject* get_doc(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_defaults(PyObject* self, void*) { return get_or_none(as_function(self)->defaults); }
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) { return Py_NewRef(as_function(self)->annotations); }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }

// inspect.Signature of the function, made from inspect.Parameter objects.
ptr build_signature(native_function* f) {
    ptr inspect = check(PyImport_ImportModule("inspect"));
    ptr parameter = attr(inspect, "Parameter"_py);
    ptr positional_or_keyword = attr(parameter, "POSITIONAL_OR_KEYWORD"_py);
    ptr var_keyword = attr(parameter, "VAR_KEYWORD"_py);
    ptr empty = attr(parameter, "empty"_py);
    const function_spec& spec = *f->spec;
    const std::size_t defcount = f->defaults ? static_cast<std::size_t>(PyTuple_GET_SIZE(f->defaults)) : 0;
    const std::size_t required = spec.parameter_count() - defcount;
    ptr parameters = new_list();
    auto annotation_of = [&](const char* name) {
        PyObject* a = PyDict_GetItemString(f->annotations, name);
        return ptr::borrow(a ? a : empty.get());
    };
    for (std::size_t i = 0; i < spec.parameter_count(); ++i) {
        ptr name = to_object(spec.parameters[i]);
        ptr default_value = i < required ? empty : ptr::borrow(PyTuple_GET_ITEM(f->defaults, i - required));
        append(parameters, call(parameter, name, positional_or_keyword, "default"_py = default_value,
                                "annotation"_py = annotation_of(spec.parameters[i])));
    }
    if (spec.collects_kwargs)
        append(parameters, call(parameter, "kwargs"_py, var_keyword, "annotation"_py = annotation_of("kwargs")));
    return call(attr(inspect, "Signature"_py), parameters, "return_annotation"_py = annotation_of("return"));
}

PyObject* get_signature(PyObject* self, void*) {
    native_function* f = as_function(self);
    if (f->signature == nullptr) {
        try {
            f->signature = build_signature(f).release();
        } catch (const python_error&) {
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

// Pickled by reference, like a Python function: by its qualified name in its module.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {},
};

PyMemberDef function_members[] = {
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

const std::string& function_spec::traceback_name() const {
    if (dotted_name.empty()) {
        dotted_name = std::string(module_name) + "." + python_qualname();
        for (std::size_t at; (at = dotted_name.find(".<locals>")) != std::string::npos;) dotted_name.erase(at, 9);
    }
    return dotted_name;
}

ptr make_function(const function_spec& spec, PyObject* globals) {
    ptr defaults = spec.defaults();
    ptr annotations = spec.annotations(globals);
    ptr name = to_object(spec.name);
    ptr qualname = to_object(spec.python_qualname());
    ptr module = call_frame{nullptr, nullptr, globals}.global("__name__"_py);
    auto* f = PyObject_GC_New(native_function, function_type);  // takes its reference to the heap type
    if (f == nullptr) fail();
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->globals = Py_NewRef(globals);
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->defaults = defaults.release();
    f->annotations = annotations.release();
    f->signature = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return ptr::steal(reinterpret_cast<PyObject*>(f));
}

ptr call_frame::global(handle name, where at) const {
    PyObject* value = PyDict_GetItemWithError(globals, name.get());
    if (value != nullptr) return ptr::borrow(value);
    if (PyErr_Occurred()) fail(at);
    PyObject* builtins = PyEval_GetBuiltins();
    value = builtins ? PyDict_GetItemWithError(builtins, name.get()) : nullptr;
    if (value != nullptr) return ptr::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    fail(at);
}

PyObject* bound_global(const call_frame& f, handle name) {
    PyObject* value = PyDict_GetItemWithError(f.globals, name.get());
    if (value == nullptr) PyErr_Clear();
    return value;
}

bool binds_own(const call_frame& f, handle name, const function_spec& spec) {
    return spec.module_object != nullptr && bound_global(f, name) == spec.module_object;
}

// ---------------------------------------------------------------------------
// Built-ins, resolved at call time.

namespace {

struct original_builtin {
    const char* name;
    PyObject* object;
};

original_builtin original_builtins[] = {
    {"len", nullptr}, {"int", nullptr}, {"float", nullptr}, {"tuple", nullptr}, {"zip", nullptr},
    {"range", nullptr}, {"list", nullptr}, {"sorted", nullptr}, {"set", nullptr},
};

void record_builtins(where at = where::current()) {
    PyObject* builtins = PyEval_GetBuiltins();
    for (original_builtin& b : original_builtins) {
        b.object = PyDict_GetItemString(builtins, b.name);
        if (b.object == nullptr) {
            PyErr_Format(PyExc_ImportError, "the built-in %s is missing", b.name);
            fail(at);
        }
        Py_INCREF(b.object);
    }
}

PyObject* original(const char* name) {
    for (const original_builtin& b : original_builtins)
        if (std::strcmp(b.name, name) == 0) return b.object;
    return nullptr;
}

// The object `name` resolves to, or null while that is the original built-in.
ptr replacement(const call_frame& f, const char* name, where at) {
    ptr key = check(PyUnicode_InternFromString(name), at);
    ptr found = f.global(key, at);
    if (found.get() == original(name)) return ptr();
    return found;
}

}  // namespace

bool binds_builtins(const call_frame& f, std::initializer_list<const char*> names) {
    PyObject* builtins = PyEval_GetBuiltins();
    for (const char* name : names) {
        if (PyDict_GetItemString(f.globals, name) != nullptr || PyDict_GetItemString(builtins, name) != original(name))
            return false;
    }
    return true;
}

ptr py_len(const call_frame& f, handle o, where at) {
    if (ptr other = replacement(f, "len", at)) return call(callee(other, at), o);
    return integer(len(o, at), at);
}

ptr py_int(const call_frame& f, handle o, where at) {
    if (ptr other = replacement(f, "int", at)) return call(callee(other, at), o);
    return to_int(o, at);
}

ptr py_float(const call_frame& f, handle o, where at) {
    if (ptr other = replacement(f, "float", at)) return call(callee(other, at), o);
    return to_float(o, at);
}

ptr py_tuple(const call_frame& f, handle iterable, where at) {
    if (ptr other = replacement(f, "tuple", at)) return call(callee(other, at), iterable);
    return check(PySequence_Tuple(iterable.get()), at);
}

ptr py_zip(const call_frame& f, handle first, handle second, where at) {
    ptr zip = replacement(f, "zip", at);
    if (!zip) zip = ptr::borrow(original("zip"));
    return call(callee(zip, at), first, second);
}

ptr py_range(const call_frame& f, handle stop, where at) {
    ptr range = replacement(f, "range", at);
    if (!range) return check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), stop.get()), at);
    return call(callee(range, at), stop);
}

ptr py_list_type(const call_frame& f, where at) {
    ptr list = replacement(f, "list", at);
    return list ? list : ptr::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
}

ptr py_sorted_set(const call_frame& f, handle items, where at) {
    ptr sorted = replacement(f, "sorted", at);
    ptr set = replacement(f, "set", at);
    ptr distinct = set ? call(callee(set, at), items) : check(PySet_New(items.get()), at);
    if (sorted) return call(callee(sorted, at), distinct);
    ptr ordered = check(PySequence_List(distinct.get()), at);
    check(PyList_Sort(ordered.get()), at);
    return ordered;
}

ptr least_useful_labels(const call_frame& f, handle configuration, handle criteria_label, where at) {
    ptr labels = new_list(at);
    ptr gates = call(callee(attr(criteria_label, "values"_py, at), at));
    for (ptr pair : iterate(py_zip(f, configuration, gates, at), at)) {
        auto [prune_channels_num, cl] = unpack_pair(pair, at);
        ptr select = f.global("select_most_useless"_py, at);
        ptr criteria = item(cl, "criteria"_py, at);
        ptr label = item(cl, "label"_py, at);
        for (ptr chosen : iterate(call(callee(select, at), criteria, label, prune_channels_num), at))
            append(labels, chosen, at);
    }
    return labels;
}

ptr no_defaults() { return ptr(); }
ptr no_annotations(PyObject*) { return new_dict(); }

ptr criteria_label_annotation(PyObject* globals) {
    call_frame scope{nullptr, nullptr, globals};
    ptr Dict = scope.global("Dict"_py);
    ptr str = ptr::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    ptr inner = item(Dict, tuple_of({str, attr(scope.global("np"_py), "ndarray"_py)}));
    return item(scope.global("Dict"_py), tuple_of({str, inner}));
}

ptr module_annotation(PyObject* globals) {
    call_frame scope{nullptr, nullptr, globals};
    return attr(attr(scope.global("torch"_py), "nn"_py), "Module"_py);
}

// ---------------------------------------------------------------------------
// Object helpers declared in pyobj.hpp.

namespace detail {

ptr vectorcall(const callee& c, PyObject* const* args, std::size_t npos, PyObject* const* kwnames, std::size_t nkw) {
    ptr names;
    if (nkw > 0) {
        names = check(PyTuple_New(static_cast<Py_ssize_t>(nkw)), c.at);
        for (std::size_t i = 0; i < nkw; ++i) PyTuple_SET_ITEM(names.get(), i, Py_NewRef(kwnames[i]));
    }
    return check(PyObject_Vectorcall(c.f, args, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()), c.at);
}

}  // namespace detail

ptr call_with(callee c, handle args, PyObject* kwargs) {
    return check(PyObject_Call(c.f, args.get(), kwargs), c.at);
}

ptr formatted(const char* prefix, handle value, const char* spec, where at) {
    ptr format_spec = check(PyUnicode_FromString(spec), at);
    ptr text = check(PyObject_Format(value.get(), format_spec.get()), at);
    ptr head = check(PyUnicode_FromString(prefix), at);
    return check(PyUnicode_Concat(head.get(), text.get()), at);
}

ptr new_list(where at) { return check(PyList_New(0), at); }
void append(handle list, handle value, where at) { check(PyList_Append(list.get(), value.get()), at); }
ptr new_dict(where at) { return check(PyDict_New(), at); }

ptr tuple_of(std::initializer_list<handle> items, where at) {
    ptr t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())), at);
    Py_ssize_t i = 0;
    for (handle h : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(h.get()));
    return t;
}

ptr list_of(std::initializer_list<handle> items, where at) {
    ptr l = check(PyList_New(static_cast<Py_ssize_t>(items.size())), at);
    Py_ssize_t i = 0;
    for (handle h : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(h.get()));
    return l;
}

iterate::iterate(handle iterable, where at) : it_(check(PyObject_GetIter(iterable.get()), at)), at_(at) {}

void iterate::iterator::advance() {
    current_ = ptr::steal(PyIter_Next(it_));
    if (!current_ && PyErr_Occurred()) throw python_error{at_};
}

ptr dict_pop(handle dict, handle key, where at) {
    PyObject* value = PyDict_GetItemWithError(dict.get(), key.get());
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
        fail(at);
    }
    ptr popped = ptr::borrow(value);
    check(PyDict_DelItem(dict.get(), key.get()), at);
    return popped;
}

std::pair<ptr, ptr> unpack_pair(handle value, where at) {
    PyObject* v = value.get();
    if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && PySequence_Fast_GET_SIZE(v) == 2)
        return {ptr::borrow(PySequence_Fast_GET_ITEM(v, 0)), ptr::borrow(PySequence_Fast_GET_ITEM(v, 1))};
    if (Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        fail(at);
    }
    ptr it = check(PyObject_GetIter(v), at);
    ptr items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = ptr::steal(PyIter_Next(it.get()));
        if (!items[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            fail(at);
        }
    }
    ptr extra = ptr::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        fail(at);
    }
    if (PyErr_Occurred()) fail(at);
    return {std::move(items[0]), std::move(items[1])};
}

namespace detail {

// A special method looked up on the type, bound to the instance.
ptr lookup_special(PyObject* o, PyObject* name) {
    ptr found = ptr::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(o)), name));
    if (!found) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return found;
    }
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    if (get == nullptr) return found;
    return ptr::steal(get(found.get(), o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
}

context_exit enter_context(handle manager, where at) {
    PyObject* m = manager.get();
    ptr enter = lookup_special(m, "__enter__"_py.get(at));
    if (!enter) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(m)->tp_name);
        fail(at);
    }
    ptr exit = lookup_special(m, "__exit__"_py.get(at));
    if (!exit) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                         Py_TYPE(m)->tp_name);
        fail(at);
    }
    ptr value = check(PyObject_CallNoArgs(enter.get()), at);
    return context_exit{std::move(exit), std::move(value)};
}

bool exit_context_on_error(const context_exit& ctx, where at) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    ptr t = ptr::steal(type), v = ptr::steal(value), tb = ptr::steal(traceback);
    // While __exit__ runs the exception is the one being handled, so an
    // error raised there is chained to it as in a `with` statement.
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
    PyErr_SetExcInfo(Py_NewRef(t.get()), Py_NewRef(v.get()), Py_XNewRef(tb.get()));
    ptr result = ptr::steal(PyObject_CallFunctionObjArgs(ctx.exit.get(), t.get(), v.get(),
                                                         tb ? tb.get() : Py_None, nullptr));
    PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
    if (!result) fail(at);
    const int suppress = PyObject_IsTrue(result.get());
    if (suppress < 0) fail(at);
    if (suppress) return true;
    PyErr_Restore(t.release(), v.release(), tb.release());
    return false;
}

void exit_context(const context_exit& ctx, where at) {
    check(PyObject_CallFunctionObjArgs(ctx.exit.get(), Py_None, Py_None, Py_None, nullptr), at);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// NumPy's C API and its own functions, for the fast paths.

void numpy_api::load(PyObject* numpy, where at) {
    if (_import_array() < 0) fail(at);
    originals& o = numpy_originals();
    o.numpy = numpy;
    o.random = attr(numpy, "random"_py, at).release();
    o.sort = attr(numpy, "sort"_py, at).release();
    o.argsort = attr(numpy, "argsort"_py, at).release();
    o.sum = attr(numpy, "sum"_py, at).release();
    o.minimum = attr(numpy, "minimum"_py, at).release();
    o.array = attr(numpy, "array"_py, at).release();
    o.randint = attr(o.random, "randint"_py, at).release();
    o.choice = attr(o.random, "choice"_py, at).release();
    o.global_state = attr(attr(o.random, "mtrand"_py, at), "_rand"_py, at).release();
    Py_INCREF(numpy);
}

// ---------------------------------------------------------------------------
// Module initialisation.

namespace {

PyObject* the_module = nullptr;  // the one module object of the process

const function_spec* const module_functions[] = {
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
    return check(PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, nullptr, 0), at);
}

// `from PACKAGE import NAME`, with the interpreter's ImportError when absent.
ptr import_from(const char* package, const char* name, PyObject* globals, where at = where::current()) {
    ptr package_name = check(PyUnicode_FromString(package), at);
    ptr attribute = check(PyUnicode_FromString(name), at);
    ptr fromlist = tuple_of({attribute}, at);
    ptr module = check(PyImport_ImportModuleLevelObject(package_name.get(), globals, nullptr, fromlist.get(), 0), at);
    PyObject* value = PyObject_GetAttr(module.get(), attribute.get());
    if (value != nullptr) return ptr::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail(at);
    PyErr_Clear();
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
    check(PyDict_SetItemString(globals, name, value.get()), at);
}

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
    for (const function_spec* spec : module_functions) {
        ptr function = make_function(*spec, globals);
        bind(globals, spec->name, function);
        spec->module_object = Py_NewRef(function.get());  // held for the process, so identity stays meaningful
    }
    numpy_api::load(numpy.get());
}

bool is_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

PyObject* module_create(PyObject* spec, PyModuleDef*) {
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
    ptr name = ptr::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

int module_exec(PyObject* module) {
    if (the_module != nullptr) return 0;  // loaded before: keep every binding as it is
    PyObject* globals = PyModule_GetDict(module);
    try {
        if (function_type == nullptr) {
            record_builtins();
            function_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&function_type_spec)).release());
        }
        run_loading_steps(globals);
    } catch (const python_error& e) {
        add_traceback_entry(nullptr, e.at, "<module>", globals);
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    the_module = Py_NewRef(module);
    return 0;
}

PyMethodDef no_methods[] = {{}};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "genetic_selection", nullptr, 0, no_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorn

PyMODINIT_FUNC PyInit_genetic_selection() { return PyModuleDef_Init(&vorn::module_def); }
