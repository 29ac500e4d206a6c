/*
 * Splits Unix path texts into parent, file name and stem without touching the file system, working
 * on byte offsets into the given text. The private helpers drop trailing separators and "."
 * components, then find where the last component starts and ends. parent, file_name and file_stem
 * build on that result, while join, holds_nul and shared_length stand alone.
 */
#include "path_text.h"

#include <algorithm>
#include <cstring>

namespace kestrune::path_text {
namespace {

// Length of `path` once trailing separators and trailing "." components are dropped; the
// root "/" and a leading "." are kept.
std::size_t trimmed_end(std::string_view path) {
    std::size_t end = path.size();
    while (true) {
        // The loop stops at length 1 so that a lone "/" survives; "a/./" trims to "a/.", then
        // "a/", then "a", length 1.
        while (end > 1 && path[end - 1] == '/') {
            --end;
        }
        // A "." that follows a separator is an inner or trailing current-folder component.
        if (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
            end -= 1;
            continue;
        }
        return end;
    }
}

struct LastComponent {
    std::size_t begin;  // where the last component starts
    std::size_t end;    // where it ends
};

std::optional<LastComponent> last_component(std::string_view path) {
    const std::size_t end = trimmed_end(path);
    // The path is empty, or it is root after trimming, as with "//" or "/./", so there is no last
    // component.
    if (end == 0 || (end == 1 && path[0] == '/')) {
        return std::nullopt;
    }
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return LastComponent{begin, end};
}

}  // namespace

std::optional<std::string> parent(std::string_view path) {
    const auto last = last_component(path);
    if (!last) {
        return std::nullopt;
    }
    // The text before the last component is trimmed again, so "a//b" gives "a" and "/b" gives "/".
    return std::string(path.substr(0, trimmed_end(path.substr(0, last->begin))));
}

std::optional<std::string> file_name(std::string_view path) {
    const auto last = last_component(path);
    if (!last) {
        return std::nullopt;
    }
    const std::string_view name = path.substr(last->begin, last->end - last->begin);
    if (name == "." || name == "..") {
        return std::nullopt;
    }
    return std::string(name);
}

std::optional<std::string> file_stem(std::string_view path) {
    auto name = file_name(path);
    if (!name) {
        return std::nullopt;
    }
    const std::size_t dot = name->rfind('.');
    // A dot at index 0, as in ".profile", leaves the whole name as the stem; "a.tar.gz" keeps
    // "a.tar".
    if (dot == std::string::npos || dot == 0) {
        return name;
    }
    name->resize(dot);
    return name;
}

bool holds_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

std::string join(std::string_view folder, std::string_view name) {
    if (name.starts_with('/') || folder.empty()) {
        return std::string(name);
    }
    std::string joined(folder);
    if (!joined.ends_with('/')) {
        joined += '/';
    }
    joined += name;
    return joined;
}

std::size_t shared_length(std::string_view a, std::string_view b) {
    const std::size_t most = std::min(a.size(), b.size());
    std::size_t same = 0;
    // Compares eight-byte blocks first, then byte by byte: "abcdefghij" against "abcdefghiX"
    // matches one block (8), then one more byte, giving 9.
    while (same + 8 <= most && std::memcmp(a.data() + same, b.data() + same, 8) == 0) {
        same += 8;
    }
    while (same < most && a[same] == b[same]) {
        ++same;
    }
    return same;
}

}  // namespace kestrune::path_text
