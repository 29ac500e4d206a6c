// Decryption as the application runs it: the input is the plain archive, sealed into a container
// with the smallest key derivation the policy allows, then opened and streamed into the
// extractor. The first byte may damage the sealed file (a flipped byte, a cut), so that the
// container's failure must win over whatever the extractor made of what it read. Nothing may
// crash, and nothing may be made outside the destination.
#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "archive.h"
#include "driver/scratch_folder.h"
#include "format.h"
#include "work_pool.h"

// Argon2 itself, even at its smallest cost, took most of each input's time (two derivations,
// each filling megabytes); what is fuzzed here is what follows it. This stand-in, which the
// engine's calls reach in this program instead of the library's, makes the key a hash of the
// same password, salt and costs: sealing and opening still agree exactly when those do.
extern "C" int argon2_ctx(argon2_context* context, argon2_type type) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_size = 0;
    const std::uint32_t costs[] = {context->t_cost, context->m_cost, context->lanes,
                                   static_cast<std::uint32_t>(type)};
    const bool hashed = md != nullptr && EVP_DigestInit_ex(md, EVP_sha512(), nullptr) == 1 &&
                        EVP_DigestUpdate(md, context->pwd, context->pwdlen) == 1 &&
                        EVP_DigestUpdate(md, context->salt, context->saltlen) == 1 &&
                        EVP_DigestUpdate(md, costs, sizeof costs) == 1 &&
                        EVP_DigestFinal_ex(md, digest, &digest_size) == 1;
    EVP_MD_CTX_free(md);
    if (!hashed || context->outlen > digest_size) {
        return ARGON2_OUTPUT_TOO_SHORT;
    }
    std::copy_n(digest, context->outlen, context->out);
    return ARGON2_OK;
}

namespace {

namespace fs = std::filesystem;

constexpr kestrune::KdfParams kFastKdf{kestrune::kMinMemoryKib, kestrune::kMinTimeCost,
                                       kestrune::kMinParallelism};

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size != 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) ||
        ::close(fd) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrune_fuzz::base;
    static kestrune::WorkPool pool(2);
    if (size == 0) {
        return 0;
    }
    const std::uint8_t damage = data[0];
    const fs::path box = base() / "box";
    fs::create_directory(box);
    const fs::path plain = base() / "plain";
    const fs::path sealed = base() / "sealed";
    write_file(plain, data + 1, size - 1);
    const kestrune::SecretString password("mot de passe du fuzz");
    const auto keep_going = [](const kestrune::ProgressUpdate&) { return true; };
    if (!kestrune::encrypt_file_with_progress(plain, sealed, password, kFastKdf, keep_going)) {
        std::abort();
    }
    const auto sealed_size = fs::file_size(sealed);
    if ((damage & 3) == 1) {
        // One byte flipped, somewhere after the header.
        const int fd = ::open(sealed.c_str(), O_RDWR | O_CLOEXEC);
        const off_t at = static_cast<off_t>(sealed_size - 1 - (damage >> 2) % 64);
        std::uint8_t b = 0;
        if (fd < 0 || ::pread(fd, &b, 1, at) != 1) {
            std::abort();
        }
        b ^= 0x20;
        if (::pwrite(fd, &b, 1, at) != 1 || ::close(fd) != 0) {
            std::abort();
        }
    } else if ((damage & 3) == 2) {
        fs::resize_file(sealed, sealed_size - 1 - (damage >> 2) % 16);
    }
    const kestrune::ExtractLimits limits{
        .max_entry_compressed_bytes = 1 << 20,
        .max_total_bytes = 8 << 20,
        .max_entries = 4096,
        .keep_exec_bits = true,
    };
    auto opened = kestrune::OpenedContainer::open(sealed, password);
    if (opened) {
        const auto streamed = opened->stream_to(keep_going, [&](kestrune::ByteReader& stream) {
            (void)kestrune::extract_archive_with_limits(stream, box / "dest", limits, pool);
        });
        // An undamaged container always opens and streams to its end.
        if ((damage & 3) == 0 && !streamed) {
            std::abort();
        }
    } else if ((damage & 3) == 0) {
        std::abort();
    }
    kestrune_fuzz::expect_only(base(), "box", "plain", "sealed");
    kestrune_fuzz::expect_only(box, "dest");
    kestrune_fuzz::remove_tree(box);
    return 0;
}
