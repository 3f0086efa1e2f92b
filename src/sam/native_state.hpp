// NativeState: the exact backend's Python class.  It adopts the NumPy arrays
// of a Python-side _StatefulInferenceState and works on them in place.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "module/worker_pool.hpp"
#include "sam/sam_row.hpp"

namespace tarn {

namespace py = pybind11;

// Keeps references to a batch's NumPy arrays together with the C++ data needed to advance them:
// slot lists, a worker pool and a mutex. Construction fixes the state as uniform or ragged, which
// decides the stepping methods it accepts. Stepping calls on one object take turns through
// state_lock_.
class NativeState {
public:
    using TokensArg = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

    explicit NativeState(py::object state);

    // TokensArg lets pybind11 convert other dtypes and layouts on the way in; the two methods
    // below take plain arrays and check them themselves.
    py::array_t<std::int64_t> step(const TokensArg& tokens);
    py::array_t<std::int64_t> step_masked(const py::array& tokens, const py::array& active, const py::array& reset);
    py::array_t<std::int64_t> prefill(const py::array& tokens);

    std::int64_t position() const { return position_; }
    // Returns a new reference to the live array, not a copy, so the caller sees later updates.
    py::array_t<std::int64_t> positions() const { return py::reinterpret_borrow<py::array_t<std::int64_t>>(positions_); }
    std::uint64_t worker_count() const { return tarn::worker_count(pool_); }

    static void bind(py::module_& m);

private:
    // Adopted arrays, in adoption order.
    enum Array : int {
        // The order must match kArrays in full and sam::SharedArray in its first thirteen entries.
        history, head, edge_token, edge_target, edge_next, hash_state, hash_token, hash_edge,
        suffix_link, length, lct_left, lct_right, lct_parent, lct_value, lct_lazy, lct_lazy_valid,
        lct_stack, last, size, edge_count, array_count
    };

    sam::SamRow row(std::int64_t i);
    void require_writable() const;
    void fill_positions(std::int64_t value);

    py::object owner_ref_;
    py::array arrays_[array_count];
    std::int64_t n_ = 0, L_ = 0, position_ = 0, S_ = 0, T_ = 0, H_ = 0;
    bool ragged_ = false;
    py::array positions_;
    std::vector<std::vector<std::int32_t>> used_slots_;
    std::unique_ptr<WorkerPool> pool_;
    std::mutex state_lock_;
};

}  // namespace tarn
