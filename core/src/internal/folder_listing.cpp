#include "folder_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
        const int error = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
        children.push_back({std::move(name), st.st_mode, FileId{st.st_dev, st.st_ino},
                            static_cast<std::uint64_t>(st.st_size), error});
    }
    return children;
}

FolderFd hold(UniqueFd fd) {
    return std::make_shared<const UniqueFd>(std::move(fd));
}

std::size_t Lookahead::hand_out(const FolderFd& parent, const std::vector<Child>& children,
                                std::size_t from, std::size_t limit, std::vector<Ahead>& ahead,
                                std::size_t waiting) {
    std::size_t next = from;
    for (; next < children.size() && waiting < limit; ++next) {
        const Child& child = children[next];
        if (child.stat_error != 0 || !S_ISDIR(child.mode) || !utf8::is_valid(child.name)) {
            continue;
        }
        if (held_.fetch_add(1, std::memory_order_relaxed) >= kInAll) {
            held_.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        Ahead& taken = ahead.emplace_back();
        ++waiting;
        taken.index = next;
        taken.parent = parent;
        taken.claim = std::make_shared<AheadClaim>();
        taken.claim->held = &held_;
        taken.share = ClaimShare(taken.claim);
        taken.done = pool_.submit(
            [this, parent, task = ClaimShare(taken.claim), child = Child(child)] {
                return task.claim().claimed.exchange(true) ? Opening{}
                                                           : open_and_list(parent, child);
            },
            Urgency::Urgent);
    }
    return next;
}

Opening Lookahead::opening_of(Ahead& ahead, const Child& child) {
    Opening opening =
        ahead.claim->claimed.exchange(true) ? ahead.done.get() : open_and_list(ahead.parent, child);
    ahead.share.let_go();
    return opening;
}

Opening Lookahead::open_and_list(const FolderFd& parent, const Child& child) {
    Opening opening{open_seen(parent->get(), child.name.c_str(), S_IFDIR, child.id), nullptr,
                    std::nullopt};
    if (!opening.opened || opening.opened->found != Found::Seen) {
        return opening;
    }
    opening.fd = hold(std::move(opening.opened->fd));
    Listed& listed = opening.listed.emplace(Listed{list_folder(opening.fd->get()), {}, 0});
    if (listed.children) {
        listed.next = hand_out(opening.fd, *listed.children, 0, kByListing, listed.ahead, 0);
    }
    return opening;
}

}  // namespace kestrune::listing
