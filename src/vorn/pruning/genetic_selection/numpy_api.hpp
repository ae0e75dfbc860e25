// NumPy's C API for the native fast paths, and the array checks they share.
// A fast path stands in for a few NumPy calls only while the module namespace
// still binds NumPy's own functions (namespace.hpp) and only on plain arrays
// it can prove give bit-identical results; everything else takes the general
// path of Python calls. The kernels live beside the units that use them.
#pragma once

#include "pyobj.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vorn_genetic_selection_ARRAY_API
#ifndef VORN_IMPORT_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn::numpy_api {

// Loads NumPy's C API; once, at module load.
void load(where at = where::current());

// An ndarray whose item access is NumPy's own (ndarray or a subclass that
// leaves __getitem__/__setitem__ alone, as DEAP's individuals do).
inline bool plain_indexing(PyObject* o) {
    if (!PyArray_Check(o)) return false;
    const PyMappingMethods* mine = Py_TYPE(o)->tp_as_mapping;
    const PyMappingMethods* numpys = PyArray_Type.tp_as_mapping;
    return mine && mine->mp_subscript == numpys->mp_subscript && mine->mp_ass_subscript == numpys->mp_ass_subscript;
}

template <class T>
inline void read_as_int64(const char* data, npy_intp stride, npy_intp n, std::vector<std::int64_t>& out) {
    out.resize(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(*reinterpret_cast<const T*>(data + i * stride));
}

// The first `limit` entries (at most) of row 0 of a two-dimensional
// signed-integer ndarray, as int64: as many as a zip() with `limit` items reads.
inline bool read_row0(PyObject* individual, std::size_t limit, std::vector<std::int64_t>& row) {
    if (!plain_indexing(individual)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(individual);
    if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 0) < 1 || !PyArray_ISNOTSWAPPED(array) ||
        !PyArray_ISALIGNED(array))
        return false;
    const char* data = PyArray_BYTES(array);
    const npy_intp stride = PyArray_STRIDE(array, 1);
    const npy_intp n = std::min<npy_intp>(PyArray_DIM(array, 1), static_cast<npy_intp>(limit));
    switch (PyArray_TYPE(array)) {
        case NPY_BYTE: read_as_int64<npy_byte>(data, stride, n, row); return true;
        case NPY_SHORT: read_as_int64<npy_short>(data, stride, n, row); return true;
        case NPY_INT: read_as_int64<npy_int>(data, stride, n, row); return true;
        case NPY_LONG: read_as_int64<npy_long>(data, stride, n, row); return true;
        case NPY_LONGLONG: read_as_int64<npy_longlong>(data, stride, n, row); return true;
        default: return false;
    }
}

inline ptr float64_scalar(double value, where at = where::current()) {
    PyObject* scalar = PyArrayScalar_New(Double);
    if (scalar == nullptr) fail(at);
    PyArrayScalar_ASSIGN(scalar, Double, value);
    return ptr::steal(scalar);
}

}  // namespace vorn::numpy_api
