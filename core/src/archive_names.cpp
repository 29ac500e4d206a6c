// Entry names: what the reader accepts as a relative path below the destination.
#include "archive.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "utf8.h"

namespace kestrune {

// Generated: every code point that is not the smallest of its case class, with that smallest
// one, in code point order.
extern const char32_t kCaseFold[][2];
extern const std::size_t kCaseFoldCount;

namespace fs = std::filesystem;

namespace {

// Eight name bytes at once, each in its own lane: byte order does not matter, as long as every
// word is loaded the same way.
constexpr std::uint64_t kLanes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

std::uint64_t word_at(std::string_view text, std::size_t i) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    return word;
}

// The high bit of each lane that holds `byte`, exactly (no carry crosses lanes).
std::uint64_t lanes_equal(std::uint64_t word, unsigned char byte) {
    const std::uint64_t x = word ^ (kLanes * byte);
    return ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
}

// Whether a name needs no rewriting: no NUL, no empty component and none that starts with "."
// (so neither "." nor ".."), nor "/" at either end. Others, ".hidden" ones included, take the
// component by component reading; the answer is the same.
bool plainly_normal(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '.' || name.back() == '/') {
        return false;
    }
    std::size_t i = 0;
    // Each lane of `next` holds the byte after the one in the same lane of `word`.
    for (; i + sizeof(std::uint64_t) < name.size(); i += sizeof(std::uint64_t)) {
        const std::uint64_t word = word_at(name, i);
        const std::uint64_t next = word_at(name, i + 1);
        const std::uint64_t starts = lanes_equal(word, '/');
        if ((lanes_equal(word, '\0') |
             (starts & (lanes_equal(next, '/') | lanes_equal(next, '.')))) != 0) {
            return false;
        }
    }
    for (; i < name.size(); ++i) {
        if (name[i] == '\0' || (name[i] == '/' && (name[i + 1] == '/' || name[i + 1] == '.'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<fs::path, ArchiveError> validate_relative_path(std::string_view name) {
    auto normal = normal_relative_name(name);
    if (!normal) {
        return std::unexpected(normal.error());
    }
    return fs::path(std::move(*normal));
}

std::expected<std::string, ArchiveError> normal_relative_name(std::string_view name) {
    if (plainly_normal(name)) {
        return std::string(name);
    }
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

// The lanes of an ASCII word that hold 'a' to 'z' (adding never carries out of a lane below
// 0x80).
std::uint64_t small_letters(std::uint64_t word) {
    const std::uint64_t from_a = word + kLanes * (0x80 - 'a');
    const std::uint64_t past_z = word + kLanes * (0x80 - 'z' - 1);
    return from_a & ~past_z & kHighBits;
}

// Whether an ASCII word folds lane by lane with nothing to drop: it holds no "." or " ", and
// when it ends a component, the byte of the key before it is neither.
bool word_folds_alone(std::uint64_t word, char before) {
    if ((word & kHighBits) != 0 || (lanes_equal(word, '.') | lanes_equal(word, ' ')) != 0) {
        return false;
    }
    return lanes_equal(word, '/') == 0 || (before != '.' && before != ' ');
}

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
    // Written in place: no code point folds to a longer one, so a key is at most its name's
    // length; a longer fold would only grow the room.
    std::string key(name.size(), '\0');
    std::size_t out = 0;
    // vfat and exFAT drop a component's trailing dots, Windows its trailing spaces too; the "/"
    // before the component is neither, and stops the trimming.
    auto end_component = [&] {
        while (out > 0 && (key[out - 1] == '.' || key[out - 1] == ' ')) {
            --out;
        }
    };
    for (std::size_t i = 0; i < name.size();) {
        // Eight ASCII bytes at once when none of them ends a component that may lose its end.
        if (i + sizeof(std::uint64_t) <= name.size() && out + sizeof(std::uint64_t) <= key.size()) {
            std::uint64_t word = word_at(name, i);
            if (word_folds_alone(word, out == 0 ? '\0' : key[out - 1])) {
                word -= small_letters(word) >> 2;  // 'a' - 'A' is 0x20, the lane's high bit >> 2
                std::memcpy(key.data() + out, &word, sizeof word);
                out += sizeof word;
                i += sizeof word;
                continue;
            }
        }
        // Most names are ASCII: one byte, one comparison.
        if (const auto byte = static_cast<unsigned char>(name[i]); byte < 0x80) {
            if (byte == '/') {
                end_component();
            }
            key[out++] = static_cast<char>(folded(byte));
            ++i;
            continue;
        }
        const utf8::Step step = utf8::step_at(name, i);
        // Checked names are valid; anything else is kept as is.
        std::string piece(name.substr(i, step.invalid));
        if (step.length != 0) {
            piece.clear();
            utf8::append(piece, folded(step.code_point));
        }
        if (out + piece.size() > key.size()) {
            key.resize(out + piece.size());
        }
        std::memcpy(key.data() + out, piece.data(), piece.size());
        out += piece.size();
        i += step.length != 0 ? step.length : step.invalid;
    }
    end_component();
    key.resize(out);
    return key;
}

}  // namespace kestrune
