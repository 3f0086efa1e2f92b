/*
 * Runs one job per batch row on a fixed set of threads, the caller among them. A job is published
 * by filling the shared fields and raising the generation under the mutex; workers that see a new
 * generation claim rows from one shared counter, as the caller does. The caller returns only after
 * each worker has checked out, so the job's context need only live until then, and calls to
 * run_rows must not overlap.
 */
#include "module/worker_pool.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tarn {

namespace {
constexpr std::uint64_t kMaxParticipants = 16;
}

std::uint64_t compute_thread_count(std::int64_t rows, std::uint64_t hardware,
                                   std::optional<std::string_view> env_value) {
    if (rows <= 1) return 1;
    std::uint64_t hw = hardware == 0 ? 1 : hardware;
    std::uint64_t requested = hw;
    if (env_value) {
        std::string_view text = *env_value;
        bool digits_only = !text.empty() &&
                           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        // A variable that is set but unusable means one thread, not the hardware count: empty,
        // "abc", "0" and "4294967296" (too big for 32 bits) all leave 1 here.
        requested = 1;
        if (digits_only) {
            std::uint32_t value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
            if (ec == std::errc() && end == text.data() + text.size() && value != 0) requested = value;
        }
    }
    // With 100 rows and 8 hardware threads, "4" gives 4 and "32" gives 8.
    std::uint64_t count = std::min({requested, hw, kMaxParticipants, static_cast<std::uint64_t>(rows)});
    return std::max<std::uint64_t>(1, count);
}

std::uint64_t compute_thread_count(std::int64_t rows) {
    if (rows <= 1) return 1;
    const char* env = std::getenv("TARN_NATIVE_THREADS");
    std::optional<std::string_view> value;
    if (env != nullptr) value = std::string_view(env);
    return compute_thread_count(rows, std::thread::hardware_concurrency(), value);
}

WorkerPool::WorkerPool(std::int64_t rows) { start(compute_thread_count(rows)); }

WorkerPool::WorkerPool(ExactCount count) { start(std::max<std::uint64_t>(1, count.thread_count)); }

void WorkerPool::start(std::uint64_t thread_count) {
    thread_count_ = thread_count;
    try {
        workers_.reserve(thread_count - 1);
        // Counting starts at 1 because the caller is a participant: a count of 4 starts 3 threads.
        for (std::uint64_t k = 1; k < thread_count; ++k) workers_.emplace_back([this] { worker_main(); });
    } catch (...) {
        // A pool that cannot start its workers runs every row on the caller.
        shutdown();
        thread_count_ = 1;
        return;
    }
    std::unique_lock lock(mutex_);
    worker_started_.wait(lock, [this] { return started_ == static_cast<std::int64_t>(workers_.size()); });
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::shutdown() noexcept {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a worker between testing its condition and going to sleep
        // cannot miss the wake-up.
        stop_ = true;
        ++generation_;
    }
    work_ready_.notify_all();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

void WorkerPool::worker_main() {
    {
        std::lock_guard lock(mutex_);
        ++started_;
    }
    worker_started_.notify_one();
    std::int64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Comparing generations, not relying on the signal, lets a worker that arrives late
            // still find a job already published.
            work_ready_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
        }
        take_rows();
        bool last_one = false;
        {
            std::lock_guard lock(mutex_);
            last_one = --active_ == 0;
        }
        if (last_one) work_done_.notify_one();
    }
}

void WorkerPool::take_rows() {
    while (!failed_.load(std::memory_order_acquire)) {
        // Relaxed order is enough: the counter only hands out distinct rows, while the job's
        // fields are made visible by the mutex.
        std::int64_t i = next_row_.fetch_add(1, std::memory_order_relaxed);
        if (i >= row_count_) return;
        try {
            job_(job_context_, i);
        } catch (...) {
            // Stops further claims; rows already running on other threads still finish.
            failed_.store(true, std::memory_order_release);
            std::lock_guard lock(mutex_);
            if (!first_error_) first_error_ = std::current_exception();
            return;
        }
    }
}

void WorkerPool::run_rows(std::int64_t rows, JobFn job, void* context) {
    {
        std::lock_guard lock(mutex_);
        next_row_.store(0, std::memory_order_relaxed);
        row_count_ = rows;
        failed_.store(false, std::memory_order_relaxed);
        first_error_ = nullptr;
        job_ = job;
        job_context_ = context;
        // Counts every worker, even with fewer rows than threads, so each must wake and check out
        // before the caller returns.
        active_ = static_cast<std::int64_t>(workers_.size());
        ++generation_;
    }
    work_ready_.notify_all();
    take_rows();
    std::exception_ptr error;
    {
        std::unique_lock lock(mutex_);
        work_done_.wait(lock, [this] { return active_ == 0; });
        job_ = nullptr;
        job_context_ = nullptr;
        error = std::exchange(first_error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace tarn
