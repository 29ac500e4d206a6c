// One file entry's data into its file: created owner-only, decoded (or written as it lies when
// it is stored blocks only), its mode set once its content is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive.h"
#include "byte_stream.h"
#include "folder_path.h"
#include "io.h"
#include "work_pool.h"

namespace kestrune {

// A DEFLATE stream yields at most 258 bytes for 2 bits of input.
inline constexpr std::uint64_t kMaxInflateRatio = 1032;

inline constexpr std::string_view kExtracting = "extraire";

inline constexpr std::uint32_t kCreationMode = 0600;

struct ExtractedFile {
    std::uint64_t produced = 0;
    bool over_cap = false;
    bool invalid = false;
    std::optional<IoError> io;

    static ExtractedFile failed(IoError error) {
        ExtractedFile file;
        file.io = std::move(error);
        return file;
    }
};

// Where one file entry goes.
struct FileTarget {
    FolderRef parent;
    std::string name;
    std::uint32_t permissions;
    // What a new file gets from its creation: owner-only under the file-creation mask.
    std::uint32_t created_mode;
};

// The data of one long entry: the archive's stream up to the entry's length, read or lent. The
// stream's first failure, or its end before the entry's, is kept for the caller.
class EntryData final : public ByteReader {
  public:
    EntryData(ByteReader& reader, std::uint64_t length) : reader_(reader), left_(length) {}

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
        auto n = reader_.read(out.first(want));
        if (!n) {
            error_ = ArchiveError::from_io(n.error());
            return std::unexpected(n.error());
        }
        if (*n != want) {
            return ended_early();
        }
        left_ -= *n;
        return *n;
    }

    std::expected<std::span<const std::uint8_t>, IoError> lend() override {
        if (left_ == 0) {
            return std::span<const std::uint8_t>{};
        }
        auto lent = reader_.lend();
        if (!lent) {
            error_ = ArchiveError::from_io(lent.error());
            return std::unexpected(lent.error());
        }
        if (lent->empty()) {
            return std::unexpected(ended_early().error());
        }
        return lent->first(static_cast<std::size_t>(std::min<std::uint64_t>(lent->size(), left_)));
    }

    void advance(std::size_t n) override {
        reader_.advance(n);
        left_ -= n;
    }

    std::uint64_t left() const noexcept { return left_; }
    const std::optional<ArchiveError>& error() const noexcept { return error_; }

  private:
    std::unexpected<IoError> ended_early() {
        error_ = ArchiveError::invalid_archive();
        return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "fin du flux"));
    }

    ByteReader& reader_;
    std::uint64_t left_;
    std::optional<ArchiveError> error_;
};

// Decompresses `input` into the target; with a pool, our writer's blocks are decoded on its
// threads.
ExtractedFile inflate_to_file(const FileTarget& target, ByteReader& input, std::uint64_t cap,
                              WorkPool* pool);

// An entry read whole, on a worker: nothing may escape it, so an allocation failure is the
// entry's I/O error.
ExtractedFile extract_buffered(const FileTarget& target, std::span<const std::uint8_t> data,
                               std::uint64_t cap);

}  // namespace kestrune
