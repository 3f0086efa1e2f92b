// Per-object pool of worker threads that runs one job per batch row.
//
// The calling thread takes part in every job, so a pool of `thread_count`
// participants starts `thread_count - 1` workers.  Each participant has an
// equal share of the rows, the same in every job, and claims them one at a
// time from the front; one done with its share claims the rows left in the
// others' from the back.  The first row error is captured and rethrown on the
// calling thread once every participant has finished.
//
// Waking a sleeping thread can take tens of microseconds, as long as a whole
// step of a small batch.  So a worker spins a little before it sleeps, the
// caller signals only when a worker sleeps, and a worker joins a job only while
// the job is open: the caller starts on the rows at once, closes the job when
// no row is left to claim, and then waits only for the workers that did join,
// which are at most one row from done.
//
// On a machine whose cores other work wants, a worker can lose its core in the
// middle of a row, and the caller then waits for it for a whole scheduler time
// slice, far longer than the job.  So the pool never lets its workers cost
// more than they gain: after every job the caller compares the job's time with
// what it would have taken alone (every row at the pace of its own rows, in
// processor time) and keeps the balance of the time the workers saved, bounded
// to the last 1 ms saved and 2 ms lost.  While the workers owe time, they stop
// spinning between jobs and the caller takes every row of the next jobs
// itself, in row order, as without a pool: 1, then 2, 4, ... up to 256 jobs
// between tries of the workers while the tries keep losing (from the second
// losing try in a row, at least enough to take 64 times what it lost), half as
// many again after a try that gained.  A try that no worker woke in time for
// is made again at once, with the workers it woke watching.  A job whose rows
// the workers took all of, because the caller lost its core as it published
// it, is judged at the caller's pace in the last job of the same function.
// Once the tries have paid the debt back, every job uses the workers again.
// A spinning thread that sees it lost its core stops spinning and sleeps.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tarn {

// Participants for a batch of `rows` rows on a machine with `hardware` threads,
// given the value of TARN_NATIVE_THREADS (nullopt when the variable is unset).
std::uint64_t compute_thread_count(std::int64_t rows, std::uint64_t hardware,
                                   std::optional<std::string_view> env_value);

// The same, reading the hardware thread count and the environment.
std::uint64_t compute_thread_count(std::int64_t rows);

class WorkerPool {
public:
    // The most participants a pool has, the caller included.
    static constexpr std::size_t kMaxParticipants = 16;

    // A row job: a plain function pointer with a context, so that dispatch
    // never allocates.
    using JobFn = void (*)(void* context, std::int64_t row);

    // Starts the workers a batch of `rows` rows can use: O(participants)
    // time and space, the only allocations a pool makes.
    explicit WorkerPool(std::int64_t rows);
    // For tests: the participant count is given directly (at most
    // kMaxParticipants).
    struct ExactCount { std::uint64_t thread_count; };
    explicit WorkerPool(ExactCount count);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::uint64_t thread_count() const noexcept { return thread_count_; }
    std::size_t worker_count() const noexcept { return workers_.size(); }
    std::size_t thread_handle_capacity() const noexcept { return workers_.capacity(); }

    // Runs job(context, i) for every i in [0, rows); returns when all are done
    // and rethrows the first row error.  Beside the jobs, O(rows) claims
    // spread over the participants and O(participants) to start and join;
    // no allocation.
    void run_rows(std::int64_t rows, JobFn job, void* context);

    template <class F>
    void run_rows(std::int64_t rows, F& job) {
        if (runs_alone()) {
            for (std::int64_t i = 0; i < rows; ++i) job(i);
            return;
        }
        run_rows(rows, [](void* c, std::int64_t i) { (*static_cast<F*>(c))(i); }, &job);
    }

private:
    // Whether the job about to run is one the caller takes alone, in row
    // order, the first error propagating at once, because the last jobs that
    // tried the workers lost.
    bool runs_alone() noexcept {
        if (alone_jobs_ == 0) return false;
        --alone_jobs_;
        return true;
    }
    void start(std::uint64_t thread_count);
    void worker_main(std::size_t self);
    // Runs rows of the open job as participant `self` (0: the caller): the
    // rows of its own share from the front, then those left in the others'
    // shares from the back.  Returns the rows it ran.
    std::int64_t take_rows(JobFn job, void* context, std::size_t self);
    // Claims the next row of `self`'s share, or -1 when none is left.
    std::int64_t claim_own(std::size_t self) noexcept;
    // Claims the last row left in the share that has the most left, or -1
    // when every share is empty.
    std::int64_t claim_other() noexcept;
    void shutdown() noexcept;
    // Records the time the workers saved in the job just run (negative when
    // they cost time), and whether any of them took a row, and decides how
    // the next jobs run.
    void judge(double saved, double alone, bool joined) noexcept;
    void remember_pace(JobFn job, double pace) noexcept;
    double recalled_pace(JobFn job) const noexcept;

    std::uint64_t thread_count_ = 1;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable work_done_;
    std::condition_variable worker_started_;
    JobFn job_ = nullptr;  // the open job; empty when none is open
    void* job_context_ = nullptr;
    // Each participant's share of the open job's rows, the rows [front,
    // back) not yet claimed, packed as back << 32 | front: its owner claims
    // from the front, the others from the back once their own shares are
    // done.  So a row goes to the same thread from job to job, its memory
    // stays in that core's cache, and rows next to each other (whose
    // counters and results share cache lines) run on different threads only
    // where two shares meet.  Each on a cache line of its own.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> rows{0};
    };
    std::array<Share, kMaxParticipants> shares_{};
    alignas(64) std::atomic<bool> failed_{false};
    // Written under the mutex, read without it by spinning workers.
    alignas(64) std::atomic<std::int64_t> generation_{0};
    std::atomic<bool> stop_{false};
    std::int64_t sleepers_ = 0;            // workers waiting on work_ready
    std::atomic<std::int64_t> active_{0};  // workers that joined the job and are not done
    std::int64_t started_ = 0;
    std::exception_ptr first_error_;
    // Whether idle workers spin for the next job: only while the jobs gain
    // from them.  Written by the caller, read by spinning workers.
    std::atomic<bool> spin_{true};
    // The time the workers saved over the recent jobs (bounded), the jobs
    // the caller still takes alone, and how many it takes alone after a job
    // that lost while the workers owe time (touched only by run_rows, which
    // the owner's lock serialises).
    double credit_ = 0;
    std::int64_t alone_jobs_ = 0;
    std::int64_t backoff_ = 0;
    // Whether the last try found no worker awake and the next job tries again.
    bool retried_ = false;
    // The caller's processor time per row in the last jobs it took rows of,
    // by job function, the most recent first.
    struct Pace {
        JobFn job = nullptr;
        double pace = 0;
    };
    std::array<Pace, 4> paces_{};
};

// Gets the calling thread ready to throw and catch.  A thread's first C++
// throw sets up storage of the runtime's that is allocated on first use; when
// that first throw reports an exhausted memory, the setup itself fails and the
// process aborts.  So every thread that can fail for memory calls this before
// it allocates: once per thread it throws and catches, later calls are a test
// of a thread-local flag.
void prepare_thread_for_exceptions() noexcept;

// Creates the pool when there is none yet and the batch reaches the threshold.
inline void ensure_pool(std::unique_ptr<WorkerPool>& pool, std::int64_t batch_size,
                        std::int64_t threshold) {
    if (!pool && batch_size >= threshold) pool = std::make_unique<WorkerPool>(batch_size);
}

inline std::size_t worker_count(const std::unique_ptr<WorkerPool>& pool) noexcept {
    return pool ? pool->worker_count() : 0;
}

// Runs job(i) for every row: on the pool when the row count reaches the
// operation's threshold and the pool has workers, otherwise in row order on the
// calling thread, where the first row error propagates at once.
template <class F>
void dispatch_rows(WorkerPool* pool, std::int64_t rows, std::int64_t threshold, F&& job) {
    if (pool != nullptr && rows >= threshold && pool->worker_count() > 0) {
        pool->run_rows(rows, job);
    } else {
        for (std::int64_t i = 0; i < rows; ++i) job(i);
    }
}

}  // namespace tarn
