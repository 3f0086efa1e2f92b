// NativeDrafter: the drafter's rows (src/draft) for Python.  Every operation
// is one call for the whole batch through the batch frame: its arguments are
// checked and converted with the interpreter lock held, then every check that
// can fail (room in every row, reservations) runs before any row changes, and
// the rows run with the lock released, on the pool for large batches.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "binding/batch_frame.hpp"
#include "binding/instance_guard.hpp"
#include "draft/draft_rows.hpp"

namespace tarn {

class NativeDrafter {
public:
    NativeDrafter(std::int64_t batch_size, const std::string& backend, std::int64_t max_length,
                  std::int64_t occurrences_r, const draft::PolicyParameters& policy);

    static void bind(py::module_& m);

    void start(std::int64_t row, const py::handle& prompt);
    void accept(const py::handle& tokens, const py::handle& counts);
    void accept_rows(const py::handle& rows);
    py::tuple draft(std::int64_t k);
    py::tuple draft_odds(std::int64_t k, double min_odds);
    py::tuple draft_tree(std::int64_t k, std::int64_t nodes);
    py::tuple draft_tree_odds(std::int64_t k, std::int64_t nodes, double min_odds);
    void free(std::int64_t row);
    py::array history(std::int64_t row);
    py::array lengths();
    py::array busy();
    py::array match_lengths();
    py::array match_frequencies();
    py::array sticky_sources();
    std::uint64_t bytes_held();
    std::int64_t batch_size() const noexcept { return rows_.batch_size(); }
    std::string backend() const;
    std::int64_t max_length() const noexcept { return rows_.max_length(); }

private:
    // The rows' appends behind accept and accept_rows: row i appends
    // counts[i] tokens from tokens_of(i).
    template <class TokensOf>
    void append(TokensOf&& tokens_of, const std::int64_t* counts, std::int64_t width);

    // Drafts of k tokens into [batch, k] outputs (odds may be null).
    void draft_rows(std::int64_t k, std::int64_t* out, std::int64_t* len, double* odds, double min_odds);
    // Trees of `nodes` nodes into [batch, nodes] outputs (odds may be null).
    void tree_rows(std::int64_t k, std::int64_t nodes, std::int64_t* tok, std::int64_t* par, std::int64_t* size,
                   double* odds, double min_odds);

    template <class Read>
    py::array per_row(Read&& read);

    draft::DraftRows rows_;
    BatchFrame frame_{LockOrder::state_lock_inside};
};

}  // namespace tarn
