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
#include <utility>
#include <vector>

#include "automaton/adopted_rows.hpp"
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
    automaton::RowLedger ledger;     // what the module knows of the rows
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
    AdoptedArrays(py::handle owner, std::span<const AdoptedArrayField> layout);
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
    // has the data and shape it had at adoption or is no longer C-contiguous
    // (its strides were changed).  In the same pass over the array objects it
    // notes whether every one is still writable, for
    // require_writable_as_checked.
    void check_unchanged() const;

    // Starts loading what check_unchanged reads (the array objects, their
    // extents as recorded, the records themselves), so that an operation
    // that calls this first finds them in the cache by the time it checks.
    void prefetch() const noexcept {
        if (!kOperationChecks) return;
        prefetch_records(recorded1_);
        prefetch_records(recorded2_);
        prefetch_records(recorded3_);
    }

    // The write guard of a row: raises "array is not writeable" when any
    // array has become read-only.  The first row that the calling thread runs
    // after check_unchanged found every array writable is guarded by that
    // pass itself, which every operation that calls this makes under
    // state_lock just before its rows: only that thread's next call skips
    // the reads.
    void require_writable() const {
        if (!kOperationChecks) return;
        if (checked_by_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            checked_by_.store(std::thread::id(), std::memory_order_relaxed);
            return;
        }
        // Every slot of guarded_ holds an array object (the unused ones an
        // object that is always writable), so that the flags are ANDed
        // without a loop, in independent chains.
        int f[4] = {~0, ~0, ~0, ~0};
        [&]<std::size_t... K>(std::index_sequence<K...>) {
            ((f[K % 4] &= guarded_[K]->flags), ...);
        }(std::make_index_sequence<kMaxGuarded>());
        if ((f[0] & f[1] & f[2] & f[3] & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) == 0) throw_not_writeable();
    }
    // The same from what the last check_unchanged saw, without reading the
    // arrays again: for an operation's checks, which begin with it.
    void require_writable_as_checked() const {
        if (!writable_at_check_) throw_not_writeable();
    }
    // The same for the listed arrays only.
    void require_writable(std::span<const int> which) const;

private:
    using Flags = py::detail::PyArray_Proxy;
    // The most array objects a state has, the positions array included.
    static constexpr std::size_t kMaxGuarded = 24;

    // What an array looked like at adoption, with the array object itself
    // (held by arrays_ or extra_): its data address and its extents.  Every
    // adopted array is C-contiguous, and NumPy notes in the array's flags
    // whether it still is whenever its strides change, so the flags stand
    // for the strides.  Kept apart by number of dimensions, so that the
    // check at every operation compares a fixed number of values per array,
    // and in one vector each, so that it reads nothing but them and the
    // array objects.
    template <int Dims>
    struct Recorded {
        const Flags* object;
        const char* data;
        py::ssize_t extents[Dims];
        const void* extents_at;  // where the array kept its extents then
        int index;  // in arrays_ (arrays_.size() for extra_), for the message
    };
    template <int Dims>
    static void prefetch_records(const std::vector<Recorded<Dims>>& recorded) noexcept {
        const char* records = reinterpret_cast<const char*>(recorded.data());
        for (std::size_t b = 0; b < recorded.size() * sizeof(Recorded<Dims>); b += 64) __builtin_prefetch(records + b);
        for (const Recorded<Dims>& r : recorded) {
            __builtin_prefetch(&r.object->data);
            __builtin_prefetch(&r.object->flags);
            __builtin_prefetch(r.extents_at);
        }
    }
    template <int Dims>
    static Recorded<Dims> record(const py::array& a, int index);
    // True when the array still has the data and dimensions it had; ANDs
    // its flags into `flags`, whose C-contiguity the caller tests.
    template <int Dims>
    static bool same(const Recorded<Dims>& r, int& flags) noexcept {
        const Flags* a = r.object;
        flags &= a->flags;
        if (a->nd != Dims) return false;
        auto differs = reinterpret_cast<std::uintptr_t>(a->data) ^ reinterpret_cast<std::uintptr_t>(r.data);
        for (int d = 0; d < Dims; ++d) differs |= static_cast<std::uintptr_t>(a->dimensions[d] ^ r.extents[d]);
        return differs == 0;
    }
    // The same, with the array's own C-contiguity.
    template <int Dims>
    static bool same_and_contiguous(const Recorded<Dims>& r) noexcept {
        int flags = ~0;
        return same(r, flags) && (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
    }
    // check_unchanged over the arrays of one number of dimensions; ANDs
    // their flags into `flags`.
    template <int Dims>
    bool unchanged(const std::vector<Recorded<Dims>>& recorded, int& flags) const noexcept;
    // Lowers `changed` to the index of the first of them that changed.
    template <int Dims>
    void first_changed(const std::vector<Recorded<Dims>>& recorded, int& changed) const noexcept;

    std::span<const AdoptedArrayField> layout_;
    std::vector<py::array> arrays_;
    py::array extra_;
    std::vector<Recorded<1>> recorded1_;
    std::vector<Recorded<2>> recorded2_;
    std::vector<Recorded<3>> recorded3_;
    // The array objects, side by side for the write guard.
    std::array<const Flags*, kMaxGuarded> guarded_{};
    std::vector<ByteRange> storage_;
    std::vector<ByteRange> storage_union_;  // storage_ as disjoint ranges, in address order
    mutable bool writable_at_check_ = true;
    // The thread whose next require_writable the last check_unchanged covers.
    mutable std::atomic<std::thread::id> checked_by_{};
};

}  // namespace tarn
