#include "provider/usercontext/indexed_path_set.hpp"

#include <algorithm>

#include "common/winpath.hpp"

namespace zx::skyfold::usercontext {
namespace {

template <class Char>
bool startsWith(std::basic_string_view<Char> text, std::basic_string_view<Char> prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
bool startsWith(std::string_view text, std::string_view prefix) { return startsWith<char>(text, prefix); }

template <class Char>
bool endsWithSeparator(std::basic_string_view<Char> path) {
  return !path.empty() && path.back() == static_cast<Char>(winpath::kSeparator);
}
bool endsWithSeparator(std::string_view path) { return endsWithSeparator<char>(path); }

// Elements of a cleaned path before its remainder: a volume root "C:\" counts its volume only.
std::size_t elementCount(std::string_view cleaned) {
  if (endsWithSeparator(cleaned)) cleaned.remove_suffix(1);
  return static_cast<std::size_t>(std::count(cleaned.begin(), cleaned.end(), winpath::kSeparator)) + 1;
}

// The text after the first `skip` elements of a cleaned path; "" when it has no more.
std::string_view afterElements(std::string_view cleaned, std::size_t skip) {
  std::size_t at = 0;
  for (; skip > 0; --skip) {
    at = cleaned.find(winpath::kSeparator, at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  return cleaned.substr(at);
}

// Whether clean() would change the path: most stored paths are clean already, and cleaning
// each one is most of a large move's cost.
bool needsCleaning(std::string_view path) {
  if (path.find('/') != std::string_view::npos) return true;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != winpath::kSeparator) continue;
    if (path[i - 1] == winpath::kSeparator && i > 1) return true;
    std::string_view rest = path.substr(i + 1);
    if (rest == "." || rest == ".." || startsWith(rest, ".\\") || startsWith(rest, "..\\")) return true;
  }
  return endsWithSeparator(path) && path.size() > 3;
}

template <class Char>
std::basic_string<Char> joined(std::basic_string_view<Char> base, std::basic_string_view<Char> remainder) {
  std::basic_string<Char> out(base);
  if (remainder.empty()) return out;
  if (!endsWithSeparator(base)) out.push_back(static_cast<Char>(winpath::kSeparator));
  out += remainder;
  return out;
}

}  // namespace

IndexedPathSet::Folded IndexedPathSet::Fold(std::string_view path) { return {winpath::fold_key(winpath::clean(path))}; }

bool IndexedPathSet::insertLocked(std::u32string folded, const std::string& path) {
  if (!paths_.insert(path).second) return false;
  index_.emplace(std::move(folded), path);
  return true;
}

void IndexedPathSet::Store(const std::string& path, std::monostate) { StoreIfAbsent(path); }

bool IndexedPathSet::StoreIfAbsent(const std::string& path, std::monostate) {
  auto key = Fold(path);
  std::lock_guard lock(mu_);
  return insertLocked(std::move(key.text), path);
}

std::optional<std::monostate> IndexedPathSet::Load(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (paths_.contains(path)) return std::monostate{};
  return std::nullopt;
}

void IndexedPathSet::Delete(const std::string& path) {
  std::lock_guard lock(mu_);
  // Folded only when there is something to remove: most paths asked to leave were never in.
  if (paths_.erase(path) > 0) index_.erase({Fold(path).text, path});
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
void IndexedPathSet::visitSubtree(const std::u32string& folded, Visit&& visit) const {
  // The folder itself, then what lies below it: the prefix ends with a separator, so a sibling
  // whose name merely begins with the folder's name is outside the range.
  std::u32string below = folded;
  if (!endsWithSeparator<char32_t>(below)) {
    for (auto it = index_.lower_bound({folded, std::string()}); it != index_.end() && it->first == folded;) {
      it = visit(it);
    }
    below.push_back(U'\\');
  }
  for (auto it = index_.lower_bound({below, std::string()});
       it != index_.end() && startsWith<char32_t>(it->first, below);) {
    it = visit(it);
  }
}

std::vector<std::string> IndexedPathSet::Subtree(std::string_view base) const {
  const auto folded = Fold(base);
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  visitSubtree(folded.text, [&](Iterator it) {
    out.push_back(it->second);
    return std::next(it);
  });
  return out;
}

std::vector<std::string> IndexedPathSet::TakeSubtree(const Folded& base) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  visitSubtree(base.text, [&](Iterator it) {
    out.push_back(it->second);
    paths_.erase(it->second);
    return index_.erase(it);
  });
  return out;
}

std::vector<IndexedPathSet::Moved> IndexedPathSet::MoveSubtree(const std::string& source, const Folded& foldedSource,
                                                               const std::string& target, const Folded& foldedTarget) {
  const std::size_t skip = elementCount(source);
  const std::size_t foldedSkip = foldedSource.text.size() + (endsWithSeparator<char32_t>(foldedSource.text) ? 0 : 1);
  std::vector<Moved> moved;
  // The nodes are reused in place, and inserted in their order with a hint: the moved range
  // stays in order under its new prefix, so each insertion is constant time.
  std::vector<std::set<IndexKey>::node_type> taken;
  std::lock_guard lock(mu_);
  visitSubtree(foldedSource.text, [&](Iterator it) {
    auto next = std::next(it);
    taken.push_back(index_.extract(it));
    return next;
  });
  moved.reserve(taken.size());
  auto hint = index_.end();
  for (auto& node : taken) {
    auto& [folded, path] = node.value();
    auto pathNode = paths_.extract(path);
    std::string cleaned = needsCleaning(path) ? winpath::clean(path) : path;
    std::string newPath = joined<char>(target, afterElements(cleaned, skip));
    // Folding works character by character, so the folded remainder is the tail of the folded key.
    std::u32string_view foldedRest = folded.size() > foldedSkip ? std::u32string_view(folded).substr(foldedSkip) : U"";
    std::u32string newFolded = joined<char32_t>(foldedTarget.text, foldedRest);
    moved.push_back({std::move(path), newPath});
    pathNode.value() = newPath;
    if (!paths_.insert(std::move(pathNode)).inserted) continue;  // already stored there
    folded = std::move(newFolded);
    path = std::move(newPath);
    hint = std::next(index_.insert(hint, std::move(node)));
  }
  return moved;
}

std::string SubtreeRemainder(std::string_view base, std::string_view path) {
  return std::string(afterElements(winpath::clean(path), elementCount(winpath::clean(base))));
}

std::string JoinRemainder(std::string_view base, std::string_view remainder) {
  if (remainder.empty()) return std::string(base);
  return winpath::join({base, remainder});
}

}  // namespace zx::skyfold::usercontext
