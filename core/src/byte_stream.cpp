#include "byte_stream.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrune {

namespace {

// System calls are costly next to copying a few kilobytes: small records are gathered.
constexpr std::size_t kIoBufferSize = 256 * 1024;
// A copying reader lends this much at most at a time.
constexpr std::size_t kLendBufferSize = 64 * 1024;

}  // namespace

// Masked bytes on their way into the file, written in the order given on a thread of their own,
// so that masking the next ones and writing these (the page cache's copy, and starting their
// writeback) take two cores rather than one. A few buffers at most are in flight; their bytes
// are masked, so they are not wiped.
class WriteBehind {
  public:
    static constexpr std::size_t kInFlight = 8;

    explicit WriteBehind(int fd) : fd_(fd), thread_([this] { run(); }) {}

    ~WriteBehind() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // A buffer of `size` bytes to mask into, one given back when there is one.
    std::vector<std::uint8_t> room(std::size_t size) {
        std::vector<std::uint8_t> bytes;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                bytes = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        bytes.resize(size);
        return bytes;
    }

    // Queues `bytes` for the file at `offset`, waiting while too many are; `final` bytes start on
    // their way to the disk once written. Reports an earlier write's failure instead.
    std::expected<void, IoError> put(std::uint64_t offset, std::vector<std::uint8_t> bytes,
                                     bool final) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < kInFlight || failed_; });
        if (failed_) {
            return std::unexpected(*failed_);
        }
        queue_.push_back({offset, std::move(bytes), final});
        lock.unlock();
        changed_.notify_all();
        return {};
    }

    // Waits for every queued write: the first failure, if one failed.
    std::expected<void, IoError> drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return (queue_.empty() && !writing_) || failed_; });
        if (failed_) {
            return std::unexpected(*failed_);
        }
        return {};
    }

  private:
    struct Pending {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
        bool final = false;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) {
                return;
            }
            Pending next = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            const bool skip = failed_.has_value();
            lock.unlock();
            std::expected<void, IoError> written;
            if (!skip) {
                written = pwrite_all(fd_, next.offset, next.bytes);
                if (written && next.final) {
                    start_writeback(next.offset, next.bytes.size());
                }
            }
            lock.lock();
            writing_ = false;
            if (!written && !failed_) {
                failed_ = written.error();
            }
            if (spare_.size() < kInFlight) {
                spare_.push_back(std::move(next.bytes));
            }
            changed_.notify_all();
        }
    }

    // Whole pages only, from the one the bytes start in (the bytes before them in it were
    // written just before) to the last one they fill: the page they end in is not complete yet.
    // A hint: the fsync that follows reports what fails.
    void start_writeback(std::uint64_t offset, std::size_t size) const {
        constexpr std::uint64_t kPage = 4096;
        const std::uint64_t from = offset / kPage * kPage;
        const std::uint64_t to = (offset + size) / kPage * kPage;
        if (to > from) {
            ::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                              SYNC_FILE_RANGE_WRITE);
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::optional<IoError> failed_;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

FdWriter::FdWriter(int fd, FileLayout layout, StreamMask* masked_with)
    : fd_(fd), layout_(layout), mask_(masked_with) {
    if (mask_ != nullptr) {
        // Without a thread, the bytes are written where they are masked.
        try {
            behind_ = std::make_unique<WriteBehind>(fd_);
        } catch (const std::exception&) {
        }
    }
}

FdWriter::~FdWriter() = default;

std::expected<void, IoError> FdWriter::write(std::span<const std::uint8_t> data) {
    if (buffer_.size() + data.size() > kIoBufferSize) {
        if (auto ok = put_buffer(); !ok) {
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

std::expected<void, IoError> FdWriter::put_buffer() {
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

std::expected<void, IoError> FdWriter::flush() {
    if (auto ok = put_buffer(); !ok) {
        return ok;
    }
    return behind_ ? behind_->drain() : std::expected<void, IoError>{};
}

// Queued writes go in order: the bytes overwritten reach the file before these.
std::expected<void, IoError> FdWriter::overwrite(std::uint64_t offset,
                                                 std::span<const std::uint8_t> data) {
    if (auto ok = put_buffer(); !ok) {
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
        std::vector<std::uint8_t> masked =
            behind_ ? behind_->room(n) : std::vector<std::uint8_t>(n);
        auto final_bytes = mask_->mask(position, data.first(n), masked);
        if (!final_bytes) {
            return std::unexpected(final_bytes.error());
        }
        const std::uint64_t offset = layout_.file_offset(position);
        if (behind_) {
            if (auto ok = behind_->put(offset, std::move(masked), *final_bytes); !ok) {
                return ok;
            }
        } else if (auto ok = pwrite_all(fd_, offset, masked); !ok) {
            return ok;
        }
        position += n;
        data = data.subspan(n);
    }
    return {};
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
