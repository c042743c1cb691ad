#pragma once

// zx::ConcurrentMap: a map that any number of tasks read and change at once. Each call holds
// the map's own lock only for that one lookup or change; walks go over a Snapshot(), so that a
// walker never holds the lock while it works and never sees the map change under it.

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zx {

// Items may be a hash map, for keys that have no order.
template <class K, class V, class Items = std::map<K, V>>
class ConcurrentMap {
 public:
  void Store(const K& key, V value) {
    std::lock_guard lock(mu_);
    items_.insert_or_assign(key, std::move(value));
  }
  std::optional<V> Load(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  // Stores the value unless the key is there, as one step; true when it stored.
  bool StoreIfAbsent(const K& key, V value) {
    std::lock_guard lock(mu_);
    return items_.try_emplace(key, std::move(value)).second;
  }
  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    items_.erase(key);
  }
  // The value already there, or the given one stored; `loaded` tells which.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::lock_guard lock(mu_);
    auto [it, stored] = items_.try_emplace(key, std::move(value));
    return {it->second, !stored};
  }
  std::optional<V> LoadAndDelete(const K& key) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    std::optional<V> was(std::move(it->second));
    items_.erase(it);
    return was;
  }
  // Stores the value and gives the one it replaced, if any.
  std::optional<V> Swap(const K& key, V value) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) {
      items_.emplace(key, std::move(value));
      return std::nullopt;
    }
    std::optional<V> was(std::exchange(it->second, std::move(value)));
    return was;
  }
  // Replaces the value only while it still equals `expected`; true when it did.
  bool CompareAndSwap(const K& key, const V& expected, V desired) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || !(it->second == expected)) return false;
    it->second = std::move(desired);
    return true;
  }
  // Deletes the entry only while its value still equals `expected`; true when it did.
  bool CompareAndDelete(const K& key, const V& expected) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || !(it->second == expected)) return false;
    items_.erase(it);
    return true;
  }
  // Reads and changes the key's entry in one step: fn gets the value there (none when absent)
  // and what it leaves is stored, none removing the entry. fn must not call into the map.
  template <class Fn>
  void Update(const K& key, Fn&& fn) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    std::optional<V> value;
    if (it != items_.end()) value.emplace(std::move(it->second));
    fn(value);
    if (!value) {
      if (it != items_.end()) items_.erase(it);
    } else if (it != items_.end()) {
      it->second = std::move(*value);
    } else {
      items_.emplace(key, std::move(*value));
    }
  }
  // Calls fn(key, value) for each entry under the map's lock, until it returns false. For short
  // work that must not allocate; fn must not call into the map.
  template <class Fn>
  bool Range(Fn&& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : items_)
      if (!fn(k, v)) return false;
    return true;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // Takes out the first entry in key order; nothing when the map is empty.
  std::optional<std::pair<K, V>> TakeFirst() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    auto node = items_.extract(items_.begin());
    return std::pair<K, V>(std::move(node.key()), std::move(node.mapped()));
  }
  // Every entry as it stood at the call, in key order.
  std::vector<std::pair<K, V>> Snapshot() const {
    std::lock_guard lock(mu_);
    return {items_.begin(), items_.end()};
  }

 private:
  mutable std::mutex mu_;
  Items items_;
};

}  // namespace zx
