// Encrypts and decrypts a 1 GiB file and compares the throughput with single-thread raw
// AES-256-GCM over the same bytes.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "format.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrune::DEFAULT_KDF_PARAMS;
using kestrune::SecretString;

// Every loop below steps by kPiece, and kTotal holds exactly 1024 such pieces, so each loop covers
// the whole GiB with no short last piece.
constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kTotal = std::size_t{1} << 30;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives decimal megabytes per second, with no guard against zero seconds. For example, 1 GiB in 2
// s is 1073741824 / 2 / 1e6, about 536.9 MB/s.
double mb_per_s(std::size_t bytes, double seconds) {
    return bytes / seconds / 1e6;
}

// Incompressible, reproducible content.
void fill_piece(std::vector<std::uint8_t>& piece, std::uint64_t& state) {
    // Each 8-byte word is one xorshift step, so piece.size() must be a multiple of 8, which kPiece
    // is. The state carries over between calls, so each piece differs from the last, and the
    // sequence repeats exactly for the same seed.
    for (std::size_t i = 0; i < piece.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&piece[i], &state, 8);
    }
}

// Writes the input with plain write(2) calls of 1 MiB and returns the seconds spent in them:
// the machine's ceiling for writing a new file, which bounds both operations.
double write_input(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    std::vector<std::uint8_t> piece(kPiece);
    // This is the same seed as raw_aes_gcm_seconds, so the raw cipher later sees the same bytes
    // that went into the file.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    double total = 0;
    for (std::size_t done = 0; done < kTotal; done += kPiece) {
        fill_piece(piece, state);
        // Only the write call is timed, not the generation of the bytes.
        const auto start = Clock::now();
        // A short write counts as a failure, and -1 is the error value that main checks for.
        if (::write(fd, piece.data(), kPiece) != static_cast<ssize_t>(kPiece)) {
            ::close(fd);
            return -1;
        }
        total += seconds_since(start);
    }
    ::close(fd);
    return total;
}

// Compares the files in 1 MiB reads. Different counts read, or different bytes, give false. The
// loop ends once either stream fails, and only a shared end of file gives true, so files of
// unequal length differ. Two empty files compare equal.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    std::vector<char> p(kPiece);
    std::vector<char> q(kPiece);
    while (x && y) {
        x.read(p.data(), kPiece);
        y.read(q.data(), kPiece);
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), x.gcount()) != 0) {
            return false;
        }
    }
    return x.eof() && y.eof();
}

// Lets unique_ptr release the OpenSSL context when it goes out of scope, including on every
// iteration of the timed loop.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One context per 1 MiB piece, as the container keys the cipher per chunk; only the cipher
// calls are timed.
double raw_aes_gcm_seconds() {
    std::vector<std::uint8_t> piece(kPiece);
    // The 16 extra bytes hold the GCM tag, which comes after the ciphertext.
    std::vector<std::uint8_t> out(kPiece + 16);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint8_t key[32] = {1, 2, 3};
    std::uint8_t iv[12] = {4, 5, 6};
    std::uint8_t aad[41] = {7};
    double total = 0;
    for (std::size_t done = 0; done < kTotal; done += kPiece) {
        fill_piece(piece, state);
        const auto start = Clock::now();
        // The context is created and freed inside the timed span, so each piece pays for its own
        // setup.
        std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
        int n = 0;
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, sizeof aad);
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, piece.data(), static_cast<int>(kPiece));
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kPiece, &n);
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + kPiece);
        total += seconds_since(start);
        // Changes the nonce for each piece, so no two pieces reuse the same key and nonce pair.
        iv[11]++;
    }
    return total;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is a high-water mark in KiB on Linux, so it never falls between the two readings.
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string itself, so pattern then holds the created folder's
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    const auto plain = dir / "plain";
    const auto sealed = dir / "plain.enc";
    const auto back = dir / "back";
    const long rss_at_start = peak_rss_kib();
    // Each stage runs only while status is 0, but the temporary folder is still removed after any
    // failure.
    int status = 0;

    const double plain_write = write_input(plain);
    if (plain_write < 0) {
        std::fprintf(stderr, "cannot write %s\n", plain.c_str());
        status = 1;
    }
    const SecretString password("banc d'essai du conteneur");
    double kdf = 0;
    if (status == 0) {
        // The mean of three derivations with an empty Salt is later subtracted from the file
        // timings.
        constexpr int kRuns = 3;
        for (int i = 0; i < kRuns; ++i) {
            const auto start = Clock::now();
            auto key = kestrune::derive_key(password, kestrune::Salt{}, DEFAULT_KDF_PARAMS);
            kdf += seconds_since(start);
            if (!key) {
                status = 1;
            }
        }
        kdf /= kRuns;
    }
    double encrypt = 0;
    double decrypt = 0;
    if (status == 0) {
        auto start = Clock::now();
        auto done =
            kestrune::encrypt_file_with_progress(plain, sealed, password, DEFAULT_KDF_PARAMS, {});
        encrypt = seconds_since(start);
        if (!done) {
            std::fprintf(stderr, "encryption: %s\n", done.error().display().c_str());
            status = 1;
        }
    }
    if (status == 0) {
        auto start = Clock::now();
        auto done = kestrune::decrypt_file_with_progress(sealed, back, password, {});
        decrypt = seconds_since(start);
        if (!done) {
            std::fprintf(stderr, "decryption: %s\n", done.error().display().c_str());
            status = 1;
        }
    }
    if (status == 0 && !same_content(plain, back)) {
        std::fprintf(stderr, "decrypted file differs from the original\n");
        status = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (status != 0) {
        return status;
    }
    const double raw = raw_aes_gcm_seconds();

    // Encryption subtracts two KDF runs and decryption one, matching the printed labels. For
    // example, an encrypt time of 3.0 s with a kdf of 0.5 s leaves 2.0 s, about 536.9 MB/s.
    const double enc_without_kdf = encrypt - 2 * kdf;
    const double dec_without_kdf = decrypt - kdf;
    const double raw_rate = mb_per_s(kTotal, raw);
    // std::thread::hardware_concurrency may return 0, so std::max reports at least 1.
    std::printf("container benchmark: 1 GiB file, %u hardware threads\n",
                std::max(1u, std::thread::hardware_concurrency()));
    std::printf("  argon2id %u KiB / %u passes / %u lanes: %8.1f ms\n",
                DEFAULT_KDF_PARAMS.m_cost_kib, DEFAULT_KDF_PARAMS.t_cost,
                unsigned{DEFAULT_KDF_PARAMS.parallelism}, kdf * 1e3);
    std::printf("  encrypt_file_with_progress (2 KDF runs, both passes): %8.1f MB/s\n",
                mb_per_s(kTotal, encrypt));
    std::printf("  encrypt_file_with_progress, KDF excluded:             %8.1f MB/s\n",
                mb_per_s(kTotal, enc_without_kdf));
    std::printf("  decrypt_file_with_progress (1 KDF run):               %8.1f MB/s\n",
                mb_per_s(kTotal, decrypt));
    std::printf("  decrypt_file_with_progress, KDF excluded:             %8.1f MB/s\n",
                mb_per_s(kTotal, dec_without_kdf));
    std::printf("  raw AES-256-GCM (EVP, one thread, 1 MiB pieces):      %8.1f MB/s\n", raw_rate);
    std::printf("  plain write(2) of a new 1 GiB file (the I/O ceiling):   %8.1f MB/s\n",
                mb_per_s(kTotal, plain_write));
    std::printf("  ratio encryption / raw (KDF excluded): %.2f (target >= 0.80)\n",
                mb_per_s(kTotal, enc_without_kdf) / raw_rate);
    std::printf("  ratio decryption / raw (KDF excluded): %.2f (target >= 1.20)\n",
                mb_per_s(kTotal, dec_without_kdf) / raw_rate);
    const long peak = peak_rss_kib();
    // For example, a peak of 200 MiB with 20 MiB at start gives 200 − 20 − 64 = 116 MiB beyond the
    // baseline.
    std::printf(
        "  peak resident memory: %.1f MiB (%.1f MiB at start; %.1f MiB beyond start "
        "and Argon2id's 64 MiB, target < 96)\n",
        peak / 1024.0, rss_at_start / 1024.0, (peak - rss_at_start) / 1024.0 - 64);
    return 0;
}
