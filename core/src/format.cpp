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

// Opening a chunk takes a core a fraction of the time that writing or decoding its plaintext
// takes the reader of the stream, so a few workers keep ahead of it; with fewer slots in flight,
// a chunk is still in the caches when it is taken.
constexpr unsigned kOpeningWorkers = 3;

// A container being opened. Its header is read and checked first; then its chunks are read
// ahead on the pass's thread while the key is derived, and opened only once the header's tag is
// verified with it. Each plaintext is wiped once used; `consume` is left to the caller.
class Opening {
  public:
    static std::expected<std::unique_ptr<Opening>, FormatError> begin(
        int fd, const SecretString& password) {
        auto read = read_header(fd);
        if (!read) {
            return std::unexpected(read.error());
        }
        auto opening = std::make_unique<Opening>(std::move(*read));
        opening->start_reading(fd);
        auto opened = open_header(opening->read_, key_from(password));
        if (!opened) {
            return std::unexpected(opened.error());  // the reading stops with the pipeline
        }
        opening->opened_.emplace(std::move(*opened));
        opening->pipeline_->release_work();
        return opening;
    }

    explicit Opening(ReadHeader read) : read_(std::move(read)) {}
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

    const Header& header() const { return read_.header; }
    ChunkPipeline& pipeline() { return *pipeline_; }

    // Runs the pass to its end, handing each plaintext to `use` in order.
    std::expected<void, FormatError> run(const ChunkStep& use) {
        pass_.consume = use;  // only ever read by run, on this thread
        return pipeline_->run();
    }

  private:
    void start_reading(int fd) {
        const Header& header = read_.header;
        pass_.chunk_count = header.chunk_count;
        pass_.max_slot_bytes = plain_length_of(header, 0) + kTagSize;
        pass_.most_workers = kOpeningWorkers;
        pass_.wipe = WipeAfterUse::Yes;
        pass_.read = [fd, &header](std::uint64_t index,
                                   ChunkSlot& slot) -> std::expected<void, FormatError> {
            slot.fit(plain_length_of(header, index) + kTagSize);
            return read_container(fd, {slot.data.data(), slot.length});
        };
        pass_.work = [this](std::uint64_t index, ChunkSlot& slot) {
            return open_chunk(*opened_, index, slot);
        };
        pipeline_.emplace(pass_);
        pipeline_->start(WorkStart::Held);
    }

    const ReadHeader read_;
    std::optional<OpenedHeader> opened_;
    ChunkPass pass_;
    // Last: its threads use the rest, and are joined first.
    std::optional<ChunkPipeline> pipeline_;
};

// The opened chunks of a pass as one stream, read on the calling thread. A chunk is taken (and
// the progress callback called) when the stream reaches it, and wiped and handed back as soon as
// its last byte has been read. The first container failure ends the stream for good.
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
            pipeline_.give_back(next_index_ - 1, *std::exchange(current_, nullptr));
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
    auto opening = Opening::begin(source.get(), password);
    if (!opening) {
        return std::unexpected(opening.error());
    }
    const Header& header = (*opening)->header();
    const int out = temp->fd();

    std::uint64_t bytes_done = 0;
    auto written = (*opening)->run([&](std::uint64_t index,
                                       ChunkSlot& slot) -> std::expected<void, FormatError> {
        if (auto done = write_all(out, {slot.data.data(), slot.length}); !done) {
            return std::unexpected(FormatError::from_io(done.error()));
        }
        bytes_done += slot.length;
        if (!keep_going(progress, {index, header.chunk_count, bytes_done, header.plaintext_size})) {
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
    // After the descriptor: its threads read from it.
    std::unique_ptr<Opening> opening;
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
    auto opening = Opening::begin(state->source.get(), password);
    if (!opening) {
        return std::unexpected(opening.error());
    }
    state->opening = std::move(*opening);
    return OpenedContainer(std::move(state));
}

std::expected<void, FormatError> OpenedContainer::stream_to(
    const ProgressFn& progress, const std::function<void(ByteReader&)>& consume) {
    const int fd = state_->source.get();
    Opening& opening = *state_->opening;
    const std::uint64_t plaintext_size = opening.header().plaintext_size;
    std::uint64_t bytes_done = 0;
    {
        PlaintextStream stream(opening.pipeline(), opening.header(), progress);
        consume(stream);
        if (auto finished = stream.finish(); !finished) {
            return finished;
        }
        bytes_done = stream.bytes_done();
    }
    state_->opening.reset();
    return expect_end_of_container(fd, bytes_done, plaintext_size);
}

}  // namespace kestrune
