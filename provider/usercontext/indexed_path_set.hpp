#pragma once

// A concurrent set of full paths, keyed by their text as given, with an index of the same paths
// cleaned and case-folded in order beside it: everything at or below a folder, compared by whole
// path elements without regard to case, is one range of the index, so taking a subtree out of
// a large set, or moving it, costs the subtree, not the set.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace zx::skyfold::usercontext {

class IndexedPathSet {
 public:
  // A path as the index orders it: cleaned and case-folded. Made once when several sets are
  // searched for the same folder.
  struct Folded {
    std::u32string text;
  };
  static Folded Fold(std::string_view path);

  void Store(const std::string& path, std::monostate = {});
  bool StoreIfAbsent(const std::string& path, std::monostate = {});
  std::optional<std::monostate> Load(const std::string& path) const;
  bool Has(const std::string& path) const { return Load(path).has_value(); }
  void Delete(const std::string& path);
  // Every path as it stood at the call, with the empty value of a set entry.
  std::vector<std::pair<std::string, std::monostate>> Snapshot() const;
  std::size_t Size() const;

  // The paths equal to or below `base`, as stored.
  std::vector<std::string> Subtree(std::string_view base) const;
  // The same, taken out of the set in one step.
  std::vector<std::string> TakeSubtree(std::string_view base) { return TakeSubtree(Fold(base)); }
  std::vector<std::string> TakeSubtree(const Folded& base);

  struct Moved {
    std::string oldPath, newPath;
  };
  // Every path equal to or below `source` is replaced, in one step, by the same relative path
  // below `target` (the target itself for the source). Both are given cleaned.
  std::vector<Moved> MoveSubtree(const std::string& source, const Folded& foldedSource, const std::string& target,
                                 const Folded& foldedTarget);

 private:
  using IndexKey = std::pair<std::u32string, std::string>;  // (cleaned and folded, as stored)
  using Iterator = std::set<IndexKey>::const_iterator;
  template <class Visit>
  void visitSubtree(const std::u32string& folded, Visit&& visit) const;
  bool insertLocked(std::u32string folded, const std::string& path);

  mutable std::mutex mu_;
  std::unordered_set<std::string> paths_;
  std::set<IndexKey> index_;
};

// The path of `path` below `base` when `path` is `base` or lies below it by whole elements
// (ignoring case): "" for `base` itself. Cheaper than a general relative path, for keys that an
// IndexedPathSet has already found in the subtree.
std::string SubtreeRemainder(std::string_view base, std::string_view path);

// `base` joined with a remainder from SubtreeRemainder.
std::string JoinRemainder(std::string_view base, std::string_view remainder);

}  // namespace zx::skyfold::usercontext
