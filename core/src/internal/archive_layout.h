// The bytes of the archive stream that a container holds: its layout and the entry header's
// codec, for the builder that writes it and the extractor that reads it.
//
// Layout (integers big-endian):
//
//   4  entry count
//   then each entry, in the walk's order (a folder before its content):
//   2  name length n
//   n  name: UTF-8, components separated by "/"
//   1  kind: 0 file, 1 folder
//   4  mode (the permission bits matter)
//   8  data length: 0 for a folder
//   …  a file's content as one raw DEFLATE stream
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "byte_stream.h"

namespace kestrune {

enum class EntryKind : std::uint8_t { File = 0, Folder = 1 };

// An entry's header up to its data length, which a long file's builder fills in once its data
// is written.
void put_entry_head(std::vector<std::uint8_t>& out, std::string_view name, EntryKind kind,
                    std::uint32_t mode);

// Exactly `out.size()` bytes; a stream that ends before is an invalid archive.
std::expected<void, ArchiveError> read_exact(ByteReader& reader, std::span<std::uint8_t> out);

std::expected<std::uint32_t, ArchiveError> read_entry_count(ByteReader& reader);

// An entry's name, checked to be UTF-8 and nothing more: what the name means is the reader's to
// judge before the rest of the header is read.
std::expected<std::string, ArchiveError> read_entry_name(ByteReader& reader);

struct EntryFields {
    EntryKind kind = EntryKind::File;
    std::uint32_t mode = 0;
    std::uint64_t data_length = 0;
};
// The header's fields after the name; a kind of neither is an invalid archive.
std::expected<EntryFields, ArchiveError> read_entry_fields(ByteReader& reader);

}  // namespace kestrune
