// NativeCandidateState: the candidate backend's Python class.  It adopts the
// NumPy arrays of a Python-side CandidateState and works on them in place;
// every step answers, per row, with up to suffix_k * occurrences_r earlier end
// positions of the longest suffixes of the row's history.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "binding/adopted_automaton.hpp"
#include "binding/batch_frame.hpp"
#include "candidate/candidate_row.hpp"

namespace tarn {

namespace py = pybind11;

class NativeCandidateState : public AdoptedBackend {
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

    static void bind(py::module_& m);

private:
    // The candidate backend's own arrays.
    static constexpr int occurrences = layout_index(kCandidateStateLayout, "occurrences");
    static constexpr int occurrence_size = layout_index(kCandidateStateLayout, "occurrence_size");
    static constexpr int frequency = layout_index(kCandidateStateLayout, "frequency");
    static constexpr int lazy_prefix = layout_index(kCandidateStateLayout, "lazy_prefix");
    static constexpr int lazy_size = layout_index(kCandidateStateLayout, "lazy_size");
    static constexpr int lazy_delta = layout_index(kCandidateStateLayout, "lazy_delta");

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
    // The five result arrays of an operation that allocates them.
    struct Results {
        py::array source, length, state, frequency, count;
        py::tuple tuple() const { return py::make_tuple(source, length, state, frequency, count); }
    };

    void adopt(py::object& state);
    candidate::CandidateRow row(std::int64_t i);
    void validate_positions() const;
    // One step of row r at `start`, returning its candidate count; `held`
    // becomes what the row then holds: start + 1, or 0 when a failed append
    // emptied the row.
    static std::int32_t advance_held(candidate::CandidateRow& r, std::int64_t token, std::int64_t start,
                                     candidate::CandidateSlots slots, std::int64_t& held);
    // After a row error: the positions array says what each row now holds
    // (`held`), unless Python has made it read-only.
    void keep_held(const std::vector<std::int64_t>& held) const;
    void step_rows(const py::array& tokens, const Outputs& out, std::initializer_list<const py::array*> given);
    void check_arguments_apart(std::initializer_list<const py::array*> given) const;
    // Allocates results for one answer per row, or for `answers` per row.
    Results allocate(std::optional<std::int64_t> answers) const;
    Outputs outputs(const py::array& source, const py::array& length, const py::array& state,
                    const py::array& frequency, const py::array& count, std::int64_t answers) const;
    void clear_outputs(const Outputs& out, std::int64_t answers) const;
    // The checks every prefill makes under state_lock, before any row changes.
    void check_prefill(const std::int64_t* tokens, std::int64_t N);
    void finish_prefill(const std::exception_ptr& error, std::int64_t N);
    void reset_rows(const std::uint8_t* selected);

    std::int64_t suffix_k_ = 0, occurrences_r_ = 0;
    // Tokens each row holds after a uniform step, kept for the error path.
    std::vector<std::int64_t> held_;
};

}  // namespace tarn
