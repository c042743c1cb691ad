#include "platform/fs/folder_names.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/winpath.hpp"

namespace zx::platform::fs {
namespace {

// Folders with fewer names are read at each lookup, but for the last few read, whose names
// serve while the folder is unchanged (a create that looks its name up twice, or many lookups
// in one folder that nobody changes).
constexpr std::size_t kKeptFolderMinNames = 256;
constexpr std::size_t kRecentSmallFolders = 8;
constexpr std::size_t kKeptFolders = 16;
// About 80 bytes a name: a bound on the memory the kept names take.
constexpr std::size_t kKeptNames = 1'000'000;

constexpr std::uint32_t kWatched =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::size_t KeyHash(std::string_view name) { return std::hash<std::u32string>{}(winpath::fold_key(name)); }

std::int64_t Nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Whether any change to the folder from now on must give it another change time than `st`
// holds, so that an unchanged time means unchanged names: the time lies some clock ticks back,
// which the kernel's coarse clock stamps changes with (two seconds where the file system keeps
// whole seconds).
// `before` is a time taken before `st`.
bool Settled(const struct stat& st, const timespec& before) {
  static const std::int64_t margin = [] {
    timespec tick{};
    ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
    return std::max<std::int64_t>(2 * Nanoseconds(tick), 10'000'000);
  }();
  const std::int64_t wait = st.st_ctim.tv_nsec == 0 ? 2'000'000'000 : margin;
  return Nanoseconds(st.st_ctim) < Nanoseconds(before) - wait;
}

bool SameChangeTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

struct Folder {
  dev_t dev = 0;
  ino_t ino = 0;
  int wd = -1;
  std::uint64_t lastUse = 0;
  // Names by the hash of their fold key; a lookup confirms each candidate.
  std::unordered_multimap<std::size_t, std::string> names;

  void Add(std::string name) {
    const std::size_t key = KeyHash(name);
    auto [first, last] = names.equal_range(key);
    for (auto it = first; it != last; ++it)
      if (it->second == name) return;
    names.emplace(key, std::move(name));
  }
  void Remove(std::string_view name) {
    auto [first, last] = names.equal_range(KeyHash(name));
    for (auto it = first; it != last; ++it)
      if (it->second == name) {
        names.erase(it);
        return;
      }
  }
  std::string Find(std::string_view name) const {
    std::string match;
    auto [first, last] = names.equal_range(KeyHash(name));
    for (auto it = first; it != last; ++it)
      if (winpath::equal_fold(it->second, name) && (match.empty() || it->second < match)) match = it->second;
    return match;
  }
};

// The names of a small folder as read, kept in two runs of text (names, and their fold keys) with
// the size of each, so that keeping them costs no more than the reading and a lookup compares
// only the keys of the wanted size.
struct SmallFolder {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec changed{};  // the folder's change time before it was read
  std::uint64_t lastUse = 0;
  std::string names;
  std::u32string keys;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // of each name and of its key

  // Empties it for another folder's names, keeping the memory.
  void Clear() {
    names.clear();
    keys.clear();
    sizes.clear();
  }
  void Add(std::string_view name, std::u32string_view key) {
    names.append(name);
    keys.append(key);
    sizes.emplace_back(static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(key.size()));
  }
  std::string Find(std::u32string_view wanted) const {
    std::string_view match;
    std::size_t name = 0, key = 0;
    for (const auto& [nameSize, keySize] : sizes) {
      if (keySize == wanted.size() && std::u32string_view(keys.data() + key, keySize) == wanted) {
        const std::string_view entry(names.data() + name, nameSize);
        if (match.empty() || entry < match) match = entry;
      }
      name += nameSize;
      key += keySize;
    }
    return std::string(match);
  }
};

template <class Folders>
typename Folders::iterator LeastUsed(Folders& folders) {
  auto oldest = folders.begin();
  for (auto it = folders.begin(); it != folders.end(); ++it)
    if (it->second.lastUse < oldest->second.lastUse) oldest = it;
  return oldest;
}

class KeptFolders {
 public:
  KeptFolders() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  std::string Find(const std::string& dir, std::string_view name, const FolderSeen* seen) {
    std::lock_guard lock(mu_);
    Drain();
    timespec before{};
    struct stat st {};
    if (seen != nullptr && S_ISDIR(seen->st.st_mode)) {
      before = seen->before;
      st = seen->st;
    } else {
      ::clock_gettime(CLOCK_REALTIME, &before);
      if (::stat(dir.c_str(), &st) != 0) return {};
    }
    if (auto it = byPath_.find(dir); it != byPath_.end()) {
      if (it->second.dev == st.st_dev && it->second.ino == st.st_ino) {
        it->second.lastUse = ++uses_;
        return it->second.Find(name);
      }
      Drop(it);  // another folder stands at that path now
    }
    if (auto it = recent_.find(dir); it != recent_.end()) {
      SmallFolder& folder = it->second;
      if (folder.dev == st.st_dev && folder.ino == st.st_ino && SameChangeTime(folder.changed, st.st_ctim)) {
        folder.lastUse = ++uses_;
        return folder.Find(winpath::fold_key(name));
      }
      ForgetSmall(it);
    }
    return ReadAndFind(dir, st, Settled(st, before), name);
  }

 private:
  using Iter = std::unordered_map<std::string, Folder>::iterator;

  // Reads the folder, and keeps its names: a while when it is small, for good when it is large.
  // For a large one the watch comes first and the folder is read again, so that no change after
  // the reading is missed; one that the reading already saw is applied twice to no effect.
  // A small folder's names are kept only when it is `settled`.
  std::string ReadAndFind(const std::string& dir, const struct stat& st, bool settled, std::string_view name) {
    const std::u32string wanted = winpath::fold_key(name);
    std::string match;
    std::size_t count = 0;
    SmallFolder small = std::move(spare_);
    small.Clear();
    const bool read = Read(dir, st, [&](std::string_view entry, const std::u32string& key) {
      if (key == wanted && (match.empty() || entry < match)) match = entry;
      ++count;
      if (settled && count < kKeptFolderMinNames) small.Add(entry, key);
    });
    if (count < kKeptFolderMinNames) {
      if (settled && read) {
        RememberSmall(dir, st, std::move(small));
      } else {
        spare_ = std::move(small);
      }
      return match;
    }
    if (fd_ < 0 || count > kKeptNames) return match;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatched);
    if (wd < 0) return match;
    if (byWd_.contains(wd)) return match;  // the same folder kept under another path
    Folder folder;
    match.clear();
    const bool same = Read(dir, st, [&](std::string_view entry, const std::u32string& key) {
      if (key == wanted && (match.empty() || entry < match)) match = entry;
      folder.names.emplace(std::hash<std::u32string>{}(key), std::string(entry));
    });
    if (!same) {
      ::inotify_rm_watch(fd_, wd);
      return match;
    }
    folder.dev = st.st_dev;
    folder.ino = st.st_ino;
    folder.wd = wd;
    folder.lastUse = ++uses_;
    keptNames_ += folder.names.size();
    byWd_[wd] = dir;
    byPath_.insert_or_assign(dir, std::move(folder));
    while (byPath_.size() > kKeptFolders || keptNames_ > kKeptNames) DropLeastUsed();
    return match;
  }

  // Each name of the folder with its fold key; whether the folder read is the one `st` describes.
  template <class Each>
  static bool Read(const std::string& dir, const struct stat& st, Each&& each) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    struct stat opened {};
    const bool same = ::fstat(::dirfd(d), &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    while (auto* ent = ::readdir(d)) {
      std::string_view entry = ent->d_name;
      if (entry == "." || entry == "..") continue;
      each(entry, winpath::fold_key(entry));
    }
    ::closedir(d);
    return same;
  }

  // Applies the changes the kernel has queued to the kept folders.
  void Drain() {
    if (fd_ < 0 || byPath_.empty()) return;
    alignas(struct inotify_event) char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: nothing more queued
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        Apply(*ev);
      }
    }
  }

  void Apply(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      while (!byPath_.empty()) Drop(byPath_.begin());
      return;
    }
    auto at = byWd_.find(ev.wd);
    if (at == byWd_.end()) return;
    auto it = byPath_.find(at->second);
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      Drop(it);
      return;
    }
    if (ev.len == 0) return;
    const std::string_view entry = ev.name;  // NUL-padded
    Folder& folder = it->second;
    const std::size_t before = folder.names.size();
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) folder.Add(std::string(entry));
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) folder.Remove(entry);
    keptNames_ = keptNames_ + folder.names.size() - before;
  }

  void RememberSmall(const std::string& dir, const struct stat& st, SmallFolder folder) {
    folder.dev = st.st_dev;
    folder.ino = st.st_ino;
    folder.changed = st.st_ctim;
    folder.lastUse = ++uses_;
    recent_.insert_or_assign(dir, std::move(folder));
    if (recent_.size() > kRecentSmallFolders) ForgetSmall(LeastUsed(recent_));
  }

  // Its memory serves the next small folder read: folders read one after another are mostly of
  // a size.
  void ForgetSmall(std::unordered_map<std::string, SmallFolder>::iterator it) {
    spare_ = std::move(it->second);
    recent_.erase(it);
  }

  void Drop(Iter it) {
    ::inotify_rm_watch(fd_, it->second.wd);
    byWd_.erase(it->second.wd);
    keptNames_ -= it->second.names.size();
    byPath_.erase(it);
  }

  void DropLeastUsed() { Drop(LeastUsed(byPath_)); }

  std::mutex mu_;
  int fd_;  // -1 when the kernel gives no notifications: every lookup reads its folder
  std::unordered_map<std::string, Folder> byPath_;
  std::unordered_map<int, std::string> byWd_;
  std::unordered_map<std::string, SmallFolder> recent_;  // small folders, by path
  SmallFolder spare_;                                    // the memory of the last one forgotten
  std::size_t keptNames_ = 0;
  std::uint64_t uses_ = 0;
};

}  // namespace

std::string FindNameIgnoringCase(const std::string& dir, std::string_view name, const FolderSeen* seen) {
  static KeptFolders folders;
  return folders.Find(dir, name, seen);
}

}  // namespace zx::platform::fs
