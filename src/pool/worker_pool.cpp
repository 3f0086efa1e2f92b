#include "pool/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tarn {

namespace {
constexpr std::uint64_t kMaxParticipants = 16;
// How long an idle worker watches for the next job before it sleeps.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
// How long the caller waits for joined workers before it sleeps.
constexpr auto kCallerSpin = std::chrono::microseconds(200);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() holds or `limit` has passed.
template <class Done>
void spin_until(Done done, std::chrono::microseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        for (int k = 0; k < 32; ++k) cpu_relax();
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

struct WarmUp {};
thread_local bool exceptions_ready = false;
}  // namespace

void prepare_thread_for_exceptions() noexcept {
    if (exceptions_ready) return;
    try {
        throw WarmUp{};
    } catch (const WarmUp&) {
    }
    exceptions_ready = true;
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
        requested = 1;
        if (digits_only) {
            std::uint32_t value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
            if (ec == std::errc() && end == text.data() + text.size() && value != 0) requested = value;
        }
    }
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
        stop_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
    }
    work_ready_.notify_all();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

void WorkerPool::worker_main() {
    // Ready before the pool counts this worker as started, so before any job.
    prepare_thread_for_exceptions();
    {
        std::lock_guard lock(mutex_);
        ++started_;
    }
    worker_started_.notify_one();
    std::int64_t seen = 0;
    for (;;) {
        JobFn job = nullptr;
        void* context = nullptr;
        auto published = [&] {
            return stop_.load(std::memory_order_acquire) || generation_.load(std::memory_order_acquire) != seen;
        };
        spin_until(published, kWorkerSpin);
        {
            std::unique_lock lock(mutex_);
            ++sleepers_;
            work_ready_.wait(lock, published);
            --sleepers_;
            if (stop_.load()) return;
            seen = generation_.load();
            if (job_ == nullptr) continue;  // closed before this worker woke
            job = job_;
            context = job_context_;
            active_.fetch_add(1, std::memory_order_relaxed);
        }
        take_rows(job, context);
        bool last_one = false;
        {
            std::lock_guard lock(mutex_);
            last_one = active_.fetch_sub(1, std::memory_order_acq_rel) == 1;
        }
        if (last_one) work_done_.notify_one();
    }
}

void WorkerPool::take_rows(JobFn job, void* context) {
    while (!failed_.load(std::memory_order_acquire)) {
        const std::int64_t i = next_row_.fetch_add(1, std::memory_order_relaxed);
        if (i >= row_count_) return;
        try {
            job(context, i);
        } catch (...) {
            failed_.store(true, std::memory_order_release);
            std::lock_guard lock(mutex_);
            if (!first_error_) first_error_ = std::current_exception();
            return;
        }
    }
}

void WorkerPool::run_rows(std::int64_t rows, JobFn job, void* context) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        next_row_.store(0, std::memory_order_relaxed);
        row_count_ = rows;
        failed_.store(false, std::memory_order_relaxed);
        first_error_ = nullptr;
        job_ = job;
        job_context_ = context;
        generation_.fetch_add(1, std::memory_order_release);
        wake = sleepers_ > 0;
    }
    // Signalling costs a system call; spinning workers see the job without it.
    if (wake) work_ready_.notify_all();
    take_rows(job, context);
    {
        // No row is left to claim: workers that wake from now on stay out.
        std::lock_guard lock(mutex_);
        job_ = nullptr;
        job_context_ = nullptr;
    }
    // The workers that joined are finishing their last row; wait for them
    // without going to sleep first.
    spin_until([this] { return active_.load(std::memory_order_acquire) == 0; }, kCallerSpin);
    std::exception_ptr error;
    {
        std::unique_lock lock(mutex_);
        work_done_.wait(lock, [this] { return active_.load(std::memory_order_acquire) == 0; });
        error = std::exchange(first_error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace tarn
