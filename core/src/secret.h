// Memory that held a password, a key or plaintext is overwritten before it is given back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

void secure_wipe(void* data, std::size_t size) noexcept;

// Wipes the calling thread's stack below the caller's frame, where a finished job's frames were.
void wipe_stack_below() noexcept;

// A key's bytes, wiped when moved from and when destroyed; never copied.
template <std::size_t N>
class WipedArray {
  public:
    WipedArray() = default;
    WipedArray(WipedArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    WipedArray& operator=(WipedArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~WipedArray() { wipe(); }

    std::array<std::uint8_t, N>& get() noexcept { return bytes_; }
    const std::array<std::uint8_t, N>& get() const noexcept { return bytes_; }

  private:
    void wipe() noexcept { secure_wipe(bytes_.data(), bytes_.size()); }

    std::array<std::uint8_t, N> bytes_{};
};

// Wipes every block before returning it, so a vector that grows or dies leaves nothing behind.
template <class T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() noexcept = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const CleansingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecretBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

// A password. The small-string buffer lives inside the object, out of the allocator's reach,
// so the whole capacity is wiped on every replacement and on destruction.
class SecretString {
  public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : text_(text) {}
    SecretString(const SecretString& other) : text_(other.text_) {}
    SecretString(SecretString&& other) noexcept : text_(other.text_) { other.clear(); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            assign(other.view());
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            assign(other.view());
            other.clear();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    void assign(std::string_view text) {
        wipe();
        text_.assign(text);
    }
    void clear() noexcept { wipe(); }

    std::string_view view() const noexcept { return text_; }
    const char* data() const noexcept { return text_.data(); }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    bool operator==(const SecretString& other) const noexcept { return text_ == other.text_; }

  private:
    void wipe() noexcept {
        secure_wipe(text_.data(), text_.capacity());
        text_.clear();
    }
    std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>> text_;
};

}  // namespace kestrune
