#include "pool/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

namespace tarn {

namespace {
// How long an idle worker watches for the next job before it sleeps.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
// How long the caller watches the joined workers finish before it sleeps.
constexpr auto kCallerSpin = std::chrono::microseconds(200);
// A gap this long between two looks at the clock means that the spinning
// thread lost its core to other work: it stops spinning.
constexpr auto kLostCore = std::chrono::microseconds(50);
// The most jobs the caller takes alone before it tries the workers again.
constexpr std::int64_t kMaxBackoff = 256;
// A try that lost right after another one is followed by jobs alone that
// take at least this many times what it lost, up to this many jobs.
constexpr double kPayback = 64;
constexpr std::int64_t kMostPayback = 4096;
// Bounds, in seconds, of the time the workers are remembered to have saved
// (so that a long good spell does not excuse later losses) or lost (so that
// one long wait is paid back by a few jobs that gain).
constexpr double kMostCredit = 1e-3;
constexpr double kMostDebt = 2e-3;

using Clock = std::chrono::steady_clock;

// Seconds of processor time the calling thread has used.
double thread_seconds() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() holds, `limit` has passed, or the thread lost its core.
template <class Done>
void spin_until(Done done, std::chrono::microseconds limit) {
    auto now = Clock::now();
    const auto deadline = now + limit;
    while (!done()) {
        for (int k = 0; k < 32; ++k) cpu_relax();
        const auto then = now;
        now = Clock::now();
        if (now >= deadline || now - then >= kLostCore) return;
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
    const std::uint64_t most = WorkerPool::kMaxParticipants;
    std::uint64_t count = std::min({requested, hw, most, static_cast<std::uint64_t>(rows)});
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

WorkerPool::WorkerPool(ExactCount count) {
    start(std::clamp<std::uint64_t>(count.thread_count, 1, kMaxParticipants));
}

void WorkerPool::start(std::uint64_t thread_count) {
    thread_count_ = thread_count;
    try {
        workers_.reserve(thread_count - 1);
        for (std::uint64_t k = 1; k < thread_count; ++k) workers_.emplace_back([this, k] { worker_main(k); });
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

void WorkerPool::worker_main(std::size_t self) {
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
        if (spin_.load(std::memory_order_relaxed)) spin_until(published, kWorkerSpin);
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
        take_rows(job, context, self);
        bool last_one = false;
        {
            std::lock_guard lock(mutex_);
            last_one = active_.fetch_sub(1, std::memory_order_acq_rel) == 1;
        }
        if (last_one) work_done_.notify_one();
    }
}

namespace {
constexpr std::uint64_t pack(std::uint64_t front, std::uint64_t back) noexcept { return back << 32 | front; }
constexpr std::int64_t front_of(std::uint64_t r) noexcept { return static_cast<std::int64_t>(r & 0xFFFFFFFFu); }
constexpr std::int64_t back_of(std::uint64_t r) noexcept { return static_cast<std::int64_t>(r >> 32); }
}  // namespace

std::int64_t WorkerPool::claim_own(std::size_t self) noexcept {
    std::atomic<std::uint64_t>& share = shares_[self].rows;
    std::uint64_t r = share.load(std::memory_order_relaxed);
    do {
        if (front_of(r) >= back_of(r)) return -1;
    } while (!share.compare_exchange_weak(r, r + 1, std::memory_order_relaxed));
    return front_of(r);
}

std::int64_t WorkerPool::claim_other() noexcept {
    for (;;) {
        std::size_t most = 0;
        std::int64_t most_left = 0;
        for (std::size_t k = 0; k < thread_count_; ++k) {
            const std::uint64_t r = shares_[k].rows.load(std::memory_order_relaxed);
            if (back_of(r) - front_of(r) > most_left) {
                most = k;
                most_left = back_of(r) - front_of(r);
            }
        }
        if (most_left == 0) return -1;
        std::atomic<std::uint64_t>& share = shares_[most].rows;
        std::uint64_t r = share.load(std::memory_order_relaxed);
        while (front_of(r) < back_of(r)) {
            const std::uint64_t taken = pack(static_cast<std::uint64_t>(front_of(r)),
                                             static_cast<std::uint64_t>(back_of(r) - 1));
            if (share.compare_exchange_weak(r, taken, std::memory_order_relaxed)) return back_of(r) - 1;
        }
    }
}

std::int64_t WorkerPool::take_rows(JobFn job, void* context, std::size_t self) {
    std::int64_t done = 0;
    bool own = true;
    while (!failed_.load(std::memory_order_acquire)) {
        std::int64_t i = own ? claim_own(self) : -1;
        if (i < 0) {
            own = false;
            i = claim_other();
            if (i < 0) return done;
        }
        try {
            job(context, i);
            ++done;
        } catch (...) {
            failed_.store(true, std::memory_order_release);
            std::lock_guard lock(mutex_);
            if (!first_error_) first_error_ = std::current_exception();
            return done;
        }
    }
    return done;
}

void WorkerPool::judge(double saved, double alone, bool joined) noexcept {
    credit_ = std::clamp(credit_ + saved, -kMostDebt, kMostCredit);
    if (credit_ >= 0) {
        backoff_ = 0;
        retried_ = false;
        spin_.store(true, std::memory_order_relaxed);
        return;
    }
    if (!joined && !retried_) {
        // No worker came in time: while they owe time they sleep between
        // jobs, and waking one takes longer than a short job.  The job says
        // nothing of what they would gain, so the next job tries again with
        // the workers just woken watching for it.
        retried_ = true;
        alone_jobs_ = 0;
        spin_.store(true, std::memory_order_relaxed);
        return;
    }
    retried_ = false;
    // A try that lost makes the jobs the caller takes alone before the next
    // one twice as many; one that gained but did not yet pay the debt back
    // halves them, so that a machine whose other work has gone gets its
    // workers back after a few tries.  A try that lost right after another
    // one is also paid back: the jobs the caller then takes alone last at
    // least kPayback times what it lost, so that on a machine whose cores
    // stay busy the tries cost a small share of its time however long one
    // of them waited, while a single loss on an idle machine (a thread of
    // other work that ran for a moment) costs only a few jobs alone.
    backoff_ = saved < 0 ? std::min(std::max<std::int64_t>(1, 2 * backoff_), kMaxBackoff) : backoff_ / 2;
    alone_jobs_ = std::max<std::int64_t>(1, backoff_);
    if (saved < 0 && alone > 0 && backoff_ >= 2)
        alone_jobs_ = std::max(alone_jobs_, static_cast<std::int64_t>(std::min(
                                                kPayback * -saved / alone, static_cast<double>(kMostPayback))));
    spin_.store(false, std::memory_order_relaxed);
}

void WorkerPool::remember_pace(JobFn job, double pace) noexcept {
    std::size_t k = 0;
    while (k + 1 < paces_.size() && paces_[k].job != job && paces_[k].job != nullptr) ++k;
    // The function found (or the last slot) moves to the front.
    for (; k > 0; --k) paces_[k] = paces_[k - 1];
    paces_[0] = {job, pace};
}

double WorkerPool::recalled_pace(JobFn job) const noexcept {
    for (const auto& p : paces_)
        if (p.job == job) return p.pace;
    return 0;
}

void WorkerPool::run_rows(std::int64_t rows, JobFn job, void* context) {
    // A share's bounds are packed in 32 bits each.
    if (runs_alone() || rows > std::int64_t{0xFFFFFFFF}) {
        for (std::int64_t i = 0; i < rows; ++i) job(context, i);
        return;
    }
    const auto begin = Clock::now();
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        const auto n = static_cast<std::uint64_t>(rows);
        for (std::uint64_t k = 0; k < thread_count_; ++k)
            shares_[k].rows.store(pack(n * k / thread_count_, n * (k + 1) / thread_count_), std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        first_error_ = nullptr;
        job_ = job;
        job_context_ = context;
        generation_.fetch_add(1, std::memory_order_release);
        wake = sleepers_ > 0;
    }
    // Signalling costs a system call; spinning workers see the job without it.
    if (wake) work_ready_.notify_all();
    const double own_begin = thread_seconds();
    const std::int64_t own = take_rows(job, context, 0);
    const double own_end = thread_seconds();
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
    // Alone, the caller would have run every row at the pace of its own, in
    // processor time (its pace in wall time is slower when a worker shares
    // its core); a job in which the workers took no row only paid for
    // publishing it.  When the caller ran no row (it lost its core as it
    // published the job, often to the worker it woke), its pace in the last
    // job of the same function stands in.
    double pace = 0;
    if (own > 0) {
        pace = (own_end - own_begin) / static_cast<double>(own);
        remember_pace(job, pace);
    } else {
        pace = recalled_pace(job);
    }
    if (rows > 0 && pace > 0) {
        const double alone = pace * static_cast<double>(rows);
        judge(alone - std::chrono::duration<double>(Clock::now() - begin).count(), alone, own < rows);
    }
}

}  // namespace tarn
