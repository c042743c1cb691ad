#pragma once

// The inotify watches that together cover one folder's tree: one watch per folder, each known by
// its path relative to the watched folder ("" for the folder itself, "a/b" below it).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zx::platform::dirchanges {

class WatchTree {
 public:
  // Called for each entry found while a new folder is taken in: its relative path and whether
  // it is a folder (symbolic links never are).
  using EntryFn = std::function<void(const std::string& rel, bool is_dir)>;

  WatchTree(int inotify_fd, std::string native_root) : fd_(inotify_fd), root_(std::move(native_root)) {}

  // Watches the folder itself; errno on failure.
  int AddRoot();
  int root_wd() const { return root_wd_; }

  // Watches the folder at rel and every folder below it; each entry below rel goes to `found`
  // when given. False when a watch could not be placed for want of kernel resources.
  bool AddSubtree(const std::string& rel, const EntryFn& found);
  // The folder at `from` (and its tree) now lives at `to`.
  void Rename(const std::string& from, const std::string& to);
  // Stops watching the folder at rel and its tree (it left the watched tree).
  void Drop(const std::string& rel);
  // The kernel has dropped this watch.
  void Forget(int wd);
  // Walks the whole tree again, watching every folder and fixing every path, after changes were
  // lost. False as AddSubtree.
  bool Rebuild();

  // The relative path of a watched folder, or nullptr.
  const std::string* PathOf(int wd) const;

 private:
  // Watches one folder; its wd, or -1 when it cannot be watched (errno tells).
  int Place(const std::string& rel);
  bool Walk(const std::string& rel, const EntryFn* found, std::unordered_map<int, bool>* seen);
  void Erase(int wd);

  int fd_;
  std::string root_;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> by_wd_;
  std::map<std::string, int, std::less<>> by_path_;
};

// "a/b" joined with "c"; the root's "" stays out.
std::string JoinRel(std::string_view dir, std::string_view name);

}  // namespace zx::platform::dirchanges
