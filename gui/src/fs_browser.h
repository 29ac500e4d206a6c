// The file-system side of the application's own file browser: listings, root places,
// breadcrumb trails and the size and kind labels. Reads only; keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::fs_browser {

// `name`, `size` and `kind` are display text; `path` keeps the system's bytes, so that a name
// that is not valid UTF-8 still leads back to its own file.
struct EntryInfo {
    std::string name;
    std::string path;
    std::string size;
    std::string kind;
    bool is_dir = false;
    bool operator==(const EntryInfo&) const = default;
};

// `label` is display text; `path` keeps the bytes, as EntryInfo's does.
struct BreadcrumbSegment {
    std::string label;
    std::string path;
    bool operator==(const BreadcrumbSegment&) const = default;
};

// The empty path lists the root places. The error is the display text for the error line.
std::expected<std::vector<EntryInfo>, std::string> list_directory(const std::string& path);
std::string format_size(std::uint64_t bytes);
std::string extension_label(const std::string& path);
std::optional<EntryInfo> describe_path(const std::string& path);
std::vector<BreadcrumbSegment> breadcrumb_segments(const std::string& path);
void push_mount_children(const std::string& folder, std::vector<EntryInfo>& out);

// The folder the system reaches for a typed `path`, spelt without "..": the system takes each
// ".." from the folder actually reached, links followed, so the part up to the last ".." is
// resolved and the names after it are appended ("." and empty components dropped). A path
// without "..", or one whose resolution fails, is returned unchanged.
std::string opened_folder(const std::string& path);

// Paths as display text: every invalid UTF-8 sequence becomes U+FFFD.
std::string to_display_text(const std::string& bytes);

}  // namespace kestrune::fs_browser
