#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <dirent.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "pool/worker_pool.hpp"

namespace {

using tarn::compute_thread_count;
using tarn::WorkerPool;

struct SizingCase {
    std::int64_t rows;
    std::uint64_t hardware;
    const char* env;  // nullptr: unset
    std::uint64_t expected;
};

TEST(ComputeThreadCount, FollowsRowsHardwareCapAndVariable) {
    const SizingCase cases[] = {
        {64, 8, nullptr, 8},    {3, 8, nullptr, 3},     {1, 8, nullptr, 1},   {0, 8, nullptr, 1},
        {-5, 8, nullptr, 1},    {64, 32, nullptr, 16},  {8, 32, nullptr, 8},  {64, 0, nullptr, 1},
        {64, 8, "4", 3 + 1},    {64, 8, "64", 8},       {64, 32, "20", 16},   {2, 8, "5", 2},
        {64, 8, "0", 1},        {64, 8, "", 1},         {64, 8, " 4", 1},     {64, 8, "4x", 1},
        {64, 8, "-2", 1},       {64, 8, "99999999999", 1}, {64, 8, "+4", 1},  {64, 8, "4294967296", 1},
        {64, 8, "004", 4},      {64, 8, "1", 1},        {64, 32, "4294967295", 16},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> env;
        if (c.env != nullptr) env = c.env;
        EXPECT_EQ(compute_thread_count(c.rows, c.hardware, env), c.expected)
            << "rows=" << c.rows << " hw=" << c.hardware << " env=" << (c.env ? c.env : "(unset)");
    }
}

TEST(WorkerPool, RunsEveryRowExactlyOnce) {
    WorkerPool pool(WorkerPool::ExactCount{4});
    ASSERT_EQ(pool.worker_count(), 3u);
    // Back to back (workers still watching for work) and after pauses long
    // enough for them to sleep, with jobs of many and of few rows.
    for (int repeat = 0; repeat < 40; ++repeat) {
        if (repeat % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::int64_t rows = repeat % 4 < 2 ? 1000 : 3;
        std::vector<std::atomic<int>> hits(rows);
        auto job = [&](std::int64_t i) { hits[i].fetch_add(1); };
        pool.run_rows(rows, job);
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
}

TEST(WorkerPool, ZeroRowsRunsNothing) {
    WorkerPool pool(WorkerPool::ExactCount{3});
    std::atomic<int> calls{0};
    auto job = [&](std::int64_t) { calls.fetch_add(1); };
    pool.run_rows(0, job);
    EXPECT_EQ(calls.load(), 0);
}

TEST(WorkerPool, FirstRowErrorReachesTheCallerOnce) {
    struct Case {
        std::vector<std::int64_t> failing;
    };
    const Case cases[] = {{{5}}, {{5, 17, 400, 999}}, {{0}}, {{999}}};
    for (std::uint64_t threads : {1u, 2u, 4u}) {
        WorkerPool pool(WorkerPool::ExactCount{threads});
        for (const auto& c : cases) {
            std::atomic<int> started{0};
            auto job = [&](std::int64_t i) {
                started.fetch_add(1);
                for (std::int64_t f : c.failing)
                    if (i == f) throw std::runtime_error("row " + std::to_string(i));
            };
            std::string message;
            try {
                pool.run_rows(1000, job);
                FAIL() << "no error";
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
            bool known = false;
            for (std::int64_t f : c.failing) known |= message == "row " + std::to_string(f);
            EXPECT_TRUE(known) << message;
            // On the caller alone, no row after the first failing one runs.
            if (threads == 1) {
                EXPECT_EQ(started.load(), c.failing.front() + 1);
            }
        }
        // The pool stays usable after a failed job.
        std::atomic<int> calls{0};
        auto ok = [&](std::int64_t) { calls.fetch_add(1); };
        pool.run_rows(100, ok);
        EXPECT_EQ(calls.load(), 100);
    }
}

TEST(WorkerPool, DispatchRowsUsesCallerBelowThreshold) {
    WorkerPool pool(WorkerPool::ExactCount{4});
    std::vector<std::int64_t> order;
    auto job = [&](std::int64_t i) { order.push_back(i); };  // unsynchronised: must be serial
    tarn::dispatch_rows(&pool, 10, 64, job);
    std::vector<std::int64_t> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(order, expected);
    // Serially, the first error stops the rows that follow.
    order.clear();
    auto failing = [&](std::int64_t i) {
        order.push_back(i);
        if (i == 3) throw std::runtime_error("stop");
    };
    EXPECT_THROW(tarn::dispatch_rows(&pool, 10, 64, failing), std::runtime_error);
    EXPECT_EQ(order.size(), 4u);
}

// Workers that only make the jobs slower: every row a worker takes costs it
// 2 ms, a row on the caller 20 us.  The caller soon takes the jobs alone,
// still running every row exactly once.
TEST(WorkerPool, WorkersThatOnlyLoseAreLeftOut) {
    WorkerPool pool(WorkerPool::ExactCount{2});
    const auto caller = std::this_thread::get_id();
    constexpr int kJobs = 400;
    constexpr std::int64_t kRows = 16;
    int jobs_with_worker_rows = 0;
    for (int j = 0; j < kJobs; ++j) {
        std::vector<std::atomic<int>> hits(kRows);
        std::atomic<bool> worker_ran{false};
        auto job = [&](std::int64_t i) {
            hits[i].fetch_add(1);
            if (std::this_thread::get_id() != caller) {
                worker_ran.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        };
        pool.run_rows(kRows, job);
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
        jobs_with_worker_rows += worker_ran.load() ? 1 : 0;
    }
    // The second try in a row that lost keeps the workers out for jobs that
    // take at least 64 times what it lost, far more than these jobs: a few
    // tries at the start at most.
    EXPECT_LE(jobs_with_worker_rows, 4);
}

// Rows next to each other share cache lines (a row's counters and results
// are elements of one array), so each thread runs runs of neighbouring rows:
// with two threads, the caller's rows are a front and a back run, the
// worker's the run between them, whoever finishes first.
TEST(WorkerPool, NeighbouringRowsRunOnOneThread) {
    WorkerPool pool(WorkerPool::ExactCount{2});
    const auto caller = std::this_thread::get_id();
    constexpr std::int64_t kRows = 64;
    for (int j = 0; j < 200; ++j) {
        if (j % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::vector<std::atomic<int>> hits(kRows);
        std::vector<std::atomic<bool>> on_caller(kRows);
        auto job = [&](std::int64_t i) {
            hits[i].fetch_add(1);
            on_caller[i].store(std::this_thread::get_id() == caller);
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1 + i % 7);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        pool.run_rows(kRows, job);
        int changes = 0;
        for (std::int64_t i = 0; i < kRows; ++i) {
            ASSERT_EQ(hits[i].load(), 1);
            if (i > 0) changes += on_caller[i].load() != on_caller[i - 1].load() ? 1 : 0;
        }
        ASSERT_LE(changes, 2) << "job " << j;
        if (changes > 0) {
            EXPECT_TRUE(on_caller[0].load()) << "job " << j;
        }
    }
}

int thread_count_of_process() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The kernel may list a joined thread for a moment after the join returns.
int settled_thread_count(int expected) {
    int n = thread_count_of_process();
    for (int k = 0; k < 1000 && n != expected; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count_of_process();
    }
    return n;
}

TEST(WorkerPool, DestructionJoinsEveryWorker) {
    const int before = settled_thread_count(1);
    {
        WorkerPool pool(WorkerPool::ExactCount{5});
        EXPECT_EQ(pool.worker_count(), 4u);
        EXPECT_EQ(settled_thread_count(before + 4), before + 4);
        std::atomic<int> calls{0};
        auto job = [&](std::int64_t) { calls.fetch_add(1); };
        pool.run_rows(50, job);
        EXPECT_EQ(calls.load(), 50);
    }
    EXPECT_EQ(settled_thread_count(before), before);
}

}  // namespace
