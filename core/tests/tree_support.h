// Fixtures for the archive and pipeline tests: hand-built streams, snapshots of restored trees,
// and running a check as an unprivileged user.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compress.h"
#include "test_support.h"

namespace kestrune {

// Appends one entry record to a hand-built stream.
class StreamBuilder {
  public:
    explicit StreamBuilder(std::uint32_t count) { put(count, 4); }
    StreamBuilder& entry(std::string_view name, std::uint8_t kind, std::uint32_t mode,
                         std::span<const std::uint8_t> data) {
        put(name.size(), 2);
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(kind);
        put(mode, 4);
        put(data.size(), 8);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    StreamBuilder& file(std::string_view name, std::string_view content,
                        std::uint32_t mode = 0100644) {
        auto data =
            compress_bytes({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
        return entry(name, 0, mode, *data);
    }
    StreamBuilder& folder(std::string_view name, std::uint32_t mode = 040755) {
        return entry(name, 1, mode, {});
    }
    std::vector<std::uint8_t> bytes;

  private:
    void put(std::uint64_t value, int size) {
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
};

struct TreeNode {
    bool is_dir = false;
    std::uint32_t perm = 0;
    std::string content;
    bool operator==(const TreeNode&) const = default;
};
using Tree = std::map<std::string, TreeNode>;

// Every object under `root`, by relative path, with permission bits and file content.
inline Tree snapshot(const std::filesystem::path& root) {
    Tree tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        TreeNode node{S_ISDIR(st.st_mode), static_cast<std::uint32_t>(st.st_mode & 07777), {}};
        if (!node.is_dir) {
            auto bytes = read_bytes(it->path());
            node.content.assign(bytes.begin(), bytes.end());
        }
        tree[std::filesystem::relative(it->path(), root).string()] = std::move(node);
    }
    return tree;
}

// Objects named like the engine's temporaries, anywhere under `folder`.
inline std::vector<std::string> leftovers(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& [path, node] : snapshot(folder)) {
        if (std::filesystem::path(path).filename().string().starts_with(".kestrune-")) {
            found.push_back(path);
        }
    }
    return found;
}

inline std::string as_string(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Runs `check` in a child process as user and group 65534 when the tests run as root (root
// ignores permissions), in this process otherwise. Returns the check's status, or nullopt
// when the identity cannot be changed.
inline std::optional<int> run_unprivileged(const std::function<int()>& check) {
    if (::geteuid() != 0) {
        return check();
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(77);
        }
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) {
        return -1;
    }
    if (WEXITSTATUS(status) == 77) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

// A folder under the system's temporary folder that user 65534 may use as its own.
class SharedScratchDir {
  public:
    SharedScratchDir() {
        ::chmod(scratch_.path().c_str(), 0755);
        path_ = scratch_.path() / "shared";
        std::filesystem::create_directory(path_);
        if (::geteuid() == 0) {
            [[maybe_unused]] int ignored = ::chown(path_.c_str(), 65534, 65534);
        }
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    ScratchDir scratch_;
    std::filesystem::path path_;
};

}  // namespace kestrune
