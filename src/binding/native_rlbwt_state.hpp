// NativeRLBWTState and its two variants: the run-length BWT backend's Python
// classes.  The state owns its storage: per row a paged history, the row's
// tree of prefixes and its symbol dictionary (or compact counters), plus the
// fingerprint lanes of the Monte-Carlo variant.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

#include "binding/batch_frame.hpp"
#include "rlbwt/rlbwt_state.hpp"

namespace tarn {

namespace py = pybind11;

class NativeRLBWTState {
public:
    NativeRLBWTState(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes, std::uint64_t seed,
                     std::uint32_t vocabulary_size);

    py::array_t<std::int64_t> step(const py::array& tokens);
    py::array_t<std::int64_t> prefill(const py::array& tokens);
    py::array_t<std::int64_t> prefill_append(const py::array& tokens);
    void reset();
    py::tuple row_snapshot(std::int64_t batch_index);

    std::int64_t position();
    std::int64_t batch_size() const { return batch_size_; }
    std::int64_t max_length() const { return state_.max_length(); }
    py::array_t<std::int64_t> sources();
    py::array_t<std::int64_t> lrs_lengths();
    py::array_t<std::int64_t> run_counts();
    std::int64_t storage_bytes();
    py::dict storage_breakdown();

    std::uint32_t lanes() const { return state_.config().lanes; }
    std::uint64_t seed() const { return seed_; }

    static void bind(py::module_& m);

private:
    enum class Append { step, prefill, prefill_append };
    py::array_t<std::int64_t> append(const py::array& tokens, Append kind);
    template <class Value>
    py::array_t<std::int64_t> per_row(Value value);
    // The engine's account plus this object and the pool.
    rlbwt::StorageAccount account() const;

    rlbwt::RlbwtState state_;
    std::uint64_t seed_ = 0;
    std::int64_t batch_size_ = 0;
    std::int64_t position_ = 0;
    BatchFrame frame_{LockOrder::state_lock_inside};
};

class NativeRLBWTStateMC : public NativeRLBWTState {
public:
    NativeRLBWTStateMC(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes, std::uint64_t seed);
};

class NativeRLBWTCompactState : public NativeRLBWTState {
public:
    NativeRLBWTCompactState(std::int64_t batch_size, std::int64_t max_length, std::uint32_t vocabulary_size);
    std::uint32_t vocabulary_size() const { return vocabulary_size_; }

private:
    std::uint32_t vocabulary_size_;
};

}  // namespace tarn
