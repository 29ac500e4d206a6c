// The threads behind every pass over a container's chunks: one takes the chunks in index order
// (reading each, in a pass that reads in order), a few seal or open them (and read them, in a
// pass that reads each at its own offset), and the calling thread consumes them, in index order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "format_error.h"
#include "secret.h"
#include "work_pool.h"

namespace kestrune {

// One chunk on its way through a pass. The read step fills `data`, a worker seals or opens it
// in place, and the calling thread takes it; `length` is the part of `data` in use.
struct ChunkSlot {
    SecretBytes data;
    std::size_t length = 0;
    std::optional<FormatError> error;

    // Makes room for `bytes` and uses that many. A pass sizes its slots on the threads that
    // fill them: fresh memory costs a page fault per page, which one thread would pay alone.
    void fit(std::size_t bytes) {
        if (data.size() < bytes) {
            data.resize(bytes);
        }
        length = bytes;
    }
};

enum class WorkStart { Now, Held };

using ChunkStep = std::function<std::expected<void, FormatError>(std::uint64_t, ChunkSlot&)>;

enum class WipeAfterUse { No, Yes };

struct ChunkPass {
    std::uint64_t chunk_count = 0;
    std::size_t max_slot_bytes = 0;
    ChunkStep read;     // in index order, on one thread
    ChunkStep work;     // any order, on several threads
    ChunkStep consume;  // in index order, on the calling thread
    WipeAfterUse wipe = WipeAfterUse::No;
    // The workers' number is also bounded by the cores, and by this.
    unsigned most_workers = std::numeric_limits<unsigned>::max();
};

// Runs read → work → consume for every chunk, stopping at the first failure in index order.
// The read step runs on its own thread, work (sealing or opening) on a few more, over a ring of
// slots that bounds the bytes in flight; `consume` (writes and progress calls) runs on the calling
// thread in index order. So the bytes written, their order, the error returned and the progress
// calls are those of the one-chunk-at-a-time loop; chunks read or opened ahead of a failure or a
// cancellation are discarded unseen.
class ChunkPipeline {
  public:
    explicit ChunkPipeline(const ChunkPass& pass);
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;
    ~ChunkPipeline();

    // Starts the threads; with none (a single slot, or none could be started) each chunk is
    // read and worked on by `take` itself. With WorkStart::Held, chunks are only read until
    // release_work(): a decryption reads ahead while its key is derived.
    void start(WorkStart work = WorkStart::Now);
    void release_work();

    // The chunk `index` once read and worked on, in index order, on the calling thread.
    std::expected<ChunkSlot*, FormatError> take(std::uint64_t index);

    // Hands a taken chunk back once it is used: its plaintext is wiped here and now.
    void give_back(std::uint64_t index, ChunkSlot& slot);

    // Takes and consumes every chunk, starting the threads unless they were started.
    std::expected<void, FormatError> run();

  private:
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

    bool start_threads();
    void stop_and_join();
    ChunkSlot& slot_of(std::uint64_t index) { return slots_[index % slots_.size()]; }
    void read_loop();
    void work_loop();
    ChunkSlot& wait_ready(std::uint64_t index);
    void release(std::uint64_t index);

    const ChunkPass& pass_;
    std::vector<ChunkSlot> slots_;
    std::vector<std::uint64_t> ready_;  // per slot: the index whose work is done there
    unsigned workers_ = 1;
    bool started_ = false;
    bool threaded_ = false;
    std::optional<WorkPool> pool_;
    std::vector<std::future<void>> loops_;

    std::mutex mutex_;
    std::condition_variable slot_freed_;
    std::condition_variable chunk_read_;
    std::condition_variable chunk_done_;
    std::uint64_t consumed_ = 0;
    std::uint64_t read_count_ = 0;
    std::uint64_t next_work_ = 0;
    bool reading_done_ = false;
    bool work_held_ = false;
    bool stopping_ = false;
};

std::expected<void, FormatError> run_pass(const ChunkPass& pass);

}  // namespace kestrune
