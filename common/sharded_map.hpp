#pragma once

// zx::ShardedMap: a ConcurrentMap split into a fixed number of shards by the key's hash, so that
// tasks working on different keys rarely wait for one another's lock.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/concurrent_map.hpp"

namespace zx {

template <class K, class V, std::size_t Shards, class Hash = std::hash<K>>
class ShardedMap {
  static_assert(Shards > 0);

 public:
  void Store(const K& key, V value) { shard(key).Store(key, std::move(value)); }
  std::optional<V> Load(const K& key) const { return shard(key).Load(key); }
  bool StoreIfAbsent(const K& key, V value) { return shard(key).StoreIfAbsent(key, std::move(value)); }
  void Delete(const K& key) { shard(key).Delete(key); }
  std::optional<V> LoadAndDelete(const K& key) { return shard(key).LoadAndDelete(key); }
  // As ConcurrentMap::Update.
  template <class Fn>
  void Update(const K& key, Fn&& fn) {
    shard(key).Update(key, std::forward<Fn>(fn));
  }
  // Every entry as it stood when its shard was read, in no particular order.
  // Calls fn(key, value) for each entry while its shard is locked, until it returns false.
  template <class Fn>
  void Range(Fn&& fn) const {
    for (const auto& s : shards_)
      if (!s.Range(fn)) return;
  }
  std::vector<std::pair<K, V>> Snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (const auto& s : shards_) {
      auto part = s.Snapshot();
      out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
  }

 private:
  using Shard = ConcurrentMap<K, V, std::unordered_map<K, V, Hash>>;
  Shard& shard(const K& key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace zx
