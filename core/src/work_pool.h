// A fixed set of worker threads taking tasks from one queue; urgent tasks jump the queue.
// Destroying the pool drops the tasks not yet started and waits for the running ones.
#pragma once

#include <algorithm>
#include <condition_variable>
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

// Files the archive's writer and reader hand to a pool ahead of the one being written or
// settled: enough that one slow file does not leave the others idle. Each holds at most about
// a block in memory.
inline constexpr std::size_t kFilesAheadPerThread = 8;

class WorkPool {
  public:
    // Past this many, more threads only cost memory: each holds blocks in flight.
    static constexpr unsigned kMaxThreads = 16;

    // 0 means one per core.
    static unsigned resolve(unsigned threads) {
        if (threads == 0) {
            threads = std::thread::hardware_concurrency();
        }
        return std::clamp(threads, 1u, kMaxThreads);
    }

    explicit WorkPool(unsigned threads) {
        threads = resolve(threads);
        // Threads that cannot be started (std::system_error, or std::bad_alloc for their
        // state) are done without; with none, tasks run inline.
        try {
            for (unsigned i = 0; i < threads; ++i) {
                workers_.emplace_back([this] { run(); });
            }
        } catch (const std::exception&) {
        }
    }
    ~WorkPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            urgent_.clear();
            normal_.clear();
        }
        wake_.notify_all();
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
        {
            std::lock_guard lock(mutex_);
            (urgency == Urgency::Urgent ? urgent_ : normal_).emplace_back(std::move(packaged));
        }
        wake_.notify_one();
        return future;
    }

  private:
    void run() {
        for (;;) {
            std::move_only_function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock,
                           [this] { return stopping_ || !urgent_.empty() || !normal_.empty(); });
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

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> urgent_;
    std::deque<std::move_only_function<void()>> normal_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kestrune
