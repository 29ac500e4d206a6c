// The byte interface between the container and the archive: sinks and sources the archive
// writes and reads, which the container fills from and drains into its chunks, and the
// big-endian integers both are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "crypto.h"
#include "io.h"
#include "secret.h"

namespace kestrune {

// A sink for the stream. The data length precedes an entry's data, so the writer must be able
// to overwrite bytes it already took once the length is known.
class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    virtual std::expected<void, IoError> write(std::span<const std::uint8_t> data) = 0;
    virtual std::expected<void, IoError> overwrite(std::uint64_t offset,
                                                   std::span<const std::uint8_t> data) = 0;
    // Bytes written so far.
    virtual std::uint64_t position() const = 0;
};

// Where a stream's bytes go in a file: from `base` on, in runs of `run` bytes, each followed by
// `gap` bytes that are left alone (the tags between a container's chunks). A run of 0 has no end.
struct FileLayout {
    std::uint64_t base = 0;
    std::uint64_t run = 0;
    std::uint64_t gap = 0;

    std::uint64_t file_offset(std::uint64_t position) const {
        if (run == 0) {
            return base + position;
        }
        return base + position / run * (run + gap) + position % run;
    }
};

// What a stream's bytes are turned into on their way into a file, by stream position.
class StreamMask {
  public:
    virtual ~StreamMask() = default;
    // Masks the bytes at stream positions [position, position + in.size()) into `out`, of the
    // same size; true where they reach the file as they will stay, so that they can start on
    // their way to the disk at once.
    virtual std::expected<bool, IoError> mask(std::uint64_t position,
                                              std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out) = 0;
};

class WriteBehind;

// Buffers small writes; large ones go straight to the file, at the place `layout` gives each
// byte. The stream holds the content it carries, so its buffers are wiped when released. With
// `masked_with`, every byte reaches the file masked at its stream position, written by a thread
// of its own while the next bytes are masked; a failure to write is reported by a later call.
class FdWriter final : public ByteWriter {
  public:
    explicit FdWriter(int fd, FileLayout layout = {}, StreamMask* masked_with = nullptr);
    ~FdWriter() override;
    FdWriter(const FdWriter&) = delete;
    FdWriter& operator=(const FdWriter&) = delete;

    std::expected<void, IoError> write(std::span<const std::uint8_t> data) override;
    std::expected<void, IoError> overwrite(std::uint64_t offset,
                                           std::span<const std::uint8_t> data) override;
    std::uint64_t position() const override { return flushed_ + buffer_.size(); }
    // Every byte taken so far is in the file once this returns.
    std::expected<void, IoError> flush();

  private:
    std::expected<void, IoError> put_buffer();
    std::expected<void, IoError> put(std::uint64_t position, std::span<const std::uint8_t> data);
    std::expected<void, IoError> put_run(std::uint64_t position,
                                         std::span<const std::uint8_t> data);
    int fd_;
    FileLayout layout_;
    StreamMask* mask_;
    std::unique_ptr<WriteBehind> behind_;
    std::uint64_t flushed_ = 0;
    SecretBytes buffer_;
};

class VectorWriter final : public ByteWriter {
  public:
    std::expected<void, IoError> write(std::span<const std::uint8_t> data) override;
    std::expected<void, IoError> overwrite(std::uint64_t offset,
                                           std::span<const std::uint8_t> data) override;
    std::uint64_t position() const override { return bytes.size(); }
    std::vector<std::uint8_t> bytes;
};

// A stream's bytes, read into the caller's room or lent where they sit.
class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Fills as much of `out` as the stream holds; fewer bytes only at its end.
    virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
    // The next bytes where they sit: at least one, or none at the stream's end. They stay valid
    // and unread until the next call on the reader; `advance` reads the first `n` of them.
    virtual std::expected<std::span<const std::uint8_t>, IoError> lend() = 0;
    virtual void advance(std::size_t n) = 0;
};

class SpanReader final : public ByteReader {
  public:
    explicit SpanReader(std::span<const std::uint8_t> data) : data_(data) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;
    std::expected<std::span<const std::uint8_t>, IoError> lend() override { return data_; }
    void advance(std::size_t n) override { data_ = data_.subspan(n); }

  private:
    std::span<const std::uint8_t> data_;
};

// A source that can only copy its bytes out (one made as it is read) lends them from a buffer
// of its own, filled when a lend finds it used up; a read takes what is left there first.
class CopyingReader : public ByteReader {
  public:
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) final;
    std::expected<std::span<const std::uint8_t>, IoError> lend() final;
    void advance(std::size_t n) final { at_ += n; }

  protected:
    // Fills as much of `out` as the source holds; fewer bytes only at its end.
    virtual std::expected<std::size_t, IoError> read_source(std::span<std::uint8_t> out) = 0;

  private:
    SecretBytes buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

template <class T>
void put_be(std::vector<std::uint8_t>& out, T value) {
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

template <class T>
T get_be(std::span<const std::uint8_t> bytes) {
    T value = 0;
    for (std::uint8_t b : bytes) {
        value = static_cast<T>((value << 8) | b);
    }
    return value;
}

}  // namespace kestrune
