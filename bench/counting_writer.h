// Takes the archive stream and drops it: the cost of building the archive alone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "byte_stream.h"

class CountingWriter final : public kestrune::ByteWriter {
  public:
    std::expected<void, kestrune::IoError> write(std::span<const std::uint8_t> data) override {
        size_ += data.size();
        return {};
    }
    std::expected<void, kestrune::IoError> overwrite(std::uint64_t,
                                                     std::span<const std::uint8_t>) override {
        return {};
    }
    std::uint64_t position() const override { return size_; }

  private:
    std::uint64_t size_ = 0;
};
