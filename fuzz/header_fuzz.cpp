// Header parsing and the reading path of decryption on arbitrary bytes: the input is checked
// with Header::from_bytes, then written to a file and decrypted with a fixed password.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "crypto.h"
#include "format.h"

namespace {

using kestrune::Header;
using kestrune::kHeaderSize;

// A header may ask for up to 1 GiB and 50 passes of Argon2id, which the reader accepts; the
// harness leaves those out so that one input costs milliseconds, not seconds. Out-of-policy
// values stay in: they are refused before any work.
constexpr std::uint32_t kMaxFuzzMemoryKib = 16384;
constexpr std::uint32_t kMaxFuzzPasses = 2;

bool too_slow_to_derive(const Header& header) {
    const kestrune::KdfParams p = header.kdf_params();
    const bool in_policy =
        p.m_cost_kib >= kestrune::kMinMemoryKib && p.m_cost_kib <= kestrune::kMaxMemoryKib &&
        p.t_cost >= kestrune::kMinTimeCost && p.t_cost <= kestrune::kMaxTimeCost &&
        p.parallelism >= kestrune::kMinParallelism && p.parallelism <= kestrune::kMaxParallelism;
    return in_policy && (p.m_cost_kib > kMaxFuzzMemoryKib || p.t_cost > kMaxFuzzPasses);
}

// A fresh folder per input, removed when the input is done: libFuzzer ends the process without
// running exit handlers, so nothing may be left for them.
class WorkDir {
  public:
    WorkDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestrune-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

bool write_input(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= kHeaderSize) {
        auto header =
            Header::from_bytes(std::span<const std::uint8_t, kHeaderSize>(data, kHeaderSize));
        if (header) {
            if (header->chunk_count == 0 || header->chunk_size < kestrune::kMinChunkSize) {
                std::abort();  // the check let an impossible header through
            }
            if (too_slow_to_derive(*header)) {
                return 0;
            }
        }
    }
    const WorkDir dir;
    const auto input = dir.path() / "input.enc";
    const auto output = dir.path() / "output";
    if (!write_input(input, data, size)) {
        return 0;
    }
    std::uint64_t calls = 0;
    auto result = kestrune::decrypt_file_with_progress(
        input, output, kestrune::SecretString("fuzz"), [&](const kestrune::ProgressUpdate& update) {
            if (update.chunk_index != calls || update.bytes_done > update.bytes_total) {
                std::abort();
            }
            ++calls;
            return true;
        });
    // Beside the input, exactly the output on success and nothing at all on failure.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    if (result.has_value() != std::filesystem::exists(output) || entries != (result ? 2u : 1u)) {
        std::abort();
    }
    if (!result) {
        (void)result.error().display();
    }
    return 0;
}
