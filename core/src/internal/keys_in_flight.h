// The keys (see same_file_key) of the entries that workers may still be writing, and whether
// a new entry's path or one of its parents is among them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrune {

class KeysInFlight {
  public:
    // Whether the key or one of its prefixes that ends a component is in flight. Only the
    // prefixes as long as a key in flight are looked up, and their hashes are taken in one pass
    // over the key, so that a deep name costs its length and at most as many look-ups as there
    // are keys in flight, not the square of its depth. A key found clean is remembered: the
    // next key below it, as in a chain of folders, only looks up the prefixes past it.
    bool conflicts(const std::string& key) const;
    // A key added, held here alone until it is removed.
    struct Held {
        std::size_t hash;
        const std::string* key;
    };
    Held add(std::string key);
    // `held` must not have been removed, nor the keys cleared since it was added.
    void remove(Held held);
    void clear();
    bool empty() const { return keys_.empty(); }

  private:
    bool contains(std::string_view key, std::size_t hash) const;
    bool conflicts_past(const std::string& key, std::optional<std::size_t> known) const;
    std::optional<std::size_t> known_clean(std::string_view key) const;

    // By their hashes, taken once: a prefix is looked up without copying it or hashing it
    // again, and the keys are never hashed again.
    std::unordered_multimap<std::size_t, std::string> keys_;
    // How many keys in flight have each length, shortest first.
    std::map<std::size_t, std::size_t> lengths_;
    // A key that was found clean: neither it nor any of its prefixes that end a component is
    // in flight. A key added that is one of them cuts it back to the part before that key.
    mutable std::string clean_;  // none while empty: no key found clean is empty
};

}  // namespace kestrune
