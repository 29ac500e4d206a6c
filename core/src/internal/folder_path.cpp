/*
 * Makes and opens the folders of an extraction relative to descriptors, records each folder's id,
 * where it sits and its final mode, and sets those modes in a last pass. FolderPath keeps the last
 * entered path as one string plus one level per component, holding the component's end in that
 * string and its folder. enter keeps the levels shared with the new path, opens the last of them
 * again if its descriptor was dropped, then makes or opens each remaining component.
 * apply_folder_modes rebuilds a parent-to-children map from the record and goes depth first,
 * setting each folder's mode after its content.
 */
#include "folder_path.h"

#include "path_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrune {

std::optional<FileId> id_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

std::expected<FolderRef, IoError> open_folder(int parent, const std::string& name) {
    UniqueFd fd(::openat(parent, name.c_str(), kFolderOpenFlags));
    if (!fd) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return std::make_shared<const Folder>(std::move(fd));
}

std::expected<FolderRef, IoError> FolderPath::enter(std::string_view path) {
    keep_levels(shared_levels(path));
    // Only the last kept level needs a descriptor to go on from; a deep one may have had it
    // dropped.
    if (!levels_.empty() && !levels_.back().folder) {
        if (auto ok = reopen_last(); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // Starts past the kept prefix and its "/": with path_ "a/b" and path "a/b/c", start is 4.
    std::size_t start = path_.empty() ? 0 : path_.size() + 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const FolderRef& parent = levels_.empty() ? root_ : levels_.back().folder;
        auto folder = make_or_open(parent.get(), std::string(path.substr(start, end - start)));
        if (!folder) {
            return folder;
        }
        // The last level's descriptor is dropped before a deeper one is pushed once more than
        // kHeldFolderDepth levels are held, so the first 32 levels and the last keep theirs.
        if (levels_.size() > kHeldFolderDepth) {
            levels_.back().folder.reset();
        }
        // Appends from path_'s end, the separator included, so that path_ stays a prefix of
        // `path`.
        path_.append(path.substr(path_.size(), end - path_.size()));
        levels_.push_back({end, std::move(*folder)});
        start = end + 1;
    }
    return levels_.empty() ? root_ : levels_.back().folder;
}

void FolderPath::keep_levels(std::size_t count) {
    levels_.resize(count);
    // path_ is cut to where the last kept level's name ends.
    path_.resize(count == 0 ? 0 : levels_.back().end);
}

std::size_t FolderPath::shared_levels(std::string_view path) const {
    // Levels ending at or before the shared byte length count. With path_ "ab/cd" (ends 2 and 5),
    // "ab/ce" shares 4 bytes and keeps one level; "ab/cdx" shares 5, but 'x' follows, so also one.
    const std::size_t same = path_text::shared_length(path, path_);
    const auto past = std::upper_bound(levels_.begin(), levels_.end(), same,
                                       [](std::size_t at, const Level& l) { return at < l.end; });
    auto common = static_cast<std::size_t>(past - levels_.begin());
    // A level that ends where the paths part is shared only when `path` ends a component
    // there too.
    if (common > 0 && levels_[common - 1].end == same && same < path.size() && path[same] != '/') {
        --common;
    }
    return common;
}

std::string FolderPath::level_name(std::size_t i) const {
    // The name lies between the previous level's end plus its "/" and this level's end.
    const std::size_t start = i == 0 ? 0 : levels_[i - 1].end + 1;
    return path_.substr(start, levels_[i].end - start);
}

std::expected<FolderRef, IoError> FolderPath::make_or_open(const Folder* parent,
                                                           const std::string& name) {
    // Made owner-only; an existing entry is opened instead, and a symbolic link in its place fails
    // to open.
    const bool made = ::mkdirat(parent->fd(), name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        return std::unexpected(IoError::from_errno(errno));
    }
    auto folder = open_folder(parent->fd(), name);
    // Nothing is recorded when either id is unknown. try_emplace keeps the first mode and link
    // recorded for a folder.
    if (folder && (*folder)->id() && parent->id()) {
        const FileId id = *(*folder)->id();
        if (made) {
            record_.modes.try_emplace(id, default_mode_);
        }
        record_.links.try_emplace(id, FolderRecord::Link{*parent->id(), name});
    }
    return folder;
}

std::expected<void, IoError> FolderPath::reopen_last() {
    // Finds the deepest level above the last that still holds a descriptor, the root if none, then
    // opens each name below it in turn.
    std::size_t held = levels_.size() - 1;
    while (held > 0 && !levels_[held - 1].folder) {
        --held;
    }
    FolderRef folder = held == 0 ? root_ : levels_[held - 1].folder;
    for (std::size_t i = held; i < levels_.size(); ++i) {
        auto next = open_folder(folder->fd(), level_name(i));
        if (!next) {
            return std::unexpected(next.error());
        }
        folder = std::move(*next);
    }
    levels_.back().folder = std::move(folder);
    return {};
}

void apply_folder_modes(const Folder& root, const FolderRecord& record) {
    // With no mode to set, or no root id to start from, there is nothing to do.
    if (record.modes.empty() || !root.id()) {
        return;
    }
    using Children = std::vector<std::pair<std::string_view, FileId>>;
    std::unordered_map<FileId, Children, FileIdHash> children;
    // Only folders with a recorded mode are listed under their parent.
    for (const auto& [id, link] : record.links) {
        if (record.modes.contains(id)) {
            children[link.parent].emplace_back(link.name, id);
        }
    }
    auto children_of = [&children](const FileId& id) -> const Children* {
        const auto found = children.find(id);
        return found == children.end() ? nullptr : &found->second;
    };
    struct Level {
        FileId id;
        UniqueFd fd;  // empty for a deep level while one below it is open
        const Children* pending;
        std::size_t next = 0;
    };
    // An own descriptor for the root, which the stack owns and may drop and reopen like any level.
    UniqueFd fd(::openat(root.fd(), ".", kFolderOpenFlags));
    if (!fd) {
        return;
    }
    std::vector<Level> stack;
    stack.push_back({*root.id(), std::move(fd), children_of(*root.id())});
    for (;;) {
        Level& top = stack.back();
        if (top.pending != nullptr && top.next < top.pending->size()) {
            const auto& [name, id] = (*top.pending)[top.next++];
            UniqueFd child(::openat(top.fd.get(), std::string(name).c_str(), kFolderOpenFlags));
            // A child that cannot be opened or is no longer the recorded folder is skipped with
            // everything below it.
            if (!child || id_of(child.get()) != std::optional(id)) {
                continue;
            }
            // The same depth bound as for entering: the parent's descriptor is dropped and found
            // again through ".." on the way back.
            if (stack.size() > kHeldFolderDepth) {
                top.fd.reset();
            }
            stack.push_back({id, std::move(child), children_of(id)});
            continue;
        }
        if (stack.size() == 1) {
            break;  // the destination itself: not ours to set
        }
        // All its children are done, so its mode can be set now.
        Level done = std::move(stack.back());
        stack.pop_back();
        Level& parent = stack.back();
        // Before the mode is set: it may take away the search permission ".." needs.
        UniqueFd up(parent.fd ? -1 : ::openat(done.fd.get(), "..", kFolderOpenFlags));
        ::fchmod(done.fd.get(), record.modes.at(done.id));
        if (!parent.fd) {
            // If ".." is not the recorded parent, the way back up is gone and the pass ends.
            if (!up || id_of(up.get()) != std::optional(parent.id)) {
                break;
            }
            parent.fd = std::move(up);
        }
    }
}

}  // namespace kestrune
