// The .enc container's file writer and reader. Its bytes (header, header tag, chunk nonces and
// associated data) are laid out in container_layout.h.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "byte_stream.h"
#include "container_layout.h"
#include "crypto.h"
#include "format_error.h"
#include "io.h"
#include "secret.h"
#include "temporaries.h"

namespace kestrune {

// What a progress call reports on. An encryption's calls cover the whole job: Archiving while
// the archive is built (no chunk yet), then Chunks, then one Done once the container is in
// place; its bytes_done of bytes_total are then the share of the whole job, not of the chunks.
enum class ProgressPhase : std::uint8_t { Chunks, Archiving, Done };

struct ProgressUpdate {
    std::uint64_t chunk_index = 0;
    std::uint64_t chunk_count = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    ProgressPhase phase = ProgressPhase::Chunks;
    bool operator==(const ProgressUpdate&) const = default;
};

// Called on the caller's thread after each chunk (and, by an encryption, while it archives);
// false cancels.
using ProgressFn = std::function<bool(const ProgressUpdate&)>;

std::expected<void, FormatError> encrypt_file_with_progress(const std::filesystem::path& input,
                                                            const std::filesystem::path& output,
                                                            const SecretString& password,
                                                            const KdfParams& params,
                                                            const ProgressFn& progress);

// Where an encryption writes its plain archive, masked (FdWriter): at the chunks' offsets of the
// container's own file (`kContainerLayout`, a file of `TempFile::create_nameable_in` in the
// folder of `output`), sealed there without a second file; or, where the file system has no
// unnamed files to name later, in a file of its own, read from its start into a new container.
enum class ArchivePlacement { InContainer, Apart };

// The salt, base nonce and key of a container: drawn at once, and the key derived on a thread of
// its own while the archive is being written (at once, on the caller's, where no thread can be
// started), then once more for checking what was written. Their failures are reported by
// `seal_archive_with_progress`.
class ArchiveMask;

class ContainerKey {
  public:
    // `password` must outlive the object.
    static ContainerKey derive(const SecretString& password, const KdfParams& params);

    ContainerKey(ContainerKey&&) noexcept;
    ContainerKey& operator=(ContainerKey&&) noexcept;
    ~ContainerKey();

  private:
    friend std::expected<void, FormatError> seal_archive_with_progress(TempFile, ArchivePlacement,
                                                                       std::uint64_t, ContainerKey,
                                                                       const ArchiveMask&,
                                                                       const std::filesystem::path&,
                                                                       const ProgressFn&);
    friend class ArchiveMask;
    struct State;
    explicit ContainerKey(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// What an encryption's archive is masked with on its way into a file: a key drawn for the job,
// which never leaves this process's memory, so that whatever reaches the disk, a killed run's
// leftovers included, is unreadable. Once it follows a container's key (in the container's own
// file), every chunk begun after that key is derived is masked with the container's own
// keystream instead: those chunks reach the disk as they will stay, their writeback starts as
// they are written, and sealing them adds only their tags.
class ArchiveMask final : public StreamMask {
  public:
    static std::expected<ArchiveMask, IoError> draw();

    // `key` must outlive the mask's use, and the writer's positions be those of the archive in
    // `key`'s container.
    void follow(ContainerKey& key);
    // Whether the container's key is derived, so that the chunks begun from now on are written as
    // sealed. Does not wait.
    bool writes_as_sealed();

    std::expected<bool, IoError> mask(std::uint64_t position, std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t> out) override;

    // Whether chunk `index` reached the file as it is sealed.
    bool as_sealed(std::uint64_t index) const;
    // Turns the masked bytes of chunk `index`, from its start, back into plaintext in place.
    std::expected<void, CryptoError> unmask(std::uint64_t index,
                                            std::span<std::uint8_t> chunk) const;

  private:
    explicit ArchiveMask(ScratchKey drawn) : drawn_(std::move(drawn)) {}
    std::expected<void, CryptoError> apply(std::uint64_t index, std::uint64_t offset,
                                           std::span<const std::uint8_t> in,
                                           std::span<std::uint8_t> out) const;

    ScratchKey drawn_;
    ContainerKey::State* followed_ = nullptr;
    const DerivedKey* sealing_key_ = nullptr;  // once derived
    Nonce base_nonce_{};
    // Chunks below `decided_` have their mask; those from `first_sealed_` on, the container's.
    std::uint64_t decided_ = 0;
    std::uint64_t first_sealed_ = UINT64_MAX;
};

// Encrypts under `key` the `plaintext_size` bytes of the archive written into `archive` as
// `placement` says, masked with `masked_with`, verifies the container and names it `output`:
// the work of `encrypt_file_with_progress`, with the same failures and progress calls.
std::expected<void, FormatError> seal_archive_with_progress(
    TempFile archive, ArchivePlacement placement, std::uint64_t plaintext_size, ContainerKey key,
    const ArchiveMask& masked_with, const std::filesystem::path& output,
    const ProgressFn& progress);

std::expected<void, FormatError> decrypt_file_with_progress(const std::filesystem::path& input,
                                                            const std::filesystem::path& output,
                                                            const SecretString& password,
                                                            const ProgressFn& progress);

// A container whose header is checked and whose key is derived, ready to hand its plaintext to
// a consumer as one stream, with no plaintext file in between.
class OpenedContainer {
  public:
    // Checks the header and its tag: a wrong password fails here, before any chunk is opened
    // (the first ones are read ahead while the key is derived).
    static std::expected<OpenedContainer, FormatError> open(const std::filesystem::path& input,
                                                            const SecretString& password);

    OpenedContainer(OpenedContainer&&) noexcept;
    OpenedContainer& operator=(OpenedContainer&&) noexcept;
    ~OpenedContainer();

    // Hands the plaintext to `consume` as one stream (the container failures below make it fail
    // with an I/O error); chunks are read and opened ahead on other threads. `progress` is
    // called on this thread as the stream reaches each chunk, and false cancels. Once `consume`
    // returns, the chunks it left are opened and checked too, so a damaged, truncated or
    // cancelled container is reported as such even when the consumer stopped on its own
    // failure first. Returns the container's failure, if any. Called once.
    std::expected<void, FormatError> stream_to(const ProgressFn& progress,
                                               const std::function<void(ByteReader&)>& consume);

  private:
    struct State;
    explicit OpenedContainer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kestrune
