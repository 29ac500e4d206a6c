// The container's writer and reader: sealing the chunks, placing the verified file, and
// opening a container again. Its bytes are laid out in container_layout.h.

#include "format.h"

#include "byte_stream.h"
#include "chunk_pipeline.h"
#include "work_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

FormatError io_error(int error) {
    return FormatError::from_io(IoError::from_errno(error));
}

// A plain input that is not a regular file, as the system's copy calls report it.
FormatError not_a_regular_input(const struct stat& st) {
    return io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
}

FormatError not_a_container() {
    return FormatError::of(FormatError::Kind::InvalidHeader);
}

// Only a regular file is read: a FIFO would wait for a writer before the first byte, and a
// device may never end. `not_regular` is the failure for anything else.
std::expected<int, FormatError> open_for_reading(const std::filesystem::path& path,
                                                 const FormatError& not_regular) {
    UniqueFd fd = open_without_waiting(AT_FDCWD, path.c_str());
    if (!fd) {
        return std::unexpected(io_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(io_error(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(not_regular);
    }
    return fd.release();
}

// Where a pass reads the container: at the file's position, or each chunk at its own offset
// (by several threads sharing one descriptor).
enum class Reading { InOrder, AtOffsets };

std::expected<std::size_t, IoError> read_at(int fd, std::optional<std::uint64_t> offset,
                                            std::span<std::uint8_t> out) {
    return offset ? read_full_at(fd, *offset, out) : read_full(fd, out);
}

// Reads exactly out.size() bytes of the container (at `offset`, when given): an early end of
// file is Truncated.
std::expected<void, FormatError> read_container(int fd, std::span<std::uint8_t> out,
                                                std::optional<std::uint64_t> offset = {}) {
    auto got = read_at(fd, offset, out);
    if (!got) {
        return std::unexpected(FormatError::from_io(got.error()));
    }
    if (*got != out.size()) {
        return std::unexpected(FormatError::of(FormatError::Kind::Truncated));
    }
    return {};
}

// Nothing may follow the last chunk (which ends at `end`, when given).
std::expected<void, FormatError> expect_end_of_container(int fd, std::uint64_t plaintext_seen,
                                                         std::uint64_t plaintext_size,
                                                         std::optional<std::uint64_t> end = {}) {
    std::uint8_t extra = 0;
    auto got = read_at(fd, end, {&extra, 1});
    if (!got) {
        return std::unexpected(FormatError::from_io(got.error()));
    }
    if (*got != 0) {
        return std::unexpected(FormatError::of(FormatError::Kind::Corrupted));
    }
    if (plaintext_seen != plaintext_size) {
        return std::unexpected(FormatError::of(FormatError::Kind::Truncated));
    }
    return {};
}

struct OpenedHeader {
    Header header;
    HeaderHash hash;
    DerivedKey key;
};

// The key for a header's salt and parameters.
using KeyFor = std::function<std::expected<DerivedKey, FormatError>(const Header&)>;

std::expected<DerivedKey, FormatError> derive_for(const SecretString& password, const Salt& salt,
                                                  const KdfParams& params) {
    auto key = derive_key(password, salt, params);
    if (!key) {
        return std::unexpected(FormatError::from_crypto(key.error()));
    }
    return std::move(*key);
}

// Reads and checks the header and its tag, gets the key for the header's parameters from
// `key_for` and verifies the tag with it.
std::expected<OpenedHeader, FormatError> open_header(int fd, const KeyFor& key_for,
                                                     Reading reading = Reading::InOrder) {
    const bool at_offsets = reading == Reading::AtOffsets;
    HeaderBytes bytes{};
    if (auto read =
            read_container(fd, bytes, at_offsets ? std::optional<std::uint64_t>(0) : std::nullopt);
        !read) {
        return std::unexpected(read.error());
    }
    auto header = Header::from_bytes(bytes);
    if (!header) {
        return std::unexpected(header.error());
    }
    HeaderTag tag{};
    if (auto read = read_container(fd, tag, at_offsets ? std::optional(kHeaderSize) : std::nullopt);
        !read) {
        return std::unexpected(read.error());
    }
    auto key = key_for(*header);
    if (!key) {
        return std::unexpected(key.error());
    }
    const Nonce tag_nonce = nonce_with_counter(header->base_nonce, kHeaderTagCounter);
    if (!decrypt_buffer(*key, tag_nonce, tag, bytes)) {
        return std::unexpected(FormatError::of(FormatError::Kind::WrongPassword));
    }
    return OpenedHeader{*header, header_hash_of(bytes, tag), std::move(*key)};
}

// The key derived from `password` and the header's own salt and parameters.
std::expected<OpenedHeader, FormatError> open_header(int fd, const SecretString& password) {
    return open_header(fd, [&password](const Header& header) {
        return derive_for(password, header.salt, header.kdf_params());
    });
}

// Opens chunk `index`, sealed in `slot`, in place.
std::expected<void, FormatError> open_chunk(const OpenedHeader& opened, std::uint64_t index,
                                            ChunkSlot& slot) {
    const Header& header = opened.header;
    const ChunkAad aad = chunk_aad(opened.hash, index, position_of(index, header.chunk_count));
    const Nonce nonce = nonce_with_counter(header.base_nonce, index);
    if (!decrypt_in_place(opened.key, nonce, {slot.data.data(), slot.length}, aad)) {
        return std::unexpected(FormatError::of(FormatError::Kind::Corrupted));
    }
    slot.length -= kTagSize;
    return {};
}

// Reads and opens every chunk after the header, in order; `consume` is left to the caller, and
// each plaintext is wiped once it is used.
ChunkPass opening_pass(int fd, const OpenedHeader& opened) {
    const Header& header = opened.header;
    ChunkPass pass;
    pass.chunk_count = header.chunk_count;
    pass.max_slot_bytes = plain_length_of(header, 0) + kTagSize;
    pass.wipe = WipeAfterUse::Yes;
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

// Makes a rename in the folder of `path` durable. The new file is in place by then, whole and
// verified: a folder that cannot be synced (some file systems refuse) is no reason to report
// it missing.
void sync_folder_of(const std::filesystem::path& path) {
    const UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        ::fsync(folder.get());
    }
}

bool keep_going(const ProgressFn& progress, const ProgressUpdate& update) {
    return !progress || progress(update);
}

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

    bool lends() const override { return true; }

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

// The encryptor's own reading of what it wrote, exactly as a decryption would, writing nothing,
// every chunk read and opened on the pass's threads. First the file's header, checked with the
// key for the salt and parameters read there...
struct WrittenHeader {
    UniqueFd owned;  // none when the file is read through the writer's own descriptor
    int fd = -1;
    OpenedHeader opened;
};

using OpenWritten = std::function<std::expected<WrittenHeader, FormatError>(const KeyFor&)>;

std::expected<WrittenHeader, FormatError> open_written(int fd, UniqueFd owned,
                                                       const KeyFor& key_for) {
    auto opened = open_header(fd, key_for, Reading::AtOffsets);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return WrittenHeader{std::move(owned), fd, std::move(*opened)};
}

std::expected<WrittenHeader, FormatError> open_written(const std::filesystem::path& path,
                                                       const KeyFor& key_for) {
    auto fd = open_for_reading(path, not_a_container());
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return open_written(*fd, UniqueFd(*fd), key_for);
}

// ...then each chunk after it, read back into `slot` as soon as it is written and opened there
// (its plaintext wiped at once)...
std::expected<void, FormatError> verify_chunk(const WrittenHeader& written, std::uint64_t index,
                                              ChunkSlot& slot) {
    const OpenedHeader& opened = written.opened;
    const Header& header = opened.header;
    if (index >= header.chunk_count) {
        return std::unexpected(FormatError::of(FormatError::Kind::Corrupted));
    }
    slot.fit(plain_length_of(header, index) + kTagSize);
    if (auto read = read_container(written.fd, {slot.data.data(), slot.length},
                                   chunk_offset(header, index));
        !read) {
        return read;
    }
    if (auto opened_chunk = open_chunk(opened, index, slot); !opened_chunk) {
        return opened_chunk;
    }
    secure_wipe(slot.data.data(), slot.length);
    return {};
}

// ...and, once every chunk is, the end of the file.
std::expected<void, FormatError> verify_end(const WrittenHeader& written,
                                            std::uint64_t plaintext_seen) {
    const Header& header = written.opened.header;
    return expect_end_of_container(
        written.fd, plaintext_seen, header.plaintext_size,
        kHeaderAndTagSize + plaintext_seen + header.chunk_count * kTagSize);
}

// Removes a container that will not be placed at once, its name first; the last close of a
// large file frees its blocks, which can take the better part of a second on a busy disk, so it
// happens on a thread of its own (here, where none can be started).
void remove_in_background(TempFile& temp) noexcept {
    try {
        std::thread([fd = temp.abandon()] {}).detach();
    } catch (...) {
        // The descriptor was closed with the thread's callable.
    }
}

// Opens the plain input for reading from its start; the descriptor returned is the caller's.
using OpenInput = std::function<std::expected<int, FormatError>()>;

}  // namespace

// The written header, read back and checked by the first thread that verifies a chunk; the
// others wait for it.
class ReadBack {
  public:
    ReadBack(OpenWritten open, KeyFor key_for)
        : open_(std::move(open)), key_for_(std::move(key_for)) {}

    const std::expected<WrittenHeader, FormatError>& get() {
        std::lock_guard lock(mutex_);
        if (!result_) {
            result_.emplace(open_(key_for_));
        }
        return *result_;
    }

  private:
    OpenWritten open_;
    KeyFor key_for_;
    std::mutex mutex_;
    std::optional<std::expected<WrittenHeader, FormatError>> result_;
};

struct Sealing {
    Header header;
    DerivedKey key;
    HeaderHash hash{};

    void set_plaintext_size(std::uint64_t size) {
        header.plaintext_size = size;
        header.chunk_size = kWrittenChunkSize;
        header.chunk_count = chunk_count_for(header.plaintext_size, header.chunk_size);
    }
};

namespace {

// What comes before any file: a fresh salt and base nonce, and the parameters of the key.
std::expected<Header, FormatError> fresh_header(const KdfParams& params) {
    Header header;
    header.m_cost_kib = params.m_cost_kib;
    header.t_cost = params.t_cost;
    header.parallelism = params.parallelism;
    auto salt = generate_salt();
    if (!salt) {
        return std::unexpected(FormatError::from_io(salt.error()));
    }
    auto base_nonce = generate_base_nonce();
    if (!base_nonce) {
        return std::unexpected(FormatError::from_io(base_nonce.error()));
    }
    header.salt = *salt;
    header.base_nonce = *base_nonce;
    return header;
}

}  // namespace

// The salt, base nonce and key of a new container. The key is derived on a thread of its own
// beside what the caller does next (at once, on the caller's, where no thread can be started),
// then derived once more, independently, for checking the header as it is read back: both
// run before the sealing pass needs them, one after the other so that one derivation's memory
// is held at a time.
class KeyDerivations {
  public:
    // `password` must outlive the object.
    KeyDerivations(const SecretString& password, const KdfParams& params)
        : password_(password), header_(fresh_header(params)) {
        if (!header_) {
            return;
        }
        sealing_key_ = pool_.submit([this] { return derive(); });
        checking_key_ = pool_.submit([this] { return derive(); });
    }

    // Once only.
    std::expected<Sealing, FormatError> sealing() {
        if (!header_) {
            return std::unexpected(header_.error());
        }
        auto key = sealing_key_.get();
        if (!key) {
            return std::unexpected(key.error());
        }
        return Sealing{*header_, std::move(*key)};
    }

    // The key for a header read back: the one derived ahead when it carries the salt and
    // parameters drawn here (once only), else one derived from what it carries.
    KeyFor checking_key_for() {
        return [this](const Header& read) -> std::expected<DerivedKey, FormatError> {
            if (header_ && checking_key_.valid() && read.salt == header_->salt &&
                read.kdf_params() == header_->kdf_params()) {
                return checking_key_.get();
            }
            return derive_for(password_, read.salt, read.kdf_params());
        };
    }

  private:
    std::expected<DerivedKey, FormatError> derive() {
        return unless_out_of_memory("dériver la clé", [this] {
            return derive_for(password_, header_->salt, header_->kdf_params());
        });
    }

    const SecretString& password_;
    std::expected<Header, FormatError> header_;
    std::future<std::expected<DerivedKey, FormatError>> sealing_key_;
    std::future<std::expected<DerivedKey, FormatError>> checking_key_;
    WorkPool pool_{1};  // last, so that it is gone before what its tasks use
};

namespace {

// Seals the header into its tag, writes both at the start of `out` and keeps the hash that
// binds the chunks to them.
std::expected<void, FormatError> write_header(int out, Sealing& sealing) {
    const HeaderBytes header_bytes = to_bytes(sealing.header);
    const Nonce tag_nonce = nonce_with_counter(sealing.header.base_nonce, kHeaderTagCounter);
    auto sealed_tag = encrypt_buffer(sealing.key, tag_nonce, {}, header_bytes);
    if (!sealed_tag) {
        return std::unexpected(FormatError::from_crypto(sealed_tag.error()));
    }
    HeaderTag tag{};
    std::copy(sealed_tag->begin(), sealed_tag->end(), tag.begin());
    std::array<std::uint8_t, kHeaderAndTagSize> start{};
    std::memcpy(start.data(), header_bytes.data(), header_bytes.size());
    std::memcpy(start.data() + header_bytes.size(), tag.data(), tag.size());
    if (auto written = pwrite_all(out, 0, start); !written) {
        return std::unexpected(FormatError::from_io(written.error()));
    }
    sealing.hash = header_hash_of(header_bytes, tag);
    return {};
}

// Reads the plaintext of chunk `index` into `slot`: from `source` in order, or, with none,
// from its own place in `out`.
std::expected<void, FormatError> read_plaintext(int source, int out, const Header& header,
                                                std::uint64_t index, ChunkSlot& slot) {
    auto got = source >= 0 ? read_full(source, {slot.data.data(), slot.length})
                           : read_full_at(out, chunk_offset(header, index),
                                          {slot.data.data(), slot.length});
    if (!got) {
        return std::unexpected(FormatError::from_io(got.error()));
    }
    if (*got != slot.length) {
        return std::unexpected(FormatError::from_io(
            IoError::custom(IoErrorKind::UnexpectedEof, std::string(kSourceShrank))));
    }
    return {};
}

// Seals the plaintext of chunk `index`, held in `slot`, and writes it with its tag at the
// chunk's offset of `out`.
std::expected<void, FormatError> seal_chunk(int out, const Sealing& sealing, std::uint64_t index,
                                            ChunkSlot& slot) {
    const Header& header = sealing.header;
    const ChunkAad aad = chunk_aad(sealing.hash, index, position_of(index, header.chunk_count));
    const Nonce nonce = nonce_with_counter(header.base_nonce, index);
    std::span<std::uint8_t> buffer(slot.data.data(), slot.length + kTagSize);
    if (auto sealed = encrypt_into(sealing.key, nonce, buffer.first(slot.length), aad, buffer);
        !sealed) {
        return std::unexpected(FormatError::from_crypto(sealed.error()));
    }
    const std::uint64_t offset = chunk_offset(header, index);
    if (auto written = pwrite_all(out, offset, buffer); !written) {
        return std::unexpected(FormatError::from_io(written.error()));
    }
    // The sealed bytes start on their way to the disk now, so that the fsync before the rename
    // waits for the last few chunks only. A hint: the fsync reports what fails.
    ::sync_file_range(out, static_cast<off_t>(offset), static_cast<off_t>(buffer.size()),
                      SYNC_FILE_RANGE_WRITE);
    return {};
}

// Seals every chunk, writes it at its offset of `out` and verifies it through `read_back`, on
// the pass's threads; the progress calls follow in index order on this one, each once its chunk
// is verified, so that a cancel is seen within a chunk or so in every part of the work.
// Plaintext comes from `source` in order, or, without one, from the chunk's own place in `out`,
// where its sealed form replaces it; masked with `mask`, when given, and unmasked here on the
// thread that seals it. Gives the plaintext bytes verified.
std::expected<std::uint64_t, FormatError> seal_chunks(int out, const UniqueFd& source,
                                                      const Sealing& sealing,
                                                      const ScratchKey* mask, ReadBack& read_back,
                                                      const ProgressFn& progress) {
    const Header& header = sealing.header;
    const int in = source ? source.get() : -1;
    std::uint64_t bytes_done = 0;
    ChunkPass pass;
    pass.chunk_count = header.chunk_count;
    pass.max_slot_bytes = plain_length_of(header, 0) + kTagSize;
    // A slot is sized (its memory first touched) where its chunk is read.
    auto fit = [&header](std::uint64_t index, ChunkSlot& slot) {
        slot.fit(plain_length_of(header, index) + kTagSize);
        slot.length -= kTagSize;
    };
    pass.read = [&](std::uint64_t index, ChunkSlot& slot) -> std::expected<void, FormatError> {
        if (in < 0) {
            return {};
        }
        fit(index, slot);
        return read_plaintext(in, out, header, index, slot);
    };
    pass.work = [&](std::uint64_t index, ChunkSlot& slot) -> std::expected<void, FormatError> {
        if (in < 0) {
            fit(index, slot);
            if (auto read = read_plaintext(in, out, header, index, slot); !read) {
                return read;
            }
        }
        if (mask != nullptr) {
            const std::span<std::uint8_t> plain(slot.data.data(), slot.length);
            if (auto unmasked = mask->apply(index * header.chunk_size, plain, plain); !unmasked) {
                return std::unexpected(FormatError::from_crypto(unmasked.error()));
            }
        }
        if (auto sealed = seal_chunk(out, sealing, index, slot); !sealed) {
            return sealed;
        }
        const auto& written = read_back.get();
        if (!written) {
            return std::unexpected(written.error());
        }
        return verify_chunk(*written, index, slot);
    };
    pass.consume = [&](std::uint64_t index, ChunkSlot& slot) -> std::expected<void, FormatError> {
        bytes_done += slot.length;
        if (!keep_going(progress, {index, header.chunk_count, bytes_done, header.plaintext_size})) {
            return std::unexpected(FormatError::of(FormatError::Kind::Cancelled));
        }
        return {};
    };
    if (auto sealed = run_pass(pass); !sealed) {
        return std::unexpected(sealed.error());
    }
    return bytes_done;
}

// Puts the sealed and verified `temp` on the disk and moves it onto `output`.
std::expected<void, FormatError> place_verified(TempFile& temp,
                                                const std::filesystem::path& output) {
    // On the disk before it replaces an older container: after a power cut the output is the
    // old file or the new one, never an incomplete one.
    if (::fsync(temp.fd()) != 0) {
        return std::unexpected(io_error(errno));
    }
    // A file with a name was read back through a descriptor of its own, and is closed here;
    // one without lives only as long as its descriptor.
    if (!temp.path().empty()) {
        if (auto closed = temp.close(); !closed) {
            return std::unexpected(FormatError::from_io(closed.error()));
        }
    }
    if (auto placed = temp.persist_as(output); !placed) {
        return std::unexpected(FormatError::from_io(placed.error()));
    }
    sync_folder_of(output);
    return {};
}

// Writes the header and seals the chunks into `temp`, verifying each, then places it. The header
// is read back through `open_written`, with the key derived ahead for checking it.
std::expected<void, FormatError> seal_verify_and_place(TempFile& temp, UniqueFd source,
                                                       Sealing& sealing, KeyDerivations& keys,
                                                       const ScratchKey* mask,
                                                       const OpenWritten& open_written,
                                                       const std::filesystem::path& output,
                                                       const ProgressFn& progress) {
    if (auto written = write_header(temp.fd(), sealing); !written) {
        return written;
    }
    ReadBack read_back(open_written, keys.checking_key_for());
    auto sealed = seal_chunks(temp.fd(), source, sealing, mask, read_back, progress);
    if (!sealed) {
        return std::unexpected(sealed.error());
    }
    source.reset();
    if (auto ended = verify_end(*read_back.get(), *sealed); !ended) {
        return ended;
    }
    return place_verified(temp, output);
}

std::expected<void, FormatError> encrypt_with_progress(
    std::uint64_t plaintext_size, const OpenInput& open_input, const ScratchKey* mask,
    const std::filesystem::path& output, const SecretString& password, const KdfParams& params,
    const ProgressFn& progress) {
    KeyDerivations keys(password, params);
    auto sealing = keys.sealing();
    if (!sealing) {
        return std::unexpected(sealing.error());
    }
    sealing->set_plaintext_size(plaintext_size);
    auto temp = TempFile::create_in(folder_of(output));
    if (!temp) {
        return std::unexpected(FormatError::from_io(temp.error()));
    }
    auto input_fd = open_input();
    if (!input_fd) {
        return std::unexpected(input_fd.error());
    }
    const OpenWritten reopen = [&](const KeyFor& key_for) {
        return open_written(temp->path(), key_for);
    };
    auto done = seal_verify_and_place(*temp, UniqueFd(*input_fd), *sealing, keys, mask, reopen,
                                      output, progress);
    if (!done) {
        remove_in_background(*temp);
    }
    return done;
}

}  // namespace

struct ContainerKey::State {
    State(const SecretString& password, const KdfParams& params) : keys(password, params) {}
    KeyDerivations keys;
};

ContainerKey::ContainerKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
ContainerKey::ContainerKey(ContainerKey&&) noexcept = default;
ContainerKey& ContainerKey::operator=(ContainerKey&&) noexcept = default;
ContainerKey::~ContainerKey() = default;

ContainerKey ContainerKey::derive(const SecretString& password, const KdfParams& params) {
    return ContainerKey(std::make_unique<State>(password, params));
}

std::expected<void, FormatError> seal_in_place_with_progress(
    TempFile file, std::uint64_t plaintext_size, ContainerKey key, const ScratchKey& masked_with,
    const std::filesystem::path& output, const ProgressFn& progress) {
    KeyDerivations& keys = key.state_->keys;
    auto sealing = keys.sealing();
    if (!sealing) {
        remove_in_background(file);
        return std::unexpected(sealing.error());
    }
    sealing->set_plaintext_size(plaintext_size);
    const OpenWritten reread = [&](const KeyFor& key_for) {
        return open_written(file.fd(), UniqueFd(), key_for);
    };
    auto done = seal_verify_and_place(file, UniqueFd(), *sealing, keys, &masked_with, reread,
                                      output, progress);
    if (!done) {
        remove_in_background(file);
    }
    return done;
}

std::expected<void, FormatError> encrypt_file_with_progress(const std::filesystem::path& input,
                                                            const std::filesystem::path& output,
                                                            const SecretString& password,
                                                            const KdfParams& params,
                                                            const ProgressFn& progress) {
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0) {
        return std::unexpected(io_error(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(not_a_regular_input(st));
    }
    return encrypt_with_progress(
        static_cast<std::uint64_t>(st.st_size),
        [&] { return open_for_reading(input, not_a_regular_input(st)); }, nullptr, output, password,
        params, progress);
}

std::expected<void, FormatError> encrypt_file_with_progress(
    int input_fd, const ScratchKey& masked_with, const std::filesystem::path& output,
    const SecretString& password, const KdfParams& params, const ProgressFn& progress) {
    struct stat st {};
    if (::fstat(input_fd, &st) != 0) {
        return std::unexpected(io_error(errno));
    }
    // A descriptor of its own, read from the start: the caller's is left open.
    auto reopen = [input_fd]() -> std::expected<int, FormatError> {
        UniqueFd fd(::fcntl(input_fd, F_DUPFD_CLOEXEC, 0));
        if (!fd) {
            return std::unexpected(io_error(errno));
        }
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
            return std::unexpected(io_error(errno));
        }
        return fd.release();
    };
    return encrypt_with_progress(static_cast<std::uint64_t>(st.st_size), reopen, &masked_with,
                                 output, password, params, progress);
}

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
