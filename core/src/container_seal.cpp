// The container's writer: the key derived beside the archive's build, each chunk sealed, written
// and read back like a decryption would, and the verified file put in place. Its bytes are laid
// out in container_layout.h.

#include "format.h"

#include "chunk_pipeline.h"
#include "container_read.h"
#include "work_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kestrune {

namespace {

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
    const DerivedKey* key = nullptr;  // the derivations' own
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

    // The sealing of `plaintext_size` bytes. Once only.
    std::expected<Sealing, FormatError> sealing(std::uint64_t plaintext_size) {
        if (!header_) {
            return std::unexpected(header_.error());
        }
        const auto& key = sealing_key();
        if (!key) {
            return std::unexpected(key.error());
        }
        Sealing sealing{*header_, &*key};
        sealing.set_plaintext_size(plaintext_size);
        return sealing;
    }

    // The sealing key and the base nonce, without waiting: none while the key is being derived,
    // nor where its derivation failed (the sealing reports why).
    std::optional<std::pair<const DerivedKey*, Nonce>> sealing_key_if_derived() {
        if (!header_) {
            return std::nullopt;
        }
        if (!sealing_key_result_ &&
            sealing_key_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return std::nullopt;
        }
        const auto& key = sealing_key();
        if (!key) {
            return std::nullopt;
        }
        return std::pair{&*key, header_->base_nonce};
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
    // The sealing key, waited for once and kept for every later use.
    const std::expected<DerivedKey, FormatError>& sealing_key() {
        if (!sealing_key_result_) {
            sealing_key_result_.emplace(sealing_key_.get());
        }
        return *sealing_key_result_;
    }

    std::expected<DerivedKey, FormatError> derive() {
        return unless_out_of_memory("dériver la clé", [this] {
            return derive_for(password_, header_->salt, header_->kdf_params());
        });
    }

    const SecretString& password_;
    std::expected<Header, FormatError> header_;
    std::future<std::expected<DerivedKey, FormatError>> sealing_key_;
    std::optional<std::expected<DerivedKey, FormatError>> sealing_key_result_;
    std::future<std::expected<DerivedKey, FormatError>> checking_key_;
    WorkPool pool_{1};  // last, so that it is gone before what its tasks use
};

namespace {

// Sealing and unmasking fail only where the library cannot set up its cipher (every size here is
// within its limits): for want of memory, not for a wrong password.
FormatError sealing_failed() {
    return FormatError::from_io(out_of_memory("chiffrer l'archive"));
}

// Seals the header into its tag, writes both at the start of `out` and keeps the hash that
// binds the chunks to them.
std::expected<void, FormatError> write_header(int out, Sealing& sealing) {
    const HeaderBytes header_bytes = to_bytes(sealing.header);
    const Nonce tag_nonce = nonce_with_counter(sealing.header.base_nonce, kHeaderTagCounter);
    auto sealed_tag = encrypt_buffer(*sealing.key, tag_nonce, {}, header_bytes);
    if (!sealed_tag) {
        return std::unexpected(sealing_failed());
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

// Where a sealing pass finds each chunk's plaintext: in a file of its own, read in order by the
// pass's reading thread, or at the chunk's own place in the container, read by the thread that
// seals it there.
struct PlaintextSource {
    enum class At { InOrder, ChunkOffsets };
    int fd = -1;
    At at = At::InOrder;
};

// Reads the plaintext of one chunk into `slot`: at the file's position, or at `offset`.
std::expected<void, FormatError> read_plaintext(int fd, std::optional<std::uint64_t> offset,
                                                ChunkSlot& slot) {
    const std::span<std::uint8_t> out(slot.data.data(), slot.length);
    auto got = offset ? read_full_at(fd, *offset, out) : read_full(fd, out);
    if (!got) {
        return std::unexpected(FormatError::from_io(got.error()));
    }
    if (*got != slot.length) {
        return std::unexpected(FormatError::from_io(
            IoError::custom(IoErrorKind::UnexpectedEof, std::string(kSourceShrank))));
    }
    return {};
}

// What of a sealed chunk is written: all of it, or its tag alone where the file already holds the
// rest as sealed (the read-back that follows checks that it does).
enum class Written { Whole, TagOnly };

// Seals the plaintext of chunk `index`, held in `slot`, and writes it with its tag at the
// chunk's offset of `out`.
std::expected<void, FormatError> seal_chunk(int out, const Sealing& sealing, std::uint64_t index,
                                            ChunkSlot& slot, Written written_part) {
    const Header& header = sealing.header;
    const ChunkAad aad = chunk_aad(sealing.hash, index, position_of(index, header.chunk_count));
    const Nonce nonce = nonce_with_counter(header.base_nonce, index);
    std::span<std::uint8_t> buffer(slot.data.data(), slot.length + kTagSize);
    if (auto sealed = encrypt_into(*sealing.key, nonce, buffer.first(slot.length), aad, buffer);
        !sealed) {
        return std::unexpected(sealing_failed());
    }
    std::uint64_t offset = chunk_offset(header, index);
    if (written_part == Written::TagOnly) {
        offset += slot.length;
        buffer = buffer.last(kTagSize);
    }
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
// Plaintext comes from `source`, masked with `mask` when given, and is unmasked here on the
// thread that seals it; read at the chunks' offsets of `out`, its sealed form replaces it there,
// or only its tag is added where the mask wrote it as sealed.
// Gives the plaintext bytes verified.
std::expected<std::uint64_t, FormatError> seal_chunks(int out, PlaintextSource source,
                                                      const Sealing& sealing,
                                                      const ArchiveMask* mask, ReadBack& read_back,
                                                      const ProgressFn& progress) {
    const Header& header = sealing.header;
    std::uint64_t bytes_done = 0;
    // A slot is sized (its memory first touched) where its chunk is read.
    const ChunkStep read = [&](std::uint64_t index, ChunkSlot& slot) {
        slot.fit(plain_length_of(header, index) + kTagSize);
        slot.length -= kTagSize;
        return read_plaintext(source.fd,
                              source.at == PlaintextSource::At::ChunkOffsets
                                  ? std::optional(chunk_offset(header, index))
                                  : std::nullopt,
                              slot);
    };
    const ChunkStep seal = [&](std::uint64_t index,
                               ChunkSlot& slot) -> std::expected<void, FormatError> {
        Written part = Written::Whole;
        if (mask != nullptr) {
            const std::span<std::uint8_t> plain(slot.data.data(), slot.length);
            if (auto unmasked = mask->unmask(index, plain); !unmasked) {
                return std::unexpected(sealing_failed());
            }
            if (source.at == PlaintextSource::At::ChunkOffsets && mask->as_sealed(index)) {
                part = Written::TagOnly;
            }
        }
        if (auto sealed = seal_chunk(out, sealing, index, slot, part); !sealed) {
            return sealed;
        }
        const auto& written = read_back.get();
        if (!written) {
            return std::unexpected(written.error());
        }
        return verify_chunk(*written, index, slot);
    };
    ChunkPass pass;
    pass.chunk_count = header.chunk_count;
    pass.max_slot_bytes = plain_length_of(header, 0) + kTagSize;
    if (source.at == PlaintextSource::At::InOrder) {
        pass.read = read;
        pass.work = seal;
    } else {
        pass.read = [](std::uint64_t, ChunkSlot&) { return std::expected<void, FormatError>{}; };
        pass.work = [&](std::uint64_t index, ChunkSlot& slot) {
            auto done = read(index, slot);
            return done ? seal(index, slot) : done;
        };
    }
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

// Makes a rename in the folder of `path` durable. The new file is in place by then, whole and
// verified: a folder that cannot be synced (some file systems refuse) is no reason to report
// it missing.
void sync_folder_of(const std::filesystem::path& path) {
    const UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        ::fsync(folder.get());
    }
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
std::expected<void, FormatError> seal_verify_and_place(TempFile& temp, PlaintextSource source,
                                                       Sealing& sealing, KeyDerivations& keys,
                                                       const ArchiveMask* mask,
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
    if (auto ended = verify_end(*read_back.get(), *sealed); !ended) {
        return ended;
    }
    return place_verified(temp, output);
}

// Opens the plain input for reading from its start; the descriptor returned is the caller's.
using OpenInput = std::function<std::expected<int, FormatError>()>;

// Seals the `plaintext_size` bytes of the input `open_input` opens (masked with `mask`, when
// given) into a new container, verifies it and names it `output`.
std::expected<void, FormatError> seal_into_new_file(std::uint64_t plaintext_size,
                                                    const OpenInput& open_input,
                                                    KeyDerivations& keys, const ArchiveMask* mask,
                                                    const std::filesystem::path& output,
                                                    const ProgressFn& progress) {
    auto sealing = keys.sealing(plaintext_size);
    if (!sealing) {
        return std::unexpected(sealing.error());
    }
    auto temp = TempFile::create_in(folder_of(output));
    if (!temp) {
        return std::unexpected(FormatError::from_io(temp.error()));
    }
    auto input_fd = open_input();
    if (!input_fd) {
        return std::unexpected(input_fd.error());
    }
    const UniqueFd input(*input_fd);
    const OpenWritten reopen = [&](const KeyFor& key_for) {
        return open_written(temp->path(), key_for);
    };
    auto done = seal_verify_and_place(*temp, {input.get(), PlaintextSource::At::InOrder}, *sealing,
                                      keys, mask, reopen, output, progress);
    if (!done) {
        remove_in_background(*temp);
    }
    return done;
}

// Seals the archive written into `file` at the chunks' offsets where it lies, reading it back
// through the descriptor it was written through.
std::expected<void, FormatError> seal_where_it_lies(TempFile& file, std::uint64_t plaintext_size,
                                                    KeyDerivations& keys, const ArchiveMask& mask,
                                                    const std::filesystem::path& output,
                                                    const ProgressFn& progress) {
    auto sealing = keys.sealing(plaintext_size);
    if (!sealing) {
        return std::unexpected(sealing.error());
    }
    const OpenWritten reread = [&](const KeyFor& key_for) {
        return open_written(file.fd(), UniqueFd(), key_for);
    };
    return seal_verify_and_place(file, {file.fd(), PlaintextSource::At::ChunkOffsets}, *sealing,
                                 keys, &mask, reread, output, progress);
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

std::expected<void, FormatError> seal_archive_with_progress(
    TempFile archive, ArchivePlacement placement, std::uint64_t plaintext_size, ContainerKey key,
    const ArchiveMask& masked_with, const std::filesystem::path& output,
    const ProgressFn& progress) {
    KeyDerivations& keys = key.state_->keys;
    if (placement == ArchivePlacement::InContainer) {
        auto done =
            seal_where_it_lies(archive, plaintext_size, keys, masked_with, output, progress);
        if (!done) {
            remove_in_background(archive);
        }
        return done;
    }
    // A descriptor of its own, read from the start.
    const OpenInput reopen = [fd = archive.fd()]() -> std::expected<int, FormatError> {
        UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!own) {
            return std::unexpected(io_error(errno));
        }
        if (::lseek(own.get(), 0, SEEK_SET) != 0) {
            return std::unexpected(io_error(errno));
        }
        return own.release();
    };
    return seal_into_new_file(plaintext_size, reopen, keys, &masked_with, output, progress);
}

std::expected<ArchiveMask, IoError> ArchiveMask::draw() {
    auto drawn = ScratchKey::generate();
    if (!drawn) {
        return std::unexpected(drawn.error());
    }
    return ArchiveMask(std::move(*drawn));
}

void ArchiveMask::follow(ContainerKey& key) {
    followed_ = key.state_.get();
}

bool ArchiveMask::writes_as_sealed() {
    if (sealing_key_ == nullptr && followed_ != nullptr) {
        if (auto derived = followed_->keys.sealing_key_if_derived()) {
            sealing_key_ = derived->first;
            base_nonce_ = derived->second;
        }
    }
    return sealing_key_ != nullptr;
}

std::expected<bool, IoError> ArchiveMask::mask(std::uint64_t position,
                                               std::span<const std::uint8_t> in,
                                               std::span<std::uint8_t> out) {
    if (out.size() != in.size()) {
        return std::unexpected(out_of_memory("masquer l'archive"));
    }
    bool all_sealed = true;
    while (!in.empty()) {
        const std::uint64_t index = position / kWrittenChunkSize;
        const std::uint64_t offset = position % kWrittenChunkSize;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(in.size(), kWrittenChunkSize - offset));
        // A chunk's mask is chosen where it is begun, and kept for what is overwritten in it.
        if (index >= decided_) {
            if (first_sealed_ == UINT64_MAX && writes_as_sealed()) {
                first_sealed_ = index;
            }
            decided_ = index + 1;
        }
        if (!apply(index, offset, in.first(n), out.first(n))) {
            return std::unexpected(out_of_memory("masquer l'archive"));
        }
        all_sealed = all_sealed && as_sealed(index);
        position += n;
        in = in.subspan(n);
        out = out.subspan(n);
    }
    return all_sealed;
}

bool ArchiveMask::as_sealed(std::uint64_t index) const {
    return index >= first_sealed_ && index < decided_;
}

std::expected<void, CryptoError> ArchiveMask::unmask(std::uint64_t index,
                                                     std::span<std::uint8_t> chunk) const {
    return apply(index, 0, chunk, chunk);
}

std::expected<void, CryptoError> ArchiveMask::apply(std::uint64_t index, std::uint64_t offset,
                                                    std::span<const std::uint8_t> in,
                                                    std::span<std::uint8_t> out) const {
    if (as_sealed(index)) {
        return apply_gcm_keystream(*sealing_key_, nonce_with_counter(base_nonce_, index), offset,
                                   in, out);
    }
    return drawn_.apply(index * kWrittenChunkSize + offset, in, out);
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
    KeyDerivations keys(password, params);
    return seal_into_new_file(
        static_cast<std::uint64_t>(st.st_size),
        [&] { return open_for_reading(input, not_a_regular_input(st)); }, keys, nullptr, output,
        progress);
}

}  // namespace kestrune
