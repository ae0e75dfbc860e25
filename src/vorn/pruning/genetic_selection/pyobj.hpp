// Python-object handling shared by every unit of the module: an owning
// reference, interned names, and small helpers that read like the Python
// statements they stand for (out of line in pyobj.cpp). Every helper that can fail throws
// `python_error` carrying the caller's source location, so the function
// wrapper can add a traceback entry at the statement that failed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <source_location>
#include <string_view>
#include <utility>

namespace vorn {

using where = std::source_location;

// A Python exception is pending; `at` is the statement that raised it.
struct python_error {
    where at;
};

[[noreturn]] inline void fail(where at = where::current()) { throw python_error{at}; }

// For the catch (...) of an entry point from the interpreter: the C++
// exception being handled becomes a pending Python one. A python_error's is
// pending already; an allocation that failed (or was too large to ask for)
// is a MemoryError, anything else a RuntimeError.
void raise_as_python_exception() noexcept;

// An owned (strong) reference, released when it goes out of scope.
class ptr {
public:
    ptr() noexcept = default;
    static ptr steal(PyObject* o) noexcept {
        ptr p;
        p.o_ = o;
        return p;
    }
    static ptr borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }
    ptr(const ptr& other) noexcept : o_(other.o_) { Py_XINCREF(o_); }
    ptr(ptr&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    ptr& operator=(ptr other) noexcept {
        std::swap(o_, other.o_);
        return *this;
    }
    ~ptr() { Py_XDECREF(o_); }

    PyObject* get() const noexcept { return o_; }
    PyObject* release() noexcept { return std::exchange(o_, nullptr); }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
};

// A new reference from the C API, or the pending exception thrown at the caller.
inline ptr check(PyObject* o, where at = where::current()) {
    if (o == nullptr) throw python_error{at};
    return ptr::steal(o);
}

inline int check(int status, where at = where::current()) {
    if (status < 0) throw python_error{at};
    return status;
}

// ---------------------------------------------------------------------------
// Interned names: "randint"_py is a str created on first use and kept for the
// life of the process (the module refuses a second interpreter).

template <std::size_t N>
struct fixed_string {
    char text[N];
    constexpr fixed_string(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

struct keyword;

template <fixed_string S>
struct py_name {
    static PyObject* get(where at = where::current()) {
        static PyObject* name = nullptr;
        if (name == nullptr) name = PyUnicode_InternFromString(S.text);
        if (name == nullptr) throw python_error{at};
        return name;
    }
    // `"size"_py = value` is the keyword argument size=value of a call.
    template <class V>
    keyword operator=(V&& value) const;
};

template <fixed_string S>
constexpr py_name<S> operator""_py() {
    return {};
}

// ---------------------------------------------------------------------------
// Borrowed views: what helpers accept as "a Python object".

struct handle {
    PyObject* o;
    handle(PyObject* o) noexcept : o(o) {}
    handle(const ptr& p) noexcept : o(p.get()) {}
    template <fixed_string S>
    handle(py_name<S>) : o(py_name<S>::get()) {}
    PyObject* get() const noexcept { return o; }
};

// Python values made from C++ ones, as a call argument or an operand.
inline ptr to_object(handle h) { return ptr::borrow(h.get()); }
inline ptr to_object(const ptr& p) { return p; }
inline ptr to_object(PyObject* o) { return ptr::borrow(o); }
template <fixed_string S>
inline ptr to_object(py_name<S> n) { return ptr::borrow(n.get()); }
inline ptr to_object(bool b) { return ptr::borrow(b ? Py_True : Py_False); }
inline ptr to_object(int v) { return check(PyLong_FromLong(v)); }
inline ptr to_object(double v) { return check(PyFloat_FromDouble(v)); }
inline ptr to_object(const char* s) { return check(PyUnicode_FromString(s)); }

struct keyword {
    PyObject* name;  // interned, immortal for the process
    ptr value;
};

template <fixed_string S>
template <class V>
keyword py_name<S>::operator=(V&& value) const {
    return keyword{get(), to_object(std::forward<V>(value))};
}

// ---------------------------------------------------------------------------
// Calls: call(f, a, b, "kw"_py = c) is f(a, b, kw=c).

struct callee {
    PyObject* f;
    where at;
    template <class T>
    callee(const T& f, where at = where::current()) : f(handle(f).get()), at(at) {}
};

namespace detail {

template <std::size_t NPOS, std::size_t NKW>
struct call_args {
    PyObject* slots[1 + NPOS + NKW];  // slot 0 is free for PY_VECTORCALL_ARGUMENTS_OFFSET
    ptr owned[NPOS + NKW];
    PyObject* kwnames[NKW > 0 ? NKW : 1];
    std::size_t npos = 0, nkw = 0;

    void add(keyword&& k) {
        kwnames[nkw] = k.name;
        owned[NPOS + nkw] = std::move(k.value);
        slots[1 + NPOS + nkw] = owned[NPOS + nkw].get();
        ++nkw;
    }
    template <class A>
    void add(A&& a) {
        owned[npos] = to_object(std::forward<A>(a));
        slots[1 + npos] = owned[npos].get();
        ++npos;
    }
};

template <class A>
constexpr bool is_keyword = std::is_same_v<std::remove_cvref_t<A>, keyword>;

ptr vectorcall(const callee& c, PyObject* const* args, std::size_t npos, PyObject* const* kwnames,
               std::size_t nkw);

}  // namespace detail

template <class... A>
ptr call(callee c, A&&... args) {
    constexpr std::size_t nkw = (0 + ... + (detail::is_keyword<A> ? 1 : 0));
    constexpr std::size_t npos = sizeof...(A) - nkw;
    detail::call_args<npos, nkw> a;
    (a.add(std::forward<A>(args)), ...);
    return detail::vectorcall(c, a.slots + 1, npos, a.kwnames, nkw);
}

// f(*args, **kwargs) with a tuple of positionals and a dict of keywords (or null).
ptr call_with(callee c, handle args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// Attribute access, items, numbers and comparisons, as in Python.

inline ptr attr(handle o, handle name, where at = where::current()) {
    return check(PyObject_GetAttr(o.get(), name.get()), at);
}
inline ptr item(handle o, handle key, where at = where::current()) {
    return check(PyObject_GetItem(o.get(), key.get()), at);
}
inline ptr item(handle o, Py_ssize_t index, where at = where::current()) {
    ptr key = check(PyLong_FromSsize_t(index), at);
    return check(PyObject_GetItem(o.get(), key.get()), at);
}
inline void set_item(handle o, handle key, handle value, where at = where::current()) {
    check(PyObject_SetItem(o.get(), key.get(), value.get()), at);
}
inline Py_ssize_t len(handle o, where at = where::current()) {
    Py_ssize_t n = PyObject_Size(o.get());
    if (n < 0) throw python_error{at};
    return n;
}
inline bool truth(handle o, where at = where::current()) { return check(PyObject_IsTrue(o.get()), at) != 0; }
inline bool compare(handle a, handle b, int op, where at = where::current()) {
    return check(PyObject_RichCompareBool(a.get(), b.get(), op), at) != 0;
}
inline ptr richcompare(handle a, handle b, int op, where at = where::current()) {
    return check(PyObject_RichCompare(a.get(), b.get(), op), at);
}

inline ptr add(handle a, handle b, where at = where::current()) { return check(PyNumber_Add(a.get(), b.get()), at); }
inline ptr sub(handle a, handle b, where at = where::current()) { return check(PyNumber_Subtract(a.get(), b.get()), at); }
inline ptr mul(handle a, handle b, where at = where::current()) { return check(PyNumber_Multiply(a.get(), b.get()), at); }
inline ptr truediv(handle a, handle b, where at = where::current()) {
    return check(PyNumber_TrueDivide(a.get(), b.get()), at);
}
inline ptr power(handle a, handle b, where at = where::current()) {
    return check(PyNumber_Power(a.get(), b.get(), Py_None), at);
}
inline ptr inplace_add(handle a, handle b, where at = where::current()) {
    return check(PyNumber_InPlaceAdd(a.get(), b.get()), at);
}
inline ptr inplace_sub(handle a, handle b, where at = where::current()) {
    return check(PyNumber_InPlaceSubtract(a.get(), b.get()), at);
}

// int(x) and float(x) as the built-ins compute them.
inline ptr to_int(handle o, where at = where::current()) { return check(PyNumber_Long(o.get()), at); }
inline ptr to_float(handle o, where at = where::current()) { return check(PyNumber_Float(o.get()), at); }
inline ptr integer(Py_ssize_t v, where at = where::current()) { return check(PyLong_FromSsize_t(v), at); }

// A slice object start:stop (None where absent).
inline ptr slice(handle start, handle stop, where at = where::current()) {
    return check(PySlice_New(start.get(), stop.get(), nullptr), at);
}

// f"{prefix}{value:format_spec}"
ptr formatted(const char* prefix, handle value, const char* format_spec = "", where at = where::current());

ptr new_list(where at = where::current());
void append(handle list, handle value, where at = where::current());
ptr new_dict(where at = where::current());
ptr tuple_of(std::initializer_list<handle> items, where at = where::current());
ptr list_of(std::initializer_list<handle> items, where at = where::current());

// ---------------------------------------------------------------------------
// Iteration: `for (ptr x : iterate(obj))` is `for x in obj`.

class iterate {
public:
    explicit iterate(handle iterable, where at = where::current());

    class iterator {
    public:
        iterator(PyObject* it, where at) : it_(it), at_(at) { advance(); }
        iterator() = default;
        ptr operator*() const { return current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator!=(const iterator& other) const { return current_.get() != other.current_.get(); }

    private:
        void advance();
        PyObject* it_ = nullptr;
        where at_{};
        ptr current_;
    };

    iterator begin() const { return iterator(it_.get(), at_); }
    iterator end() const { return iterator(); }

private:
    ptr it_;
    where at_;
};

// `d.pop(key)` on a dict, KeyError when absent.
ptr dict_pop(handle dict, handle key, where at = where::current());

// `a, b = value`: exactly two items, with the interpreter's unpacking errors.
std::pair<ptr, ptr> unpack_pair(handle value, where at = where::current());

// ---------------------------------------------------------------------------
// Exceptions on their way out, as `except`, `finally` and `with` see them.

// The pending exception, set aside while the guard lives and raised again
// when it goes. If another exception is pending by then, that one goes on
// instead, as an exception raised in an `except` or `finally` clause
// replaces the one being handled (and carries it as its __context__).
class pending_exception {
public:
    pending_exception() noexcept;
    ~pending_exception();
    pending_exception(const pending_exception&) = delete;
    pending_exception& operator=(const pending_exception&) = delete;

    PyObject* get() const noexcept { return exception_.get(); }
    // Dropped for good, as by a `with` block whose __exit__ suppresses it.
    void discard() noexcept { exception_ = ptr(); }

private:
    ptr exception_;
};

namespace detail {
// Makes `exception` the one being handled (sys.exception()) while it lives.
class handling {
public:
    explicit handling(PyObject* exception) noexcept;
    ~handling();
    handling(const handling&) = delete;
    handling& operator=(const handling&) = delete;

private:
#if PY_VERSION_HEX >= 0x030B0000
    ptr saved_;
#else
    PyObject *saved_type_, *saved_value_, *saved_traceback_;
#endif
};
}  // namespace detail

// The clause of an `except`: `handler(error)` runs with the pending exception
// set aside as the one being handled; it goes on afterwards unless the handler
// discards it or raises another.
template <class Handler>
void while_handling(Handler&& handler) {
    pending_exception error;
    detail::handling scope(error.get());
    handler(error);
}

// `try: body() finally: cleanup()`.
template <class Body, class Cleanup>
void finally(Body&& body, Cleanup&& cleanup) {
    try {
        body();
    } catch (const python_error&) {
        while_handling([&](pending_exception&) { cleanup(); });
        throw;
    }
    cleanup();
}

// `with manager as value: body(value)`, entering, leaving and suppressing as
// the `with` statement does.
template <class Body>
void with_block(handle manager, Body&& body, where at = where::current());

namespace detail {
struct context_exit {
    ptr exit;
    ptr value;
};
context_exit enter_context(handle manager, where at);
// Calls __exit__ with `exception`; true if __exit__ suppressed it.
bool exit_suppresses(const context_exit& ctx, PyObject* exception, where at);
void exit_context(const context_exit& ctx, where at);
}  // namespace detail

template <class Body>
void with_block(handle manager, Body&& body, where at) {
    detail::context_exit ctx = detail::enter_context(manager, at);
    try {
        body(ctx.value);
    } catch (const python_error& e) {
        while_handling([&](pending_exception& error) {
            if (detail::exit_suppresses(ctx, error.get(), at)) error.discard();
        });
        if (PyErr_Occurred()) throw e;
        return;
    }
    detail::exit_context(ctx, at);
}

}  // namespace vorn
