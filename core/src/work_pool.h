// A fixed set of worker threads taking tasks from one queue; urgent tasks jump the queue.
// Destroying the pool drops the tasks not yet started and waits for the running ones.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune {

enum class Urgency { Normal, Urgent };

// The cores this process may run on: fewer than the machine has where it is confined to some
// (a container's CPU set, taskset), so that it does not start a thread per core it cannot use.
inline unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        if (const int count = CPU_COUNT(&set); count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Batches of short files a restore hands to its pool per thread, ahead of the batch being
// settled: enough that one slow file does not leave the other threads idle. Each batch holds
// at most a block's worth (1 MiB) of data.
inline constexpr std::size_t kFilesAheadPerThread = 8;

class WorkPool {
  public:
    // What a job holds in flight grows with its threads: a build keeps a few blocks ahead per
    // thread and a restore kFilesAheadPerThread batches, so that this many keeps either within
    // about 128 MiB on a machine of any number of cores.
    static constexpr unsigned kMaxThreads = 16;

    // 0 means one per core.
    static unsigned resolve(unsigned threads) {
        if (threads == 0) {
            threads = available_cores();
        }
        return std::clamp(threads, 1u, kMaxThreads);
    }

    explicit WorkPool(unsigned threads) : bells_(resolve(threads)) {
        idle_.reserve(bells_.size());
        // Threads that cannot be started (std::system_error, or std::bad_alloc for their
        // state) are done without; with none, tasks run inline.
        try {
            for (Bell& bell : bells_) {
                workers_.emplace_back([this, &bell] { run(bell); });
            }
        } catch (const std::exception&) {
        }
    }
    ~WorkPool() {
        std::vector<Bell*> idle;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            urgent_.clear();
            normal_.clear();
            idle.swap(idle_);
        }
        for (Bell* bell : idle) {
            bell->ring();
        }
        for (auto& worker : workers_) {
            worker.join();
        }
    }
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    unsigned size() const noexcept { return std::max(1u, started()); }
    // The threads that could be started; none when every task runs inline.
    unsigned started() const noexcept { return static_cast<unsigned>(workers_.size()); }

    template <class F>
    auto submit(F&& task, Urgency urgency = Urgency::Normal) -> std::future<decltype(task())> {
        std::packaged_task<decltype(task())()> packaged(std::forward<F>(task));
        auto future = packaged.get_future();
        if (workers_.empty()) {
            packaged();
            return future;
        }
        Bell* idle = nullptr;
        {
            std::lock_guard lock(mutex_);
            (urgency == Urgency::Urgent ? urgent_ : normal_).emplace_back(std::move(packaged));
            if (!idle_.empty()) {
                idle = idle_.back();
                idle_.pop_back();
            }
        }
        if (idle != nullptr) {
            idle->ring();
        }
        return future;
    }

  private:
    // Each idle thread waits on a bell of its own, rung by the one submit that takes it off the
    // idle list. A condition variable shared by all would make a submit wait for the thread the
    // previous one woke to get going, once more than one sleeps.
    struct Bell {
        std::atomic<int> rung{0};

        void ring() {
            rung.store(1, std::memory_order_release);
            rung.notify_one();
        }
        void wait() {
            rung.wait(0, std::memory_order_acquire);
            rung.store(0, std::memory_order_relaxed);
        }
    };

    void run(Bell& bell) {
        for (;;) {
            std::move_only_function<void()> task;
            {
                std::unique_lock lock(mutex_);
                while (!stopping_ && urgent_.empty() && normal_.empty()) {
                    idle_.push_back(&bell);
                    lock.unlock();
                    bell.wait();
                    lock.lock();
                }
                if (stopping_) {
                    return;
                }
                auto& queue = urgent_.empty() ? normal_ : urgent_;
                task = std::move(queue.front());
                queue.pop_front();
            }
            task();
        }
    }

    std::vector<Bell> bells_;  // one per thread, never moved once threads start
    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> urgent_;
    std::deque<std::move_only_function<void()>> normal_;
    std::vector<Bell*> idle_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kestrune
