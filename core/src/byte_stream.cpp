#include "byte_stream.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace kestrune {

namespace {

// System calls are costly next to copying a few kilobytes: small records are gathered.
constexpr std::size_t kIoBufferSize = 256 * 1024;
// A copying reader lends this much at most at a time.
constexpr std::size_t kLendBufferSize = 64 * 1024;

}  // namespace

std::expected<void, IoError> FdWriter::write(std::span<const std::uint8_t> data) {
    if (buffer_.size() + data.size() > kIoBufferSize) {
        if (auto ok = flush(); !ok) {
            return ok;
        }
    }
    if (data.size() >= kIoBufferSize) {
        if (auto ok = put(flushed_, data); !ok) {
            return ok;
        }
        flushed_ += data.size();
        return {};
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
}

std::expected<void, IoError> FdWriter::flush() {
    if (buffer_.empty()) {
        return {};
    }
    if (auto ok = put(flushed_, buffer_); !ok) {
        return ok;
    }
    flushed_ += buffer_.size();
    buffer_.clear();
    return {};
}

std::expected<void, IoError> FdWriter::overwrite(std::uint64_t offset,
                                                 std::span<const std::uint8_t> data) {
    if (auto ok = flush(); !ok) {
        return ok;
    }
    return put(offset, data);
}

// One write per run the bytes touch.
std::expected<void, IoError> FdWriter::put(std::uint64_t position,
                                           std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        std::size_t n = data.size();
        if (layout_.run != 0) {
            n = static_cast<std::size_t>(
                std::min<std::uint64_t>(n, layout_.run - position % layout_.run));
        }
        if (auto ok = put_run(position, data.first(n)); !ok) {
            return ok;
        }
        position += n;
        data = data.subspan(n);
    }
    return {};
}

// Bytes that lie side by side in the file, masked first (a buffer's worth at a time) when asked.
std::expected<void, IoError> FdWriter::put_run(std::uint64_t position,
                                               std::span<const std::uint8_t> data) {
    if (mask_ == nullptr) {
        return pwrite_all(fd_, layout_.file_offset(position), data);
    }
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), kIoBufferSize);
        masked_.resize(std::max(masked_.size(), n));
        const std::span<std::uint8_t> out(masked_.data(), n);
        auto final_bytes = mask_->mask(position, data.first(n), out);
        if (!final_bytes) {
            return std::unexpected(final_bytes.error());
        }
        const std::uint64_t offset = layout_.file_offset(position);
        if (auto ok = pwrite_all(fd_, offset, out); !ok) {
            return ok;
        }
        if (*final_bytes) {
            start_writeback(offset, n);
        }
        position += n;
        data = data.subspan(n);
    }
    return {};
}

// Whole pages only, from the one the bytes start in (the bytes before them in it were written
// just before) to the last one they fill: the page they end in is not complete yet. A hint: the
// fsync that follows reports what fails.
void FdWriter::start_writeback(std::uint64_t offset, std::size_t size) const {
    constexpr std::uint64_t kPage = 4096;
    const std::uint64_t from = offset / kPage * kPage;
    const std::uint64_t to = (offset + size) / kPage * kPage;
    if (to > from) {
        ::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                          SYNC_FILE_RANGE_WRITE);
    }
}

std::expected<void, IoError> VectorWriter::write(std::span<const std::uint8_t> data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
}

std::expected<void, IoError> VectorWriter::overwrite(std::uint64_t offset,
                                                     std::span<const std::uint8_t> data) {
    std::ranges::copy(data, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::expected<std::size_t, IoError> SpanReader::read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), data_.size());
    if (n == 0) {
        return 0;  // either side may have no storage at all
    }
    std::memcpy(out.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
}

std::expected<std::size_t, IoError> CopyingReader::read(std::span<std::uint8_t> out) {
    const std::size_t lent = std::min(out.size(), end_ - at_);
    if (lent != 0) {
        std::memcpy(out.data(), buffer_.data() + at_, lent);
        at_ += lent;
    }
    if (lent == out.size()) {
        return lent;
    }
    auto n = read_source(out.subspan(lent));
    if (!n) {
        return n;
    }
    return lent + *n;
}

std::expected<std::span<const std::uint8_t>, IoError> CopyingReader::lend() {
    if (at_ == end_) {
        buffer_.resize(kLendBufferSize);
        auto n = read_source(buffer_);
        if (!n) {
            return std::unexpected(n.error());
        }
        at_ = 0;
        end_ = *n;
    }
    return std::span<const std::uint8_t>(buffer_.data() + at_, end_ - at_);
}

}  // namespace kestrune
