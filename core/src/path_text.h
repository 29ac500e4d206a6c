// Unix path pieces on path texts, with the usual component rules: repeated "/" and inner "."
// components do not count, a trailing "/" is ignored, and "/" is a root without parent or name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::path_text {

// The path without its last component; none for "/" and for the empty path. A one-component
// relative path has the empty parent.
std::optional<std::string> parent(std::string_view path);

// The last component when it is a name; none for "/", "..", "." and the empty path.
std::optional<std::string> file_name(std::string_view path);

// The file name without its last extension; a name whose only "." is its first character is
// all stem.
std::optional<std::string> file_stem(std::string_view path);

// True when the path holds a NUL byte. The system would read such a path only up to the NUL,
// so another file than the one named: it must not be handed over at all.
bool holds_nul(std::string_view path);

// `folder` followed by `name`, with one separator between them unless `folder` is empty or
// already ends with one; an absolute `name` replaces `folder`. An empty `name` leaves a
// trailing separator.
std::string join(std::string_view folder, std::string_view name);

// How many leading bytes two texts share, compared a word at a time: deep names are long.
std::size_t shared_length(std::string_view a, std::string_view b);

}  // namespace kestrune::path_text
