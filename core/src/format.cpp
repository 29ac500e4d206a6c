// The container's reader: opening a container again, into a file or as one stream. Its bytes
// are laid out in container_layout.h; the writer is container_seal.cpp.

#include "format.h"

#include "byte_stream.h"
#include "chunk_pipeline.h"
#include "container_read.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace kestrune {

namespace {

// Reads and opens every chunk after the header, in order; `consume` is left to the caller. The
// plaintext stays in its slot until the next chunk is read over it, and the slots are wiped when
// the pass ends.
ChunkPass opening_pass(int fd, const OpenedHeader& opened) {
    const Header& header = opened.header;
    ChunkPass pass;
    pass.chunk_count = header.chunk_count;
    pass.max_slot_bytes = plain_length_of(header, 0) + kTagSize;
    pass.read = [fd, &header](std::uint64_t index,
                              ChunkSlot& slot) -> std::expected<void, FormatError> {
        slot.fit(plain_length_of(header, index) + kTagSize);
        return read_container(fd, {slot.data.data(), slot.length});
    };
    pass.work = [&opened](std::uint64_t index, ChunkSlot& slot) {
        return open_chunk(opened, index, slot);
    };
    return pass;
}

// Reads and opens every chunk after the header, handing each plaintext to `use` in order.
std::expected<void, FormatError> open_chunks(int fd, const OpenedHeader& opened,
                                             const ChunkStep& use) {
    ChunkPass pass = opening_pass(fd, opened);
    pass.consume = use;
    return run_pass(pass);
}

// The opened chunks of a pass as one stream, read on the calling thread. A chunk is taken (and
// the progress callback called) when the stream reaches it, and handed back as soon as its last
// byte has been read. The first container failure ends the stream for good.
class PlaintextStream final : public ByteReader {
  public:
    PlaintextStream(ChunkPipeline& pipeline, const Header& header, const ProgressFn& progress)
        : pipeline_(pipeline), header_(header), progress_(progress) {}
    PlaintextStream(const PlaintextStream&) = delete;
    PlaintextStream& operator=(const PlaintextStream&) = delete;
    ~PlaintextStream() override { hand_back(); }

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            auto lent = lend();
            if (!lent) {
                return std::unexpected(lent.error());
            }
            if (lent->empty()) {
                break;  // past the last chunk
            }
            const std::size_t n = std::min(lent->size(), out.size() - done);
            std::memcpy(out.data() + done, lent->data(), n);
            advance(n);
            done += n;
        }
        return done;
    }

    std::expected<std::span<const std::uint8_t>, IoError> lend() override {
        while (current_ == nullptr || offset_ == current_->length) {
            hand_back();
            if (!take_next()) {
                return std::unexpected(IoError::custom(IoErrorKind::Other, error_->display()));
            }
            if (current_ == nullptr) {
                return std::span<const std::uint8_t>{};  // past the last chunk
            }
        }
        return std::span<const std::uint8_t>(current_->data.data() + offset_,
                                             current_->length - offset_);
    }

    void advance(std::size_t n) override {
        offset_ += n;
        if (current_ != nullptr && offset_ == current_->length) {
            hand_back();
        }
    }

    // Takes and checks the chunks the reader left, then gives the container's first failure.
    std::expected<void, FormatError> finish() {
        hand_back();
        while (take_next() && current_ != nullptr) {
            hand_back();
        }
        if (error_) {
            return std::unexpected(*error_);
        }
        return {};
    }

    std::uint64_t bytes_done() const { return bytes_done_; }

  private:
    // False once the container has failed; at the end `current_` stays null.
    bool take_next() {
        if (error_) {
            return false;
        }
        if (next_index_ == header_.chunk_count) {
            return true;
        }
        const std::uint64_t index = next_index_;
        auto slot = pipeline_.take(index);
        if (!slot) {
            error_ = slot.error();
            return false;
        }
        current_ = *slot;
        offset_ = 0;
        ++next_index_;
        bytes_done_ += current_->length;
        if (!keep_going(progress_,
                        {index, header_.chunk_count, bytes_done_, header_.plaintext_size})) {
            error_ = FormatError::of(FormatError::Kind::Cancelled);
            hand_back();
            return false;
        }
        return true;
    }

    void hand_back() {
        if (current_ != nullptr) {
            current_ = nullptr;
            pipeline_.give_back(next_index_ - 1);
        }
    }

    ChunkPipeline& pipeline_;
    const Header& header_;
    const ProgressFn& progress_;
    ChunkSlot* current_ = nullptr;
    std::size_t offset_ = 0;
    std::uint64_t next_index_ = 0;
    std::uint64_t bytes_done_ = 0;
    std::optional<FormatError> error_;
};

}  // namespace

std::expected<void, FormatError> decrypt_file_with_progress(const std::filesystem::path& input,
                                                            const std::filesystem::path& output,
                                                            const SecretString& password,
                                                            const ProgressFn& progress) {
    auto temp = TempFile::create_in(folder_of(output));
    if (!temp) {
        return std::unexpected(FormatError::from_io(temp.error()));
    }
    auto input_fd = open_for_reading(input, not_a_container());
    if (!input_fd) {
        return std::unexpected(input_fd.error());
    }
    UniqueFd source(*input_fd);
    auto opened = open_header(source.get(), password);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const Header& header = opened->header;
    const int out = temp->fd();

    std::uint64_t bytes_done = 0;
    auto written = open_chunks(
        source.get(), *opened,
        [&](std::uint64_t index, ChunkSlot& slot) -> std::expected<void, FormatError> {
            if (auto done = write_all(out, {slot.data.data(), slot.length}); !done) {
                return std::unexpected(FormatError::from_io(done.error()));
            }
            bytes_done += slot.length;
            if (!keep_going(progress,
                            {index, header.chunk_count, bytes_done, header.plaintext_size})) {
                return std::unexpected(FormatError::of(FormatError::Kind::Cancelled));
            }
            return {};
        });
    if (!written) {
        return written;
    }
    if (auto ended = expect_end_of_container(source.get(), bytes_done, header.plaintext_size);
        !ended) {
        return ended;
    }
    if (auto placed = temp->persist_as(output); !placed) {
        return std::unexpected(FormatError::from_io(placed.error()));
    }
    return {};
}

struct OpenedContainer::State {
    explicit State(int fd) : source(fd) {}
    UniqueFd source;
    std::optional<OpenedHeader> opened;
};

OpenedContainer::OpenedContainer(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpenedContainer::OpenedContainer(OpenedContainer&&) noexcept = default;
OpenedContainer& OpenedContainer::operator=(OpenedContainer&&) noexcept = default;
OpenedContainer::~OpenedContainer() = default;

std::expected<OpenedContainer, FormatError> OpenedContainer::open(
    const std::filesystem::path& input, const SecretString& password) {
    auto input_fd = open_for_reading(input, not_a_container());
    if (!input_fd) {
        return std::unexpected(input_fd.error());
    }
    auto state = std::make_unique<State>(*input_fd);
    auto opened = open_header(state->source.get(), password);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    state->opened.emplace(std::move(*opened));
    return OpenedContainer(std::move(state));
}

std::expected<void, FormatError> OpenedContainer::stream_to(
    const ProgressFn& progress, const std::function<void(ByteReader&)>& consume) {
    const int fd = state_->source.get();
    const OpenedHeader& opened = *state_->opened;
    const ChunkPass pass = opening_pass(fd, opened);
    ChunkPipeline pipeline(pass);
    pipeline.start();
    PlaintextStream stream(pipeline, opened.header, progress);
    consume(stream);
    if (auto finished = stream.finish(); !finished) {
        return finished;
    }
    return expect_end_of_container(fd, stream.bytes_done(), opened.header.plaintext_size);
}

}  // namespace kestrune
