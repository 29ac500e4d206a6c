/*
 * Encodes an entry header and decodes the stream's count, names and fixed fields from a
 * ByteReader. A short read becomes an invalid archive, and a failed read becomes an IO error. Each
 * reader takes exactly its field's bytes, so callers must follow the layout: count first, then for
 * each entry its name before its fields.
 */
#include "archive_layout.h"

#include <array>

#include "utf8.h"

namespace kestrune {

void put_entry_head(std::vector<std::uint8_t>& out, std::string_view name, EntryKind kind,
                    std::uint32_t mode) {
    put_be(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<std::uint8_t>(kind));
    put_be(out, mode);
}

std::expected<void, ArchiveError> read_exact(ByteReader& reader, std::span<std::uint8_t> out) {
    auto n = reader.read(out);
    if (!n) {
        return std::unexpected(ArchiveError::from_io(n.error()));
    }
    // A read that returns fewer bytes than the span, such as 3 of 4, counts as an invalid archive
    // and is not retried.
    if (*n != out.size()) {
        return std::unexpected(ArchiveError::invalid_archive());
    }
    return {};
}

std::expected<std::uint32_t, ArchiveError> read_entry_count(ByteReader& reader) {
    std::array<std::uint8_t, 4> bytes;
    if (auto ok = read_exact(reader, bytes); !ok) {
        return std::unexpected(ok.error());
    }
    return get_be<std::uint32_t>(bytes);
}

std::expected<std::string, ArchiveError> read_entry_name(ByteReader& reader) {
    std::array<std::uint8_t, 2> length;
    if (auto ok = read_exact(reader, length); !ok) {
        return std::unexpected(ok.error());
    }
    std::string name(get_be<std::uint16_t>(length), '\0');
    if (auto ok = read_exact(reader, {reinterpret_cast<std::uint8_t*>(name.data()), name.size()});
        !ok) {
        return std::unexpected(ok.error());
    }
    if (!utf8::is_valid(name)) {
        return std::unexpected(ArchiveError::invalid_archive());
    }
    return name;
}

std::expected<EntryFields, ArchiveError> read_entry_fields(ByteReader& reader) {
    std::array<std::uint8_t, 13> fields;  // kind, mode, data length
    if (auto ok = read_exact(reader, fields); !ok) {
        return std::unexpected(ok.error());
    }
    // The 13 bytes are the kind at offset 0, the mode at 1–4 and the data length at 5–12. Any kind
    // above Folder's value of 1 is rejected.
    if (fields[0] > static_cast<std::uint8_t>(EntryKind::Folder)) {
        return std::unexpected(ArchiveError::invalid_archive());
    }
    return EntryFields{static_cast<EntryKind>(fields[0]),
                       get_be<std::uint32_t>(std::span(fields).subspan(1, 4)),
                       get_be<std::uint64_t>(std::span(fields).subspan(5, 8))};
}

}  // namespace kestrune
