#include "provider/usercontext/indexed_path_set.hpp"

#include <algorithm>

#include "common/winpath.hpp"

namespace zx::skyfold::usercontext {
namespace {

std::string indexText(std::string_view path) { return winpath::fold(winpath::clean(path)); }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Elements of a cleaned path before its remainder: a volume root "C:\" counts its volume only.
std::size_t elementCount(std::string_view cleaned) {
  if (!cleaned.empty() && cleaned.back() == winpath::kSeparator) cleaned.remove_suffix(1);
  return static_cast<std::size_t>(std::count(cleaned.begin(), cleaned.end(), winpath::kSeparator)) + 1;
}

}  // namespace

void IndexedPathSet::Store(const std::string& path, std::monostate) { StoreIfAbsent(path); }

bool IndexedPathSet::StoreIfAbsent(const std::string& path, std::monostate) {
  auto key = indexText(path);
  std::lock_guard lock(mu_);
  if (!paths_.insert(path).second) return false;
  index_.emplace(std::move(key), path);
  return true;
}

std::optional<std::monostate> IndexedPathSet::Load(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (paths_.contains(path)) return std::monostate{};
  return std::nullopt;
}

void IndexedPathSet::Delete(const std::string& path) {
  auto key = indexText(path);
  std::lock_guard lock(mu_);
  if (paths_.erase(path) > 0) index_.erase({std::move(key), path});
}

std::vector<std::pair<std::string, std::monostate>> IndexedPathSet::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::monostate>> out;
  out.reserve(index_.size());
  for (const auto& [folded, path] : index_) out.emplace_back(path, std::monostate{});
  return out;
}

std::size_t IndexedPathSet::Size() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

template <class Visit>
void IndexedPathSet::visitSubtree(std::string_view base, Visit&& visit) const {
  const std::string folded = indexText(base);
  // The folder itself, then what lies below it: the prefix ends with a separator, so a sibling
  // whose name merely begins with the folder's name is outside the range.
  std::string below = folded;
  if (below.empty() || below.back() != winpath::kSeparator) {
    for (auto it = index_.lower_bound({folded, std::string()}); it != index_.end() && it->first == folded;) {
      it = visit(it);
    }
    below.push_back(winpath::kSeparator);
  }
  for (auto it = index_.lower_bound({below, std::string()}); it != index_.end() && startsWith(it->first, below);) {
    it = visit(it);
  }
}

std::vector<std::string> IndexedPathSet::Subtree(std::string_view base) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  visitSubtree(base, [&](std::set<IndexKey>::const_iterator it) {
    out.push_back(it->second);
    return std::next(it);
  });
  return out;
}

std::vector<std::string> IndexedPathSet::TakeSubtree(std::string_view base) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  visitSubtree(base, [&](std::set<IndexKey>::const_iterator it) {
    out.push_back(it->second);
    paths_.erase(it->second);
    return index_.erase(it);
  });
  return out;
}

std::string SubtreeRemainder(std::string_view base, std::string_view path) {
  const std::string cleaned = winpath::clean(path);
  std::size_t skip = elementCount(winpath::clean(base));
  std::size_t at = 0;
  for (; skip > 0 && at != std::string::npos; --skip) {
    at = cleaned.find(winpath::kSeparator, at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : cleaned.substr(at);
}

std::string JoinRemainder(std::string_view base, std::string_view remainder) {
  if (remainder.empty()) return std::string(base);
  return winpath::join({base, remainder});
}

}  // namespace zx::skyfold::usercontext
