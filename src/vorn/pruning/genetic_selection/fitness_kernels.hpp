// The kernels of the fitness fast paths: per-thread working memory, the
// sorted-criteria memo with NumPy's own float64 sort, and NumPy's pairwise
// summation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "numpy_api.hpp"

namespace vorn::kernels {

// What working memory a thread keeps between calls: each buffer up to
// `kept_bytes`, the sorted-criteria memo up to `memo_bytes` in all (a search
// of the largest common networks needs well under both). Larger ones are
// handed back at the end of the call that needed them.
inline constexpr std::size_t kept_bytes = std::size_t{1} << 20;
inline constexpr std::size_t memo_bytes = std::size_t{16} << 20;

template <class T>
void shed_if_large(std::vector<T>& buffer) {
    if (buffer.capacity() * sizeof(T) > kept_bytes) std::vector<T>().swap(buffer);
}

// Working memory of the fast paths, reused from call to call on one thread
// so that the hot path asks the allocator for nothing: after PyTorch's churn
// a large malloc makes glibc consolidate its free lists, which can cost more
// than the work itself. A nested call gets another one. Only capacity
// survives a call, never values: each user clears what it uses, and T::shed()
// hands back what is over the kept size.
template <class T>
class reused {
public:
    reused() {
        auto& pool = free_list();
        if (pool.empty()) {
            object_ = std::make_unique<T>();
        } else {
            object_ = std::move(pool.back());
            pool.pop_back();
        }
    }
    ~reused() {
        object_->shed();
        free_list().push_back(std::move(object_));
    }
    reused(const reused&) = delete;
    reused& operator=(const reused&) = delete;
    T& operator*() { return *object_; }
    T* operator->() { return object_.get(); }

private:
    static std::vector<std::unique_ptr<T>>& free_list() {
        thread_local std::vector<std::unique_ptr<T>> pool;
        return pool;
    }
    std::unique_ptr<T> object_;
};

// `o` as a one-dimensional native float64 array (exactly ndarray, so no
// subclass can change what sort or sum do), or null.
inline PyArrayObject* plain_doubles(PyObject* o) {
    if (!PyArray_CheckExact(o)) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(array) ||
        !PyArray_ISALIGNED(array))
        return nullptr;
    return array;
}

// The most values a fast path copies out: far beyond any network's gate, and
// short of the sizes (a zero-stride view can claim any) where asking for the
// copy would be asking for more memory than a machine has.
inline constexpr npy_intp max_copied_values = npy_intp{1} << 31;

// The values of a plain float64 array (see plain_doubles), copied out.
inline bool read_doubles(PyObject* o, std::vector<double>& values) {
    PyArrayObject* array = plain_doubles(o);
    if (array == nullptr || PyArray_DIM(array, 0) > max_copied_values) return false;
    const npy_intp n = PyArray_DIM(array, 0), stride = PyArray_STRIDE(array, 0);
    const char* data = PyArray_BYTES(array);
    values.resize(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i) values[i] = *reinterpret_cast<const double*>(data + i * stride);
    return true;
}

// NaN and -0.0 are where NumPy's sort order is not decided by value alone.
inline bool orderable(const std::vector<double>& values) {
    for (double v : values)
        if (v != v || (v == 0.0 && std::signbit(v))) return false;
    return true;
}

// `values` sorted ascending in place by NumPy's own float64 sort kernel, the
// one np.sort runs.
inline bool sort_in_place(std::vector<double>& values, where at = where::current()) {
    PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
    PyArray_SortFunc* sort = PyDataType_GetArrFuncs(float64)->sort[NPY_QUICKSORT];
    Py_DECREF(float64);
    if (sort == nullptr) return false;
    if (sort(values.data(), static_cast<npy_intp>(values.size()), nullptr) < 0) fail(at);
    return true;
}

// Sorted copies of criteria arrays, each kept with the values it was sorted
// from. A search sorts the same gates' criteria on every evaluation, and
// comparing the values with the kept ones costs a small part of sorting
// them again; equal bytes give the same sort, whichever array holds them.
class sorted_memo {
public:
    // One array's values, read once, and those values as np.sort orders them.
    // The values are the snapshot every choice of a call is made from: another
    // thread may be rewriting the array meanwhile (NumPy lets go of the GIL).
    struct entry {
        std::vector<double> values, sorted;
        bool valid = false;
    };

    // The entry for a one-dimensional float64 array (exactly ndarray),
    // remembered under `slot`; null where NaN or -0.0 would make NumPy's order
    // depend on more than the values, or where the copies do not fit in
    // memory (NumPy then raises its own error). Valid until the next call for
    // the same slot, or shed().
    const entry* sorted(std::size_t slot, PyObject* o, where at = where::current()) {
        try {
            while (entries_.size() <= slot) entries_.emplace_back();
            entry& e = entries_[slot];
            if (e.valid && holds(o, e.values)) return &e;
            e.valid = false;
            if (!read_doubles(o, e.values) || !orderable(e.values)) return nullptr;
            e.sorted = e.values;
            if (!sort_in_place(e.sorted, at)) return nullptr;
            e.valid = true;
            return &e;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        entries_.clear();
        return nullptr;
    }

    // At the end of a call: everything is handed back once the copies are
    // larger than the memo keeps.
    void shed() {
        std::size_t bytes = 0;
        for (const entry& e : entries_) bytes += (e.values.capacity() + e.sorted.capacity()) * sizeof(double);
        if (bytes > memo_bytes) std::deque<entry>().swap(entries_);
    }

    // This thread's memo.
    static sorted_memo& of_thread() {
        thread_local sorted_memo memo;
        return memo;
    }

private:
    // True when `o` is a plain float64 array whose values are, bit for bit, `values`.
    static bool holds(PyObject* o, const std::vector<double>& values) {
        PyArrayObject* array = plain_doubles(o);
        if (array == nullptr || PyArray_DIM(array, 0) != static_cast<npy_intp>(values.size())) return false;
        const npy_intp n = PyArray_DIM(array, 0), stride = PyArray_STRIDE(array, 0);
        const char* data = PyArray_BYTES(array);
        if (stride == sizeof(double)) return std::memcmp(data, values.data(), values.size() * sizeof(double)) == 0;
        for (npy_intp i = 0; i < n; ++i)
            if (std::memcmp(data + i * stride, &values[i], sizeof(double)) != 0) return false;
        return true;
    }

    std::deque<entry> entries_;  // a deque, so that adding a slot moves none of the others
};

// The memo of this thread for one fast path call, shed when the call is done.
class memo_for_call {
public:
    memo_for_call() : memo_(sorted_memo::of_thread()) {}
    ~memo_for_call() { memo_.shed(); }
    memo_for_call(const memo_for_call&) = delete;
    memo_for_call& operator=(const memo_for_call&) = delete;
    sorted_memo* operator->() { return &memo_; }

private:
    sorted_memo& memo_;
};

// The start of `values[k:]` (also the stop of `values[:k]`) for length n, as Python slices.
inline std::size_t slice_bound(std::int64_t k, std::size_t n) {
    const auto size = static_cast<std::int64_t>(n);
    if (k < 0) k = std::max<std::int64_t>(k + size, 0);
    return static_cast<std::size_t>(std::min(k, size));
}

// NumPy's pairwise summation of float64 values (eight accumulators over
// blocks of up to 128, halved recursively above that).
inline double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// numpy.sum of a one-dimensional float64 array: the additive identity plus the pairwise sum.
inline double sum(const double* values, std::size_t n) { return 0.0 + pairwise_sum(values, n); }

}  // namespace vorn::kernels
