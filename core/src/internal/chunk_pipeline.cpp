#include "chunk_pipeline.h"

#include "work_pool.h"

#include <algorithm>
#include <new>
#include <thread>

#include "decompress.h"

namespace kestrune {

namespace {

// Chunk bytes a pass keeps in flight across its threads; a header that declares larger chunks
// runs one chunk at a time.
constexpr std::size_t kInFlightBudget = 24u << 20;
// Past this, workers wait on the one thread that moves the file's bytes: each seals or opens a
// chunk in less time than that thread takes to move several.
constexpr unsigned kMaxWorkers = 8;

// A step that runs out of memory fails like any other, whatever thread it runs on.
std::expected<void, FormatError> guarded(const ChunkStep& step, std::uint64_t index,
                                         ChunkSlot& slot) noexcept {
    return unless_out_of_memory("traiter un bloc", [&] { return step(index, slot); });
}

}  // namespace

ChunkPipeline::ChunkPipeline(const ChunkPass& pass) : pass_(pass) {
    const std::size_t by_budget = std::max<std::size_t>(1, kInFlightBudget / pass.max_slot_bytes);
    const unsigned cores = available_cores();
    const unsigned workers = std::clamp(cores - 1, 1u, std::min(kMaxWorkers, pass.most_workers));
    const std::size_t slots = std::min<std::size_t>(2 * workers + 2, by_budget);
    const std::uint64_t useful = std::min<std::uint64_t>(slots, pass.chunk_count);
    slots_.resize(static_cast<std::size_t>(std::max<std::uint64_t>(useful, 1)));
    ready_.assign(slots_.size(), kNone);
    workers_ = static_cast<unsigned>(std::min<std::uint64_t>(workers, slots_.size()));
}

// The entries a pass restored are done with the decoder's rooms: their pages go back to the
// system, which they would hold for the process's life otherwise.
ChunkPipeline::~ChunkPipeline() {
    stop_and_join();
    release_decoder_pages();
}

std::expected<ChunkSlot*, FormatError> ChunkPipeline::take(std::uint64_t index) {
    if (!threaded_) {
        ChunkSlot& slot = slots_.front();
        for (const ChunkStep* step : {&pass_.read, &pass_.work}) {
            if (auto done = guarded(*step, index, slot); !done) {
                return std::unexpected(done.error());
            }
        }
        return &slot;
    }
    ChunkSlot& slot = wait_ready(index);
    if (slot.error) {
        return std::unexpected(*slot.error);
    }
    return &slot;
}

void ChunkPipeline::give_back(std::uint64_t index, ChunkSlot& slot) {
    if (pass_.wipe == WipeAfterUse::Yes) {
        secure_wipe(slot.data.data(), slot.length);
    }
    if (threaded_) {
        release(index);
    }
}

void ChunkPipeline::start(WorkStart work) {
    started_ = true;
    work_held_ = work == WorkStart::Held;
    threaded_ = slots_.size() > 1 && start_threads();
}

void ChunkPipeline::release_work() {
    {
        std::lock_guard lock(mutex_);
        work_held_ = false;
    }
    chunk_read_.notify_all();
}

std::expected<void, FormatError> ChunkPipeline::run() {
    if (!started_) {
        start();
    }
    for (std::uint64_t index = 0; index < pass_.chunk_count; ++index) {
        auto slot = take(index);
        if (!slot) {
            return std::unexpected(slot.error());
        }
        if (auto consumed = guarded(pass_.consume, index, **slot); !consumed) {
            return consumed;
        }
        give_back(index, **slot);
    }
    return {};
}

// Every loop needs a thread of its own at once, the workers first: they only wait, so if the
// threads cannot all be started, nothing has been read yet and the pass runs inline instead.
bool ChunkPipeline::start_threads() {
    try {
        pool_.emplace(workers_ + 1);
        if (pool_->started() < workers_ + 1) {
            pool_.reset();
            return false;
        }
        loops_.reserve(workers_ + 1);
        for (unsigned i = 0; i < workers_; ++i) {
            loops_.push_back(pool_->submit([this] { work_loop(); }));
        }
        loops_.push_back(pool_->submit([this] { read_loop(); }));
    } catch (const std::bad_alloc&) {
        stop_and_join();
        stopping_ = false;
        return false;
    }
    return true;
}

void ChunkPipeline::stop_and_join() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    slot_freed_.notify_all();
    chunk_read_.notify_all();
    for (const std::future<void>& loop : loops_) {
        loop.wait();
    }
    loops_.clear();
    pool_.reset();
}

void ChunkPipeline::read_loop() {
    for (std::uint64_t index = 0; index < pass_.chunk_count; ++index) {
        {
            std::unique_lock lock(mutex_);
            slot_freed_.wait(lock, [&] { return stopping_ || index < consumed_ + slots_.size(); });
            if (stopping_) {
                break;
            }
        }
        ChunkSlot& slot = slot_of(index);
        slot.error.reset();
        auto read = guarded(pass_.read, index, slot);
        if (!read) {
            slot.error = read.error();
        }
        {
            std::lock_guard lock(mutex_);
            read_count_ = index + 1;
        }
        chunk_read_.notify_one();
        if (!read) {
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        reading_done_ = true;
    }
    chunk_read_.notify_all();
}

void ChunkPipeline::work_loop() {
    for (;;) {
        std::uint64_t index = 0;
        {
            std::unique_lock lock(mutex_);
            chunk_read_.wait(lock, [&] {
                return stopping_ || (!work_held_ && (next_work_ < read_count_ || reading_done_));
            });
            if (stopping_ || next_work_ >= read_count_) {
                return;
            }
            index = next_work_++;
        }
        ChunkSlot& slot = slot_of(index);
        if (!slot.error) {
            if (auto done = guarded(pass_.work, index, slot); !done) {
                slot.error = done.error();
            }
        }
        {
            std::lock_guard lock(mutex_);
            ready_[index % slots_.size()] = index;
        }
        chunk_done_.notify_all();
    }
}

ChunkSlot& ChunkPipeline::wait_ready(std::uint64_t index) {
    std::unique_lock lock(mutex_);
    chunk_done_.wait(lock, [&] { return ready_[index % slots_.size()] == index; });
    return slot_of(index);
}

void ChunkPipeline::release(std::uint64_t index) {
    {
        std::lock_guard lock(mutex_);
        ready_[index % slots_.size()] = kNone;
        consumed_ = index + 1;
    }
    slot_freed_.notify_one();
}

std::expected<void, FormatError> run_pass(const ChunkPass& pass) {
    ChunkPipeline pipeline(pass);
    return pipeline.run();
}

}  // namespace kestrune
