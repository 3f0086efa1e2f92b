// NativeCandidateState: the candidate backend's Python class.  It adopts the
// NumPy arrays of a Python-side CandidateState and works on them in place;
// every step answers, per row, with up to suffix_k * occurrences_r earlier end
// positions of the longest suffixes of the row's history.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "candidate/candidate_row.hpp"
#include "module/worker_pool.hpp"

namespace tarn {

namespace py = pybind11;

class NativeCandidateState {
public:
    explicit NativeCandidateState(py::object state);

    py::tuple step(const py::array& tokens);
    void step_into(const py::array& tokens, const py::array& source, const py::array& length, const py::array& state,
                   const py::array& frequency, const py::array& count);
    void reset();
    py::tuple step_masked(const py::array& tokens, const py::array& active, const py::array& reset);
    void reset_masked(const py::array& reset);
    py::tuple prefill(const py::array& tokens);
    void prefill_into(const py::array& tokens, const py::array& source, const py::array& length,
                      const py::array& state, const py::array& frequency, const py::array& count);
    py::tuple prefill_selected(const py::array& tokens, const py::array& query_positions);

    std::int64_t position() const { return position_; }
    py::array_t<std::int64_t> positions() const { return py::reinterpret_borrow<py::array_t<std::int64_t>>(positions_); }
    std::uint64_t worker_count() const { return tarn::worker_count(pool_); }

    static void bind(py::module_& m);

private:
    // Adopted arrays, in adoption order.
    enum Array : int {
        history, head, edge_token, edge_target, edge_next, hash_state, hash_token, hash_edge, suffix_link, length,
        lct_left, lct_right, lct_parent, occurrences, occurrence_size, frequency, lazy_prefix, lazy_size,
        lazy_delta, lct_stack, last, size, edge_count, array_count
    };

    // The four candidate outputs and the counts of one operation.
    struct Outputs {
        std::int64_t* source;
        std::int64_t* length;
        std::int64_t* state;
        std::int64_t* frequency;
        std::int32_t* count;
        std::int64_t answers;  // answers per row
        candidate::CandidateSlots slots(std::int64_t row, std::int64_t answer, std::int64_t width) const {
            const std::int64_t at = (row * answers + answer) * width;
            return {source + at, length + at, state + at, frequency + at};
        }
    };

    void check_layout();
    candidate::CandidateRow row(std::int64_t i);
    enum class RowWork { append, reset };
    void require_writable(RowWork work = RowWork::append) const;
    void validate_positions() const;
    // The bytes an array spans; an empty range overlaps nothing.
    struct ByteRange {
        const char* begin = nullptr;
        const char* end = nullptr;
        bool overlaps(const ByteRange& o) const noexcept {
            return begin != end && o.begin != o.end && begin < o.end && o.begin < end;
        }
    };
    static ByteRange byte_range(const py::array& a);
    void check_no_overlap(std::initializer_list<py::array> arrays) const;
    void fill_positions(std::int64_t value);
    Outputs outputs(const py::array& source, const py::array& length, const py::array& state,
                    const py::array& frequency, const py::array& count, std::int64_t answers) const;
    void clear_outputs(const Outputs& out, std::int64_t rows_times_answers) const;
    void empty_all_rows();
    void reset_rows(const std::uint8_t* selected);

    py::object owner_ref_;
    py::array arrays_[array_count];
    std::int64_t n_ = 0, L_ = 0, K_ = 0, R_ = 0, position_ = 0, S_ = 0, T_ = 0, H_ = 0;
    bool ragged_ = false;
    py::array positions_;
    std::vector<std::vector<std::int32_t>> used_slots_;
    // Tokens each row holds after a uniform step, kept for the error path.
    std::vector<std::int64_t> held_;
    std::vector<ByteRange> storage_;  // adopted arrays and the positions array
    std::unique_ptr<WorkerPool> pool_;
    std::mutex state_lock_;
};

}  // namespace tarn
