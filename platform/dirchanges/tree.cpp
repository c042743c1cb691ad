#include "platform/dirchanges/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace zx::platform::dirchanges {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                IN_ONLYDIR;

bool IsBelowOrSame(std::string_view path, std::string_view rel) {
  return path == rel || (path.size() > rel.size() && path.starts_with(rel) && path[rel.size()] == '/');
}

}  // namespace

std::string JoinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).push_back('/');
  out.append(name);
  return out;
}

int WatchTree::AddRoot() {
  // The watched folder itself may be reached through a symbolic link, as Windows opens it.
  int wd = inotify_add_watch(fd_, root_.c_str(), kMask);
  if (wd < 0) return errno;
  root_wd_ = wd;
  by_wd_[wd] = "";
  by_path_[""] = wd;
  return 0;
}

int WatchTree::Place(const std::string& rel) {
  // IN_DONT_FOLLOW: a link that took the folder's place is not followed into another tree.
  std::string native = root_ + "/" + rel;
  int wd = inotify_add_watch(fd_, native.c_str(), kMask | IN_DONT_FOLLOW);
  if (wd < 0) return -1;
  auto known = by_wd_.find(wd);
  if (known != by_wd_.end() && known->second != rel) {
    // Same folder under its old path (it moved while changes were lost): the new path holds.
    by_path_.erase(known->second);
  }
  by_wd_[wd] = rel;
  by_path_[rel] = wd;
  return wd;
}

bool WatchTree::Walk(const std::string& top, const EntryFn* found, std::unordered_map<int, bool>* seen) {
  bool complete = true;
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    int wd = rel.empty() ? root_wd_ : Place(rel);
    if (wd < 0) {
      if (errno == ENOSPC || errno == ENOMEM) complete = false;
      continue;  // gone again, or no longer a folder
    }
    if (seen) {
      if ((*seen)[wd]) continue;  // one folder reached twice: walk it once
      (*seen)[wd] = true;
    }
    std::string native = rel.empty() ? root_ : root_ + "/" + rel;
    int dfd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
      ::close(dfd);
      continue;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      std::string child = JoinRel(rel, name);
      if (found) (*found)(child, is_dir);
      if (is_dir) pending.push_back(std::move(child));
    }
    ::closedir(dir);
  }
  return complete;
}

bool WatchTree::AddSubtree(const std::string& rel, const EntryFn& found) {
  std::unordered_map<int, bool> seen;
  return Walk(rel, found ? &found : nullptr, &seen);
}

void WatchTree::Rename(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  for (auto it = by_path_.lower_bound(from); it != by_path_.end() && it->first.starts_with(from);) {
    if (!IsBelowOrSame(it->first, from)) {
      ++it;
      continue;
    }
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = by_path_.erase(it);
  }
  for (auto& [path, wd] : moved) {
    by_wd_[wd] = path;
    by_path_[path] = wd;
  }
}

void WatchTree::Drop(const std::string& rel) {
  std::vector<int> wds;
  for (auto it = by_path_.lower_bound(rel); it != by_path_.end() && it->first.starts_with(rel); ++it) {
    if (IsBelowOrSame(it->first, rel)) wds.push_back(it->second);
  }
  for (int wd : wds) {
    inotify_rm_watch(fd_, wd);
    Erase(wd);
  }
}

void WatchTree::Forget(int wd) { Erase(wd); }

void WatchTree::Erase(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  auto p = by_path_.find(it->second);
  if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
  by_wd_.erase(it);
}

bool WatchTree::Rebuild() {
  std::unordered_map<int, bool> seen;
  bool complete = Walk("", nullptr, &seen);
  std::vector<int> stale;
  for (auto& [wd, path] : by_wd_) {
    if (!seen.contains(wd)) stale.push_back(wd);
  }
  for (int wd : stale) {
    inotify_rm_watch(fd_, wd);
    Erase(wd);
  }
  return complete;
}

const std::string* WatchTree::PathOf(int wd) const {
  auto it = by_wd_.find(wd);
  return it == by_wd_.end() ? nullptr : &it->second;
}

}  // namespace zx::platform::dirchanges
