// Folders listed by their descriptors, and listed ahead of the walk on threads of their own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_walk.h"

namespace kestrune::listing {

// A child of a folder as the walk saw it: its own status, or the error that gave. Its path and
// archive name are made from its folder's when needed: held for every child of every folder on
// the way down, they would grow with the square of the depth.
struct Child {
    std::string name;
    mode_t mode = 0;
    FileId id;
    std::uint64_t size = 0;
    int stat_error = 0;
};

// A folder's children, in the byte order of their names.
using Listing = std::expected<std::vector<Child>, IoError>;

// The children of the folder `fd`.
Listing list_folder(int fd);

// `fd`, shared by whatever needs the folder open.
FolderFd hold(UniqueFd fd);

// Where a folder comes in the walk: its parent's place and its index among the parent's
// children (a chosen input's number for a top folder). Shared by the folders below, so that
// the places of a chain of folders cost one record each.
struct Place {
    mutable std::shared_ptr<const Place> parent;
    std::size_t index = 0;
    std::size_t depth = 0;

    Place(std::shared_ptr<const Place> above, std::size_t at, std::size_t level)
        : parent(std::move(above)), index(at), depth(level) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Lets go of the places above one by one: freed from the bottom, a deep chain would
    // free each in its child's destructor, one stack frame per level.
    ~Place() {
        std::shared_ptr<const Place> up = std::move(parent);
        while (up && up.use_count() == 1) {
            std::shared_ptr<const Place> next = std::move(up->parent);
            up = std::move(next);
        }
    }
};
using PlaceRef = std::shared_ptr<const Place>;

PlaceRef place_below(const PlaceRef& parent, std::size_t index);

// Whether the walk reaches the folder at `a` before the one at `b`. Costs the steps from both
// up to where their ways part, few for folders near each other.
bool walked_before(const Place* a, const Place* b);

struct Ahead;

// A folder's children, and the first of its child folders already on their way.
struct Listed {
    Listing children;
    std::vector<Ahead> ahead;
    std::size_t next = 0;  // where the search for more folders to take ahead goes on
};

// A child folder opened as the walk saw it, and when that is the folder, its descriptor and
// listing.
struct Opening {
    std::expected<Opened, IoError> opened;
    FolderFd fd;
    std::optional<Listed> listed;
};

// Whether a child folder taken ahead has been claimed by the walk or by a listing thread, and
// its place in the lookahead's bound. The place is held by the walk's side until it has the
// folder, and by the task until that ends: a task the walk got ahead of still holds the parent's
// descriptor while it waits to run.
struct AheadClaim {
    std::atomic<bool> claimed{false};
    std::atomic<int> holders{2};
    std::atomic<std::size_t>* held = nullptr;

    // A side that lets go before the folder was claimed no longer wants it: the task that
    // has not started skips it.
    void let_go() noexcept {
        claimed.store(true, std::memory_order_relaxed);
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            held->fetch_sub(1, std::memory_order_relaxed);
        }
    }
};

// One side's hold on an AheadClaim, let go once.
class ClaimShare {
  public:
    ClaimShare() = default;
    explicit ClaimShare(std::shared_ptr<AheadClaim> claim) : claim_(std::move(claim)) {}
    ClaimShare(ClaimShare&& other) noexcept : claim_(std::move(other.claim_)) {}
    ClaimShare& operator=(ClaimShare&& other) noexcept {
        if (this != &other) {
            let_go();
            claim_ = std::move(other.claim_);
        }
        return *this;
    }
    ~ClaimShare() { let_go(); }

    AheadClaim& claim() const { return *claim_; }
    void let_go() noexcept {
        if (claim_) {
            claim_->let_go();
            claim_.reset();
        }
    }

  private:
    std::shared_ptr<AheadClaim> claim_;
};

// A child folder opened and listed on another thread before the walk reaches it, or by the
// walk itself when no thread has started on it: whichever claims it first.
struct Ahead {
    std::size_t index = 0;  // among its parent's children
    FolderFd parent;
    PlaceRef place;
    std::shared_ptr<AheadClaim> claim;
    std::future<Opening> done;
    ClaimShare share;  // the walk's, let go once it has the folder
};

// Opens and lists child folders before the walk reaches them, on threads of their own (behind
// the compression's tasks they would keep the walk waiting); each listing does the same for
// the first folders it finds, so that a descent does not wait either. These calls, and the
// status of every entry, are most of the walk's time. The threads take the folder the walk
// reaches first: in the order they were handed out, the walk finds most of them not started
// and lists them itself. Bounded in all, since each folder taken ahead holds its parent's
// descriptor, or its own once listed, until the walk takes it; the tasks own what they use, so
// that none has to be waited for.
class Lookahead {
  public:
    static constexpr std::size_t kPerFolder = 8;  // as the walk goes through a folder
    static constexpr std::size_t kByListing = 2;  // by each listing, for the descent
    static constexpr std::size_t kInAll = 128;
    // More threads only take cores from the compression and meet each other in the kernel:
    // with four, a warm tree of small files builds in a sixth more time, and a cold one no
    // faster.
    static constexpr unsigned kThreads = 2;

    explicit Lookahead(unsigned threads);
    ~Lookahead();
    Lookahead(const Lookahead&) = delete;
    Lookahead& operator=(const Lookahead&) = delete;

    // Hands out the child folders from `from` on, while fewer than `limit` are `waiting` and
    // the bound in all allows; returns where the search stopped. `parent` is at `place`.
    std::size_t hand_out(const FolderFd& parent, const PlaceRef& place,
                         const std::vector<Child>& children, std::size_t from, std::size_t limit,
                         std::vector<Ahead>& ahead, std::size_t waiting);

    // The child folder `child`, taken ahead as `ahead`.
    Opening opening_of(Ahead& ahead, const Child& child);

  private:
    struct Task {
        PlaceRef place;
        std::packaged_task<Opening()> run;
    };

    Opening open_and_list(const FolderFd& parent, const PlaceRef& place, const Child& child);
    void serve();

    std::atomic<std::size_t> held_{0};
    std::mutex mutex_;
    std::condition_variable queued_;
    std::vector<Task> tasks_;  // a heap, the folder walked first on top
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // last: they use the rest
};

}  // namespace kestrune::listing
