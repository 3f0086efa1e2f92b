// The frame every batch operation of every backend goes through.
//
// An operation is declared in three parts, run in this order:
//   with the interpreter lock held, by the operation itself: mode, argument
//     and output checks (array_checks.hpp) and the results;
//   run(threshold, check, job, finish):
//     1. the pool is created when the batch reaches `threshold`;
//     2. the interpreter lock is released and `state_lock` taken;
//     3. check(): every check that can fail (capacity, positions, room in
//        every row, writability), over all rows, before any row changes; an
//        error here leaves everything as it was;
//     4. job(i) for every row: on the pool when the batch reaches `threshold`
//        and the pool has workers, otherwise in row order on this thread;
//     5. the interpreter lock is retaken and finish(error) runs: it writes the
//        positions back, or says what each row holds after a row error, which
//        is then raised.
//
// Adopted states retake the interpreter lock while still holding
// `state_lock` (they write positions back into Python objects under it);
// states that own their storage release `state_lock` first, because their
// properties take it with the interpreter lock held.  Either way no thread
// waits for one lock while holding the other in the opposite order.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "pool/worker_pool.hpp"

namespace tarn {

namespace py = pybind11;

// Row counts from which an operation runs its rows on the pool.
namespace pool_threshold {
inline constexpr std::int64_t kAutomatonStep = 64;
inline constexpr std::int64_t kAutomatonPrefill = 4;
inline constexpr std::int64_t kRlbwtStep = 128;
inline constexpr std::int64_t kRlbwtPrefill = 4;
// Operations whose rows always run in order on the calling thread.
inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
}  // namespace pool_threshold

enum class LockOrder {
    // Retake the interpreter lock, then release state_lock (adopted states).
    state_lock_outside,
    // Release state_lock, then retake the interpreter lock (owned states).
    state_lock_inside,
};

class BatchFrame {
public:
    explicit BatchFrame(LockOrder order) : order_(order) {}
    // The batch size, known once the state is adopted or built.
    void set_rows(std::int64_t rows) noexcept { rows_ = rows; }

    std::int64_t rows() const noexcept { return rows_; }
    std::uint64_t worker_count() const noexcept { return tarn::worker_count(pool_); }
    // Slots of the pool's array of thread handles, 0 without a pool.
    std::uint64_t thread_handle_capacity() const noexcept { return pool_ ? pool_->thread_handle_capacity() : 0; }
    bool has_pool() const noexcept { return pool_ != nullptr; }
    // Objects over the same adopted arrays serialise on one lock.
    void share_state_lock(std::mutex& lock) noexcept { state_lock_ = &lock; }
    // For properties that read row state with the interpreter lock held.
    std::mutex& state_lock() noexcept { return *state_lock_; }

    // One batch operation: check() under state_lock, without the interpreter
    // lock, before any row changes (it throws to refuse the operation);
    // job(i) for every row, on the pool from `threshold` rows on; then
    // finish(first row error or nullptr), with the interpreter lock, whatever
    // happened; the first row error is raised last.  O(rows) beside the jobs.
    template <class Check, class Job, class Finish>
    void run(std::int64_t threshold, Check&& check, Job&& job, Finish&& finish) {
        run(threshold, check, job, [] {}, finish);
    }

    // The same, with commit() run under state_lock once every row succeeded,
    // for states whose finish() runs after state_lock is released.
    template <class Check, class Job, class Commit, class Finish>
    void run(std::int64_t threshold, Check&& check, Job&& job, Commit&& commit, Finish&& finish) {
        std::exception_ptr row_error;
        if (order_ == LockOrder::state_lock_outside) {
            // The pool is created with the interpreter lock held, before the
            // checks; its pointer only changes with that lock held, which
            // the properties that read it rely on.
            if (threshold != pool_threshold::kNever) ensure_pool(pool_, rows_, threshold);
            WorkerPool* pool = pool_.get();
            std::unique_lock<std::mutex> lock(*state_lock_, std::defer_lock);
            {
                py::gil_scoped_release nogil;
                lock.lock();
                check();
                row_error = dispatch(pool, threshold, job);
                if (!row_error) commit();
            }
            finish(row_error);
        } else {
            // The pool is created under state_lock once the checks passed, so
            // a refused operation leaves no pool behind; the properties that
            // read it take state_lock.
            {
                py::gil_scoped_release nogil;
                std::unique_lock<std::mutex> lock(*state_lock_);
                check();
                if (threshold != pool_threshold::kNever) ensure_pool(pool_, rows_, threshold);
                row_error = dispatch(pool_.get(), threshold, job);
                if (!row_error) commit();
            }
            finish(row_error);
        }
        if (row_error) std::rethrow_exception(row_error);
    }

    // An operation on one row (a drafter's start or free): `job` runs with
    // the interpreter lock released and state_lock taken, on this thread; an
    // error it raises is raised here.  O(1) beside the job, whatever the batch.
    template <class Job>
    void run_one(Job&& job) {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(*state_lock_);
        job();
    }

private:
    // Runs the rows; returns the first row error.
    template <class Job>
    std::exception_ptr dispatch(WorkerPool* pool, std::int64_t threshold, Job& job) {
        try {
            dispatch_rows(pool, rows_, threshold, job);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    std::int64_t rows_ = 0;
    LockOrder order_;
    std::unique_ptr<WorkerPool> pool_;
    std::mutex own_lock_;
    std::mutex* state_lock_ = &own_lock_;
};

}  // namespace tarn
