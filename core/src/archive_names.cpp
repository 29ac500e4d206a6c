// Entry names: what the reader accepts as a relative path below the destination.
#include "archive.h"

#include <algorithm>

#include "utf8.h"

namespace kestrune {

// Generated: every code point that is not the smallest of its case class, with that smallest
// one, in code point order.
extern const char32_t kCaseFold[][2];
extern const std::size_t kCaseFoldCount;

namespace fs = std::filesystem;

std::expected<fs::path, ArchiveError> validate_relative_path(std::string_view name) {
    auto normal = normal_relative_name(name);
    if (!normal) {
        return std::unexpected(normal.error());
    }
    return fs::path(std::move(*normal));
}

std::expected<std::string, ArchiveError> normal_relative_name(std::string_view name) {
    auto refuse = [name] { return std::unexpected(ArchiveError::unsafe_path(std::string(name))); };
    // No file system can hold a NUL byte in a name.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
        return refuse();
    }
    std::string result;
    result.reserve(name.size());
    bool first = true;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view part = name.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty()) {
            continue;
        }
        if (part == "..") {
            return refuse();
        }
        if (part == ".") {
            if (first) {
                return refuse();
            }
            continue;
        }
        first = false;
        if (!result.empty()) {
            result.push_back('/');
        }
        result.append(part);
    }
    if (result.empty()) {
        return refuse();
    }
    return result;
}

namespace {

char32_t folded(char32_t c) {
    if (c < 0x80) {
        return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
    }
    const auto* end = kCaseFold + kCaseFoldCount;
    const auto* it = std::lower_bound(
        kCaseFold, end, c, [](const char32_t(&pair)[2], char32_t v) { return pair[0] < v; });
    return it != end && (*it)[0] == c ? (*it)[1] : c;
}

}  // namespace

std::string same_file_key(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    std::size_t component_start = 0;
    // vfat and exFAT drop a component's trailing dots, Windows its trailing spaces too.
    auto end_component = [&] {
        while (key.size() > component_start && (key.back() == '.' || key.back() == ' ')) {
            key.pop_back();
        }
    };
    for (std::size_t i = 0; i < name.size();) {
        // Most names are ASCII: one byte, one comparison.
        if (const auto byte = static_cast<unsigned char>(name[i]); byte < 0x80) {
            if (byte == '/') {
                end_component();
                key.push_back('/');
                component_start = key.size();
            } else {
                key.push_back(static_cast<char>(folded(byte)));
            }
            ++i;
            continue;
        }
        const utf8::Step step = utf8::step_at(name, i);
        if (step.length == 0) {
            key.append(name.substr(i, step.invalid));  // checked names are valid; kept as is
            i += step.invalid;
            continue;
        }
        if (step.code_point == '/') {
            end_component();
            key.push_back('/');
            component_start = key.size();
        } else {
            utf8::append(key, folded(step.code_point));
        }
        i += step.length;
    }
    end_component();
    return key;
}

}  // namespace kestrune
