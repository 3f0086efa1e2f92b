// The arrays a native object adopts from a Python-side state, driven by the
// state's layout (adopted_layouts.hpp): each array's name, dtype and extents.  The
// layout drives adoption (in layout order), the shape check, the storage
// ranges that array arguments must stay out of, the write guard, and the
// check that nothing was reallocated or reshaped behind the module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "binding/adopted_layouts.hpp"
#include "binding/array_checks.hpp"

namespace tarn {

// The value of every symbolic extent, read from the state.
using Extents = std::array<std::int64_t, static_cast<std::size_t>(Dim::count)>;

// What every native object working on the same arrays must agree on, kept
// once per set of arrays: a second object adopting the same state shares it
// with the first, so that neither keeps a stale private copy of what the
// arrays hold.
struct SharedAdoption {
    std::mutex state_lock;           // serialises every operation on the arrays
    std::int64_t position = 0;       // the uniform position
    py::array private_positions;     // a uniform state's positions array
    std::vector<std::vector<std::int32_t>> used_slots;  // per row, the hash slots in use
    std::vector<ByteRange> key;      // the adopted storage, in layout order
    std::vector<py::array> arrays;   // the arrays `key` was taken from

    // True when an array was reallocated since (resized behind the module):
    // the objects sharing this refuse every operation, and `key` names
    // memory that may since hold other arrays.
    bool stale() const {
        for (std::size_t k = 0; k < key.size(); ++k) {
            const ByteRange now = ByteRange::of(arrays[k]);
            if (now.begin != key[k].begin || now.end != key[k].end) return true;
        }
        return false;
    }
};

class AdoptedArrays {
public:
    // Adopts every array of `layout` from `owner`, in layout order: each must
    // be an array of its dtype ("<name> has an unexpected dtype"), writable
    // ("<name> is readonly") and aligned.
    AdoptedArrays(py::handle owner, std::span<const AdoptedArraySpec> layout);
    AdoptedArrays(const AdoptedArrays&) = delete;
    AdoptedArrays& operator=(const AdoptedArrays&) = delete;

    // True when every array has exactly its layout's extents.
    bool shapes_match(const Extents& extents) const;

    // Records what every array looks like now, with `positions` as part of
    // the storage, and returns what this object shares with every other live
    // object that adopted exactly the same arrays (`adopted_positions` says
    // whether the positions array came from the state).  `fresh` is set when
    // no such object exists; arrays that only partly overlap another
    // object's raise "state arrays are already adopted by another native
    // object".
    std::shared_ptr<SharedAdoption> claim(const py::array& positions, bool adopted_positions, bool& fresh);

    const py::array& operator[](int k) const { return arrays_[static_cast<std::size_t>(k)]; }
    template <class T>
    T* data(int k) const { return base<T>(arrays_[static_cast<std::size_t>(k)]); }

    // True when `range` overlaps any adopted array or the extra array.
    bool overlaps_storage(const ByteRange& range) const;

    // Raises "<name> was changed after it was adopted" when an array no longer
    // has the data, shape and strides it had at adoption.  In the same pass
    // over the array objects it notes whether every one is still writable,
    // for require_writable_as_checked.
    void check_unchanged() const;

    // The write guard of a row: raises "array is not writeable" when any
    // array has become read-only.  The first row that the calling thread runs
    // after check_unchanged found every array writable is guarded by that
    // pass itself, which every operation that calls this makes under
    // state_lock just before its rows: only that thread's next call skips
    // the reads.
    void require_writable() const {
        if constexpr (!kOperationChecks) return;
        if (checked_by_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            checked_by_.store(std::thread::id(), std::memory_order_relaxed);
            return;
        }
        // Four independent ANDs, so that the flag loads of several arrays
        // are in flight at once.
        int f0 = ~0, f1 = ~0, f2 = ~0, f3 = ~0;
        const std::size_t n = objects_.size();
        PyObject* const* o = objects_.data();
        std::size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            f0 &= py::detail::array_proxy(o[k])->flags;
            f1 &= py::detail::array_proxy(o[k + 1])->flags;
            f2 &= py::detail::array_proxy(o[k + 2])->flags;
            f3 &= py::detail::array_proxy(o[k + 3])->flags;
        }
        for (; k < n; ++k) f0 &= py::detail::array_proxy(o[k])->flags;
        if ((f0 & f1 & f2 & f3 & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) == 0) throw_not_writeable();
    }
    // The same from what the last check_unchanged saw, without reading the
    // arrays again: for an operation's checks, which begin with it.
    void require_writable_as_checked() const {
        if (!writable_at_check_) throw_not_writeable();
    }
    // The same for the listed arrays only.
    void require_writable(std::span<const int> which) const;

private:
    // What an array looked like at adoption, with the array object itself
    // (held by arrays_ or extra_), kept in one vector so that the check at
    // every operation reads nothing but it and the array objects.
    static constexpr int kMaxDims = 3;
    struct Recorded {
        PyObject* object = nullptr;
        const char* data = nullptr;
        py::ssize_t ndim = 0;
        py::ssize_t shape[kMaxDims] = {}, strides[kMaxDims] = {};
    };
    static Recorded record(const py::array& a);
    static bool same(const Recorded& r) noexcept;
    static bool writable(PyObject* array) noexcept {
        return (py::detail::array_proxy(array)->flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) != 0;
    }

    std::span<const AdoptedArraySpec> layout_;
    std::vector<py::array> arrays_;
    py::array extra_;
    std::vector<Recorded> recorded_;  // arrays_, then extra_
    std::vector<PyObject*> objects_;  // the array objects of recorded_, side by side for the write guard
    std::vector<ByteRange> storage_;
    std::vector<ByteRange> storage_union_;  // storage_ as disjoint ranges, in address order
    mutable bool writable_at_check_ = true;
    // The thread whose next require_writable the last check_unchanged covers.
    mutable std::atomic<std::thread::id> checked_by_{};
};

}  // namespace tarn
