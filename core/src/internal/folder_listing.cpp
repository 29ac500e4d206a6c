/*
 * Lists a folder's children from its descriptor, sorted by name bytes and each given its own
 * status, and opens and lists child folders ahead of the walk on a few threads. A place is a chain
 * of shared parent records, and walked_before orders two places by climbing to where their chains
 * meet; the task heap uses that order so that a thread takes the folder the walk would reach
 * first. Each folder taken ahead has an AheadClaim that the walk (opening_of) and its task race to
 * claim with one exchange. The loser of that race either skips it or waits on the future. held_
 * counts the folders ahead against kInAll, and a slot is given back only when both sides have let
 * go.
 */
#include "folder_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "utf8.h"

namespace kestrune::listing {

namespace {

// The names in the folder `fd`, read straight from its descriptor: no second descriptor nor
// stream for listing it. Not inlined: the lister's buffer stays out of its callers' frames.
[[gnu::noinline]] std::expected<void, IoError> list_names(int fd, std::vector<std::string>& names) {
    FolderLister lister;
    return for_each_folder_entry(lister, fd, [&](FolderEntry entry) {
        names.emplace_back(entry.name);
        return true;
    });
}

}  // namespace

// The children of the folder `fd`.
Listing list_folder(int fd) {
    std::vector<std::string> names;
    if (auto listed = list_names(fd, names); !listed) {
        return std::unexpected(listed.error());
    }
    // std::string compares through char_traits<char>, i.e. as unsigned bytes.
    std::ranges::stable_sort(names);
    std::vector<Child> children;
    children.reserve(names.size());
    for (auto& name : names) {
        struct stat st {};
        // A failed fstatat leaves st zeroed and keeps errno in the child instead of failing the
        // listing; hand_out skips such children.
        const int error = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
        children.push_back({std::move(name), st.st_mode, FileId{st.st_dev, st.st_ino},
                            static_cast<std::uint64_t>(st.st_size), error});
    }
    return children;
}

FolderFd hold(UniqueFd fd) {
    return std::make_shared<const UniqueFd>(std::move(fd));
}

PlaceRef place_below(const PlaceRef& parent, std::size_t index) {
    // A top place, with no parent, has depth 0; each place below is one deeper.
    return std::make_shared<const Place>(parent, index, parent ? parent->depth + 1 : 0);
}

bool walked_before(const Place* a, const Place* b) {
    if (a == b) {
        return false;
    }
    // A folder comes after those above it.
    while (a->depth > b->depth) {
        a = a->parent.get();
        if (a == b) {
            return false;
        }
    }
    // Only b is deeper here: if climbing from b meets a, a is b's ancestor and comes first.
    while (b->depth > a->depth) {
        b = b->parent.get();
        if (a == b) {
            return true;
        }
    }
    // At equal depth and distinct, both climb until they are siblings, whose indexes decide: a at
    // index 3 and b at index 5 under the same parent give true. Top places have null parents, so
    // their indexes compare directly.
    while (a->parent != b->parent) {
        a = a->parent.get();
        b = b->parent.get();
    }
    return a->index < b->index;
}

namespace {

// For the heap of tasks: the task walked last sinks.
struct WalkedLater {
    template <class T>
    bool operator()(const T& a, const T& b) const {
        // Arguments are swapped so that the max-heap of the standard heap algorithms keeps the
        // folder walked first on top.
        return walked_before(b.place.get(), a.place.get());
    }
};

}  // namespace

Lookahead::Lookahead(unsigned threads) {
    // Clamped to between 1 and kThreads: 0 gives 1 thread, 8 gives 2.
    const unsigned count = std::min(kThreads, std::max(1u, threads));
    // Threads that cannot be started are done without: with none, the walk lists every folder
    // itself.
    try {
        threads_.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] { serve(); });
        }
    } catch (const std::exception&) {
    }
}

Lookahead::~Lookahead() {
    // Tasks are taken out under the lock and destroyed after the joins; their ClaimShares let go
    // then, and their futures are left without a value.
    std::vector<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void Lookahead::serve() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // Once stopping, a thread returns even with tasks still queued.
            queued_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) {
                return;
            }
            // pop_heap moves the top, the folder walked first, to the back.
            std::ranges::pop_heap(tasks_, WalkedLater{});
            task = std::move(tasks_.back());
            tasks_.pop_back();
        }
        task.run();
    }
}

std::size_t Lookahead::hand_out(const FolderFd& parent, const PlaceRef& place,
                                const std::vector<Child>& children, std::size_t from,
                                std::size_t limit, std::vector<Ahead>& ahead, std::size_t waiting) {
    // With no threads nothing is taken ahead, and the search stays at `from`.
    if (threads_.empty()) {
        return from;
    }
    std::size_t next = from;
    for (; next < children.size() && waiting < limit; ++next) {
        const Child& child = children[next];
        if (child.stat_error != 0 || !S_ISDIR(child.mode) || !utf8::is_valid(child.name)) {
            continue;
        }
        // A slot is reserved before the check and given back when over the bound: with held_ at
        // 128, fetch_add returns 128, so the slot is undone and the search stops at this child,
        // where a later call resumes.
        if (held_.fetch_add(1, std::memory_order_relaxed) >= kInAll) {
            held_.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        Ahead& taken = ahead.emplace_back();
        ++waiting;
        taken.index = next;
        taken.parent = parent;
        taken.place = place_below(place, next);
        // holders starts at 2: the walk's share stored in taken.share and the task's copy captured
        // below.
        taken.claim = std::make_shared<AheadClaim>();
        taken.claim->held = &held_;
        taken.share = ClaimShare(taken.claim);
        std::packaged_task<Opening()> run(
            [this, parent, at = taken.place, task = ClaimShare(taken.claim), child = Child(child)] {
                // The task runs the opening only if the walk has not claimed the folder first;
                // otherwise it returns an empty Opening.
                return task.claim().claimed.exchange(true) ? Opening{}
                                                           : open_and_list(parent, at, child);
            });
        taken.done = run.get_future();
        try {
            std::lock_guard lock(mutex_);
            tasks_.push_back({taken.place, std::move(run)});
            std::ranges::push_heap(tasks_, WalkedLater{});
        } catch (...) {
            // Never queued, it would never be ready: it goes before the failure does.
            ahead.pop_back();
            throw;
        }
        queued_.notify_one();
    }
    return next;
}

Opening Lookahead::opening_of(Ahead& ahead, const Child& child) {
    // Whoever claims first does the work: if the task already has it, the walk waits on its
    // future.
    Opening opening = ahead.claim->claimed.exchange(true)
                          ? ahead.done.get()
                          : open_and_list(ahead.parent, ahead.place, child);
    // Letting go of the walk's share frees the slot once the task's share has gone too.
    ahead.share.let_go();
    return opening;
}

Opening Lookahead::open_and_list(const FolderFd& parent, const PlaceRef& place,
                                 const Child& child) {
    Opening opening{open_seen(parent->get(), child.name.c_str(), S_IFDIR, child.id), nullptr,
                    std::nullopt};
    // A failed open, or an entry that is no longer the folder seen, is returned without a listing.
    if (!opening.opened || opening.opened->found != Found::Seen) {
        return opening;
    }
    opening.fd = hold(std::move(opening.opened->fd));
    Listed& listed = opening.listed.emplace(Listed{list_folder(opening.fd->get()), {}, 0});
    if (listed.children) {
        // Each listing hands out up to kByListing of its own child folders with none waiting yet,
        // so that a descent finds them started.
        listed.next = hand_out(opening.fd, place, *listed.children, 0, kByListing, listed.ahead, 0);
    }
    return opening;
}

}  // namespace kestrune::listing
