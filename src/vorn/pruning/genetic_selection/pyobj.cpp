// The out-of-line helpers of pyobj.hpp.
#include "pyobj.hpp"

#include <exception>
#include <new>
#include <stdexcept>

namespace vorn {

// Rethrows the exception being handled to sort it by type, so it must run inside a catch block;
// with none active, `throw;` ends the process. The allocation errors derive from std::exception
// and so have to be caught before it.
void raise_as_python_exception() noexcept {
    try {
        throw;
    } catch (const python_error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Takes the pending exception out of the interpreter's error indicator as a single instance,
// traceback attached; with nothing pending, exception_ stays null.
pending_exception::pending_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exception_ = ptr::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    // A fetched value may be null or not yet an instance of its type. Normalizing makes it one,
    // which the destructor relies on when it reads the type back from the value.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_DECREF(type);
    Py_XDECREF(traceback);
    exception_ = ptr::steal(value);
#endif
}

pending_exception::~pending_exception() {
    // When another exception is pending, the held one is not restored; its reference is released
    // with the member.
    if (!exception_ || PyErr_Occurred()) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception_.release());
#else
    PyObject* value = exception_.release();
    // PyErr_Restore takes over all three references: a new one to the type, the released value,
    // and the new one PyException_GetTraceback returns.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

namespace detail {

#if PY_VERSION_HEX >= 0x030B0000
handling::handling(PyObject* exception) noexcept : saved_(ptr::steal(PyErr_GetHandledException())) {
    // Takes no ownership of `exception`, unlike PyErr_SetExcInfo in the older branch, which
    // consumes its arguments and so needs new references.
    PyErr_SetHandledException(exception);
}
handling::~handling() { PyErr_SetHandledException(saved_.get()); }
#else
handling::handling(PyObject* exception) noexcept {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
    if (exception == nullptr)
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    else
        PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), Py_NewRef(exception),
                         PyException_GetTraceback(exception));
}
handling::~handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_); }
#endif

// `args` holds the positionals, then the keyword values in the order of `kwnames`; `npos` counts
// the positionals alone. The offset flag lets the callee overwrite args[-1] for a while, so a
// writable slot must precede `args`, as slot 0 of call_args does.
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

// With prefix "quality: " and spec " .2f", the float 0.5 formats as " 0.50" and the result is
// "quality:  0.50", with two spaces.
ptr formatted(const char* prefix, handle value, const char* format_spec, where at) {
    ptr spec_text = check(PyUnicode_FromString(format_spec), at);
    ptr text = check(PyObject_Format(value.get(), spec_text.get()), at);
    ptr head = check(PyUnicode_FromString(prefix), at);
    return check(PyUnicode_Concat(head.get(), text.get()), at);
}

ptr new_list(where at) { return check(PyList_New(0), at); }
void append(handle list, handle value, where at) { check(PyList_Append(list.get(), value.get()), at); }
ptr new_dict(where at) { return check(PyDict_New(), at); }

ptr tuple_of(std::initializer_list<handle> items, where at) {
    ptr t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())), at);
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, hence the new one for each item; the handles must
    // not be null.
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
    // PyIter_Next returns null both at the end and on an error, so the error indicator decides. At
    // a plain end current_ stays null, which compares equal to end().
    current_ = ptr::steal(PyIter_Next(it_));
    if (!current_ && PyErr_Occurred()) throw python_error{at_};
}

ptr dict_pop(handle dict, handle key, where at) {
    PyObject* value = PyDict_GetItemWithError(dict.get(), key.get());
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
        fail(at);
    }
    // Owned before the deletion, since the dict may hold the last reference to the value.
    ptr popped = ptr::borrow(value);
    check(PyDict_DelItem(dict.get(), key.get()), at);
    return popped;
}

std::pair<ptr, ptr> unpack_pair(handle value, where at) {
    PyObject* v = value.get();
    // Other lengths fall through to the iterator path, which words the errors: one item gives
    // "expected 2, got 1".
    if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && PySequence_Fast_GET_SIZE(v) == 2)
        return {ptr::borrow(PySequence_Fast_GET_ITEM(v, 0)), ptr::borrow(PySequence_Fast_GET_ITEM(v, 1))};
    // Tested ahead of PyObject_GetIter, whose own TypeError has a different text. Types that only
    // support the sequence protocol still pass.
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
    // A third item is fetched only to reject it; null may also mean the iterator failed, which is
    // checked below.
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
        // A null result without a pending error means the method is absent; any other error stays
        // pending, and enter_context passes it on.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return found;
    }
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    if (get == nullptr) return found;
    // Binding turns a plain function into a bound method, so callers don't pass the manager
    // themselves.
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
    // Fetched before __enter__ is called, so a manager lacking __exit__ is refused without having
    // been entered.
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

// Expects the exception set aside, not pending, as while_handling leaves it. If __exit__ itself
// raises, the python_error thrown here leaves that new exception to replace the old one.
bool exit_suppresses(const context_exit& ctx, PyObject* exception, where at) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    ptr traceback = ptr::steal(PyException_GetTraceback(exception));
    ptr result = check(PyObject_CallFunctionObjArgs(ctx.exit.get(), type, exception,
                                                    traceback ? traceback.get() : Py_None, nullptr),
                       at);
    return truth(result, at);
}

void exit_context(const context_exit& ctx, where at) {
    // After a normal exit the return value is dropped; only a raised exception matters.
    check(PyObject_CallFunctionObjArgs(ctx.exit.get(), Py_None, Py_None, Py_None, nullptr), at);
}

}  // namespace detail

}  // namespace vorn
