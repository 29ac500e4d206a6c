#include "keys_in_flight.h"

#include "path_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestrune {

namespace {

// A hash of a string's prefixes, each taken from where the previous one stopped: whole words
// of 8 bytes are mixed in once, and only the bytes past the last whole word are mixed per
// prefix. Prefixes come in order of length; `of` a whole string gives the same hash.
class PrefixHash {
  public:
    std::size_t of(std::string_view prefix) {
        while (words_ + 8 <= prefix.size()) {
            std::uint64_t word;
            std::memcpy(&word, prefix.data() + words_, 8);
            state_ = mix(state_ ^ word);
            words_ += 8;
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, prefix.data() + words_, prefix.size() - words_);
        return static_cast<std::size_t>(mix(mix(state_ ^ tail) ^ prefix.size()));
    }

  private:
    static std::uint64_t mix(std::uint64_t x) {
        x *= 0x9E3779B97F4A7C15u;
        return x ^ (x >> 29);
    }
    std::uint64_t state_ = 0x243F6A8885A308D3u;
    std::size_t words_ = 0;
};

// Whether `length` ends a component of `key`: the prefix that long names a folder above it, or
// the key itself.
bool ends_component(std::string_view key, std::size_t length) {
    return length == key.size() || key[length] == '/';
}

}  // namespace

bool KeysInFlight::conflicts(const std::string& key) const {
    if (!keys_.empty() && conflicts_past(key, known_clean(key))) {
        return true;
    }
    clean_.assign(key);
    return false;
}

// The longest prefix of `key` that ends a component there and in the key found clean last: none
// of its own such prefixes is in flight.
std::optional<std::size_t> KeysInFlight::known_clean(std::string_view key) const {
    if (clean_.empty()) {
        return std::nullopt;
    }
    const std::size_t same = path_text::shared_length(key, clean_);
    if (ends_component(clean_, same) && ends_component(key, same)) {
        return same;
    }
    const std::size_t slash = std::string_view(clean_).substr(0, same).rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return slash;
}

// Whether a prefix of `key` longer than `known` that ends a component is in flight.
bool KeysInFlight::conflicts_past(const std::string& key, std::optional<std::size_t> known) const {
    if (known == key.size()) {
        return false;
    }
    PrefixHash hash;
    auto holds = [&](std::size_t length) {
        const std::string_view prefix = std::string_view(key).substr(0, length);
        return contains(prefix, hash.of(prefix));
    };
    const std::size_t from = known ? *known + 1 : 0;
    // The prefixes to look up are found from whichever is fewer: the key's components, or the
    // lengths in flight, which a deep name's thousands of components outnumber. Only which is
    // fewer matters, so the components are counted no further than that.
    std::size_t components = 0;
    for (std::size_t pos = key.find('/', from);
         pos != std::string::npos && components <= lengths_.size(); pos = key.find('/', pos + 1)) {
        ++components;
    }
    if (components <= lengths_.size()) {
        for (std::size_t pos = key.find('/', from); pos != std::string::npos;
             pos = key.find('/', pos + 1)) {
            if (lengths_.contains(pos) && holds(pos)) {
                return true;
            }
        }
        return lengths_.contains(key.size()) && holds(key.size());
    }
    for (auto it = known ? lengths_.upper_bound(*known) : lengths_.begin();
         it != lengths_.end() && it->first <= key.size(); ++it) {
        if (ends_component(key, it->first) && holds(it->first)) {
            return true;
        }
    }
    return false;
}

bool KeysInFlight::contains(std::string_view key, std::size_t hash) const {
    const auto [first, last] = keys_.equal_range(hash);
    return std::any_of(first, last, [key](const auto& held) { return held.second == key; });
}

KeysInFlight::Held KeysInFlight::add(std::string key) {
    const std::size_t hash = PrefixHash().of(key);
    const std::string& held = keys_.emplace(hash, std::move(key))->second;
    ++lengths_[held.size()];
    if (!clean_.empty() && held.size() <= clean_.size() && ends_component(clean_, held.size()) &&
        std::string_view(clean_).starts_with(held)) {
        const std::size_t slash = std::string_view(held).rfind('/');
        clean_.resize(slash != std::string_view::npos ? slash : 0);
    }
    return {hash, &held};
}

// Elements keep their place when the table grows: the one added is found by its address.
void KeysInFlight::remove(Held held) {
    const auto [first, last] = keys_.equal_range(held.hash);
    const std::size_t length = held.key->size();
    keys_.erase(
        std::find_if(first, last, [&held](const auto& k) { return &k.second == held.key; }));
    if (auto it = lengths_.find(length); --it->second == 0) {
        lengths_.erase(it);
    }
}

void KeysInFlight::clear() {
    keys_.clear();
    lengths_.clear();
}

}  // namespace kestrune
