// The kernel of the configurations' fast paths: a lease on the bit
// generator behind numpy.random's legacy global generator.
#pragma once

#include <cstdint>

#include "namespace.hpp"
#include "numpy_api.hpp"
#include <numpy/random/bitgen.h>

namespace vorn::kernels {

// The bit generator behind numpy.random's global RandomState, held under its
// lock for the lifetime of this object, as NumPy holds it around its draws.
// Taking the lock can run Python code (other threads while it waits, a
// finalizer), which may put another generator in its place: NumPy then draws
// from the new one, and so does this lease. The generator it draws from is
// held for the lease, so the state it points into outlives any replacement.
class locked_bitgen {
public:
    explicit locked_bitgen(where at = where::current()) {
        for (;;) {
            generator_ = attr(numpy_own().global_state, "_bit_generator"_py, at);
            lock_.take(attr(generator_, "lock"_py, at), at);
            if (attr(numpy_own().global_state, "_bit_generator"_py, at).get() == generator_.get()) break;
            lock_.give_back();
        }
        ptr capsule = attr(generator_, "capsule"_py, at);
        bitgen_ = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule.get(), "BitGenerator"));
        if (bitgen_ == nullptr) fail(at);
    }
    locked_bitgen(const locked_bitgen&) = delete;
    locked_bitgen& operator=(const locked_bitgen&) = delete;

    // A draw of the legacy randint(low, high) for high - low - 1 below 2**32 - 1:
    // masked rejection sampling on 32-bit draws; a one-value range draws nothing.
    std::int64_t randint(std::int64_t low, std::int64_t high) {
        const std::uint64_t range = static_cast<std::uint64_t>(high - 1 - low);
        if (range == 0) return low;
        std::uint64_t mask = range;
        for (int shift = 1; shift <= 32; shift *= 2) mask |= mask >> shift;
        std::uint64_t value;
        do {
            value = bitgen_->next_uint32(bitgen_->state) & mask;
        } while (value > range);
        return low + static_cast<std::int64_t>(value);
    }
    // A draw of the legacy random_sample().
    double random_sample() { return bitgen_->next_double(bitgen_->state); }

private:
    // A lock while it is held; released when let go of, also when the lease
    // fails half-made.
    class held_lock {
    public:
        held_lock() = default;
        ~held_lock() { give_back(); }
        held_lock(const held_lock&) = delete;
        held_lock& operator=(const held_lock&) = delete;

        void take(ptr lock, where at) {
            check(PyObject_CallMethodNoArgs(lock.get(), "acquire"_py.get(at)), at);
            lock_ = std::move(lock);
        }
        void give_back() noexcept {
            if (!lock_) return;
            pending_exception error;  // a failing draw's error goes on after the release
            ptr released = ptr::steal(PyObject_CallMethod(lock_.get(), "release", nullptr));
            if (!released) PyErr_WriteUnraisable(lock_.get());
            lock_ = ptr();
        }

    private:
        ptr lock_;
    };

    ptr generator_;
    held_lock lock_;
    bitgen_t* bitgen_ = nullptr;
};

}  // namespace vorn::kernels
