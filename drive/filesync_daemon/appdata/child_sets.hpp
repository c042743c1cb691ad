#pragma once

// The stored child sets of large folders as the last commit left them, kept between write
// transactions. A write that adds one entry to a folder of N would otherwise read the folder's
// whole set back out of the store's file and check it again: N entries' worth of the file's
// pages brought into memory for each commit, and since every commit stores the set afresh in
// other pages, over a burst of commits most of the file.
//
// Only write transactions use them, and only one of those runs at a time: a writer takes a set
// out, and the commit that stores it gives it back in the same step, so the next writer finds
// the set as stored or not at all (and then reads it from the file).

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/codec.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::appdata {

class ChildSets {
 public:
  using ID = collection::ID;
  // What a commit stored for a parent: its set, or none when it stored no set.
  using Stored = std::pair<ID, std::optional<codec::EncodedIDSet>>;

  // The parent's set as the last commit left it, taken out; none when it is not kept.
  std::optional<codec::EncodedIDSet> Take(const ID& parent);
  // Commits with `commit`; when it succeeds, what it stored is kept from then on.
  Status Commit(const std::function<Status()>& commit, std::vector<Stored> stored);

 private:
  std::mutex mu_;
  std::unordered_map<ID, codec::EncodedIDSet> sets_;
  std::size_t bytes_ = 0;  // of the sets kept
};

}  // namespace zx::appdata
