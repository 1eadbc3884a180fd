#pragma once
// InsertionMap: a small map that keeps its keys in insertion order, looks
// them up by `Eq` (equality by default) and makes an empty entry on first
// access. Storing under a present key keeps its place. References to entries
// stay valid until the entry is erased. Meant for the few keys a merger holds at once (scans,
// inputs of a scan), where a linear look-up beats hashing.
#include <cstddef>
#include <functional>
#include <list>
#include <utility>

namespace kel {

template <typename K, typename V, typename Eq = std::equal_to<K>>
class InsertionMap {
public:
    using Entry = std::pair<K, V>;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    V* find(const K& key) {
        for (auto& e : entries_)
            if (Eq{}(e.first, key)) return &e.second;
        return nullptr;
    }
    const V* find(const K& key) const {
        for (const auto& e : entries_)
            if (Eq{}(e.first, key)) return &e.second;
        return nullptr;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }

    // The entry of `key`, made empty at the back when missing.
    V& operator[](const K& key) {
        if (V* v = find(key)) return *v;
        return entries_.emplace_back(key, V{}).second;
    }

    bool erase(const K& key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (Eq{}(it->first, key)) {
                entries_.erase(it);
                return true;
            }
        }
        return false;
    }
    void clear() { entries_.clear(); }

    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::list<Entry> entries_;
};

}  // namespace kel
