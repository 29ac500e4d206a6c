/*
 * Lists folders for the browsing panels: the root places for the empty path, otherwise one
 * folder's entries as EntryInfo rows holding display name, path, size text and kind label. Names
 * are read first, then each is examined with fstatat, on several threads for large folders, and
 * folders and files are each sorted by a lowercased key, folders first. Alongside, it formats
 * sizes and extension labels, cuts a path into breadcrumb segments, and resolves the ".."
 * components of a typed path with realpath so that the folder opened is named without them.
 */
#include "fs_browser.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "io.h"
#include "path_text.h"
#include "qt_text.h"
#include "utf8.h"
#include "work_pool.h"

namespace kestrune::fs_browser {
namespace {

// Folder rows carry no size, so this text fills their size column.
constexpr const char* kFolderSize = "—";

// The message goes through IoError so it reads like the program's other I/O errors.
std::string os_text(int error) {
    return IoError::from_errno(error).display();
}

EntryInfo folder_entry(std::string name, std::string path, const char* kind) {
    return EntryInfo{.name = std::move(name),
                     .path = std::move(path),
                     .size = kFolderSize,
                     .kind = kind,
                     .is_dir = true};
}

EntryInfo file_entry(std::string name, std::string path, std::uint64_t length) {
    // The label is taken before path is moved into the row.
    std::string kind = extension_label(path);
    return EntryInfo{.name = std::move(name),
                     .path = std::move(path),
                     .size = format_size(length),
                     .kind = std::move(kind),
                     .is_dir = false};
}

// Status of each name, links not followed; none where it cannot be read. Large folders are
// examined on several threads: one fstatat per entry dominates a listing's cost.
std::vector<std::optional<struct stat>> stat_all(int dir_fd,
                                                 const std::vector<std::string>& names) {
    std::vector<std::optional<struct stat>> stats(names.size());
    auto stat_range = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            struct stat st {};
            if (::fstatat(dir_fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                stats[i] = st;
            }
        }
    };
    constexpr std::size_t kEntriesPerThread = 4096;
    // At most one share per 4096 names, capped by WorkPool::resolve(0): e.g. 10000 names give at
    // most 2 shares, and fewer than 8192 names are always examined on this thread.
    const std::size_t shares =
        std::min<std::size_t>(WorkPool::resolve(0), names.size() / kEntriesPerThread);
    if (shares <= 1) {
        stat_range(0, names.size());
        return stats;
    }
    // Rounded up so the shares cover every name: 10000 names in 2 shares give 5000 each, [5000,
    // 10000) for the pool and [0, 5000) here.
    const std::size_t share = (names.size() + shares - 1) / shares;
    // The first share stays on this thread; the pool goes before the results it writes.
    WorkPool pool(static_cast<unsigned>(shares - 1));
    std::vector<std::future<void>> handed_out;
    for (std::size_t begin = share; begin < names.size(); begin += share) {
        const std::size_t end = std::min(names.size(), begin + share);
        // The tasks hold stat_range and stats by reference, so each must finish before this
        // function returns; the get() loop below waits for them all.
        handed_out.push_back(pool.submit([&stat_range, begin, end] { stat_range(begin, end); }));
    }
    stat_range(0, std::min(names.size(), share));
    for (std::future<void>& done : handed_out) {
        // get() also passes on an exception thrown by a task.
        done.get();
    }
    return stats;
}

// Calls `visit(name, path, status)` for each readable entry of the open folder `dir_fd`, in the
// system's order, with the entry's own status (links not followed). A listing that fails part
// way shows what was read.
template <class Visit>
void for_each_entry(int dir_fd, const std::string& folder, Visit visit) {
    std::vector<std::string> names;
    FolderLister lister;
    // The result is discarded so that the names read before a failure are still listed.
    static_cast<void>(for_each_folder_entry(lister, dir_fd, [&names](const FolderEntry& entry) {
        names.emplace_back(entry.name);
        return true;
    }));
    const auto stats = stat_all(dir_fd, names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // An entry whose status cannot be read, e.g. one removed between the read and the fstatat,
        // is left out.
        if (stats[i]) {
            visit(names[i], path_text::join(folder, names[i]), *stats[i]);
        }
    }
}

// Opens `path` as a folder to list, following links as the user's path does.
UniqueFd open_folder(const std::string& path) {
    // The open fails for a path that is not a folder; the callers test the descriptor before using
    // it.
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool is_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII needs no Unicode tables: its full case mappings are the simple ones.
std::string shift_ascii_range(std::string text, char first, char last, int shift) {
    for (char& c : text) {
        if (c >= first && c <= last) {
            // For example shift_ascii_range("Ab", 'A', 'Z', 32) gives "ab".
            c = static_cast<char>(c + shift);
        }
    }
    return text;
}

std::string ascii_lowercase(std::string text) {
    return shift_ascii_range(std::move(text), 'A', 'Z', 'a' - 'A');
}

std::string ascii_uppercase(std::string text) {
    return shift_ascii_range(std::move(text), 'a', 'z', 'A' - 'a');
}

std::string sort_key(const std::string& display_name) {
    // Non-ASCII names are lowercased through QString, then turned back into UTF-8 bytes.
    if (is_ascii(display_name)) {
        return ascii_lowercase(display_name);
    }
    return gui::to_qstring(display_name).toLower().toStdString();
}

void sort_by_name(std::vector<EntryInfo>& entries) {
    std::vector<std::pair<std::string, EntryInfo>> keyed;
    keyed.reserve(entries.size());
    for (EntryInfo& e : entries) {
        // Each key is computed once per entry, not at every comparison.
        keyed.emplace_back(sort_key(e.name), std::move(e));
    }
    // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.clear();
    for (auto& [key, e] : keyed) {
        entries.push_back(std::move(e));
    }
}

}  // namespace

std::string to_display_text(const std::string& bytes) {
    // Bytes that are not valid UTF-8 are replaced, so the shown name may differ from the name on
    // disk, which the row's path keeps.
    return utf8::with_replacements(bytes);
}

std::string format_size(std::uint64_t bytes) {
    // For example 1023 gives "1023 o" and 1536 gives "1.5 Ko".
    if (bytes < 1024) {
        return std::to_string(bytes) + " o";
    }
    static constexpr const char* kUnits[] = {"Ko", "Mo", "Go", "To"};
    double x = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // To is the largest unit, so larger values stay in To, e.g. 2048 To gives "2048.0 To".
    while (x >= 1024.0 && unit + 1 < std::size(kUnits)) {
        x /= 1024.0;
        ++unit;
    }
    // to_chars rounds the exact binary value, ties to even, and ignores the locale.
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
    return std::string(buf, result.ptr) + " " + kUnits[unit];
}

std::string extension_label(const std::string& path) {
    const std::string name = path_text::file_name(path).value_or(std::string());
    // The last dot counts, e.g. "a.tar.gz" gives "gz"; a name whose only dot leads it, such as
    // ".bashrc", is labelled "Fichier".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return "Fichier";
    }
    const std::string extension = name.substr(dot + 1);
    // A trailing dot such as "name." or an extension that is not valid UTF-8 also gives "Fichier".
    if (extension.empty() || !utf8::is_valid(extension)) {
        return "Fichier";
    }
    if (is_ascii(extension)) {
        // For example "photo.jpg" gives "Fichier JPG".
        return "Fichier " + ascii_uppercase(extension);
    }
    return "Fichier " + gui::to_qstring(extension).toUpper().toStdString();
}

void push_mount_children(const std::string& folder, std::vector<EntryInfo>& out) {
    const UniqueFd dir = open_folder(folder);
    // A mount folder that does not exist or cannot be opened adds nothing.
    if (!dir) {
        return;
    }
    for_each_entry(
        dir.get(), folder, [&](const std::string& name, std::string path, const struct stat& st) {
            // The status does not follow links, so a link to a folder is not listed as a place.
            if (S_ISDIR(st.st_mode)) {
                out.push_back(folder_entry(to_display_text(name), std::move(path), "Lecteur"));
            }
        });
}

std::expected<std::vector<EntryInfo>, std::string> list_directory(const std::string& path) {
    if (path.empty()) {
        std::vector<EntryInfo> places;
        // The root comes first, then the folders found under /media, /mnt, /Volumes and
        // /run/media/<user>, in that order.
        places.push_back(folder_entry("Système de fichiers (/)", "/", "Lecteur"));
        push_mount_children("/media", places);
        push_mount_children("/mnt", places);
        push_mount_children("/Volumes", places);
        // USERNAME is tried only when USER is unset; with neither, /run/media is not read.
        const char* user = std::getenv("USER");
        if (user == nullptr) {
            user = std::getenv("USERNAME");
        }
        if (user != nullptr) {
            push_mount_children(path_text::join("/run/media", user), places);
        }
        return places;
    }
    // A NUL byte would cut the path handed to open, so the path is refused with the EINVAL text.
    if (path_text::holds_nul(path)) {
        return std::unexpected("Impossible d'ouvrir ce dossier : " + os_text(EINVAL));
    }
    const UniqueFd dir = open_folder(path);
    if (!dir) {
        // errno is read right after the failed open, before another call can change it.
        return std::unexpected("Impossible d'ouvrir ce dossier : " + os_text(errno));
    }
    std::vector<EntryInfo> folders;
    std::vector<EntryInfo> files;
    for_each_entry(
        dir.get(), path, [&](const std::string& name, std::string full, const struct stat& st) {
            std::string shown_name = to_display_text(name);
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(folder_entry(std::move(shown_name), std::move(full), "Dossier"));
            } else {
                files.push_back(file_entry(std::move(shown_name), std::move(full),
                                           static_cast<std::uint64_t>(st.st_size)));
            }
        });
    sort_by_name(folders);
    sort_by_name(files);
    // Folders then files, each group in its own sorted order.
    folders.insert(folders.end(), std::make_move_iterator(files.begin()),
                   std::make_move_iterator(files.end()));
    return folders;
}

std::optional<EntryInfo> describe_path(const std::string& path) {
    struct stat st {};
    // Unlike the listing, stat here follows links, so a link to a folder is described as a folder.
    if (path_text::holds_nul(path) || ::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // A path without a final name, such as "/", is shown whole.
    std::string shown_name = to_display_text(path_text::file_name(path).value_or(path));
    if (S_ISDIR(st.st_mode)) {
        return folder_entry(std::move(shown_name), path, "Dossier");
    }
    return file_entry(std::move(shown_name), path, static_cast<std::uint64_t>(st.st_size));
}

std::vector<BreadcrumbSegment> breadcrumb_segments(const std::string& path) {
    // The first segment is always present; its empty path stands for the root places.
    std::vector<BreadcrumbSegment> out{{.label = "Poste de travail", .path = ""}};
    if (path.empty()) {
        return out;
    }
    std::string running;
    std::size_t i = 0;
    // Leading slashes, however many, give a single "/" segment.
    if (path.front() == '/') {
        running = "/";
        out.push_back({.label = "/", .path = running});
        while (i < path.size() && path[i] == '/') {
            ++i;
        }
    }
    bool first = true;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(i, end - i);
        i = end;
        while (i < path.size() && path[i] == '/') {
            ++i;
        }
        // A "." counts only as the first component of a relative path.
        const bool leading_dot = part == "." && first && running.empty();
        first = false;
        if (part == "." && !leading_dot) {
            continue;
        }
        if (!running.empty() && !running.ends_with('/')) {
            running += '/';
        }
        running += part;
        // ".." stays in the running path without a segment of its own: "/a/../b" gives "/", "a"
        // (path "/a") and "b" (path "/a/../b").
        if (part != "." && part != "..") {
            out.push_back({.label = to_display_text(part), .path = running});
        }
    }
    return out;
}

std::string opened_folder(const std::string& path) {
    // The end of the last ".." component, and where the names after it start.
    std::size_t resolved_end = std::string::npos;
    // Running to path.size() inclusive also reads the last component; for "/a/../b" the ".." ends
    // at index 5, so resolved_end is 5.
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t end = path.find('/', i);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(i, end - i, "..") == 0) {
            resolved_end = end;
        }
        i = end + 1;
    }
    // A path without ".." is returned as typed.
    if (resolved_end == std::string::npos || path_text::holds_nul(path)) {
        return path;
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(path.substr(0, resolved_end).c_str(), nullptr), &std::free);
    if (!resolved) {
        // When the prefix cannot be resolved, e.g. a missing folder, the typed path is kept, so
        // opening it reports the error.
        return path;
    }
    std::string out = resolved.get();
    for (std::size_t i = resolved_end; i < path.size();) {
        std::size_t end = path.find('/', i);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string_view part = std::string_view(path).substr(i, end - i);
        // Empty and "." components are dropped; no ".." follows the resolved prefix, since
        // resolved_end marks the last one, so "/a/../b" gives "/b".
        if (!part.empty() && part != ".") {
            out = path_text::join(out, part);
        }
        i = end + 1;
    }
    return out;
}

}  // namespace kestrune::fs_browser
