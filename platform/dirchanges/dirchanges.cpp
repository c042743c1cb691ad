#include "platform/dirchanges/dirchanges.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/dirchanges/registry.hpp"
#include "platform/dirchanges/tree.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/paths.hpp"

namespace zx::platform::dirchanges {

namespace pfs = platform::fs;

std::string_view ActionName(Action action) {
  switch (action) {
    case Action::Added: return "ADDED";
    case Action::Removed: return "REMOVED";
    case Action::Modified: return "MODIFIED";
    case Action::RenamedOldName: return "RENAMED_OLD_NAME";
    case Action::RenamedNewName: return "RENAMED_NEW_NAME";
  }
  return "UNKNOWN";
}

namespace {

// How long a move's old name waits for its new name when a read ended between the two. The kernel
// queues both within one rename call, so this only covers a reader that came in between.
constexpr int kMovePairWaitMs = 2;
// Records handed over by one Read at most, so that a burst reaches the reader in parts.
constexpr std::size_t kMaxRecordsPerRead = 8192;

Error SystemFailure(int err, std::string_view op, const std::string& folder, const std::string& native) {
  return pfs::MakePathError(op, folder, pfs::ErrnoToSystemError(err, op, native));
}

struct PendingMove {
  std::uint32_t cookie;
  std::string rel;
  bool is_dir;
};

std::string_view ParentOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

struct Watch::Impl {
  std::string folder;
  std::string native;
  bool windows_style = false;
  std::uint32_t filter = kAllChanges;
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> closed{false};
  std::atomic<bool> overflow_injected{false};
  bool gone = false;
  std::unique_ptr<WatchTree> tree;
  std::vector<PendingMove> moves;
  std::vector<Record>* out = nullptr;  // the records of the Read in progress
  bool lost = false;                   // changes were lost in the Read in progress
  alignas(inotify_event) char buf[64 * 1024];

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  std::string Name(std::string_view rel) const {
    std::string name(rel);
    if (windows_style) std::replace(name.begin(), name.end(), '/', '\\');
    return name;
  }

  void Emit(Action action, std::string_view rel) {
    if (rel.empty()) return;  // the watched folder itself is never named
    std::string name = Name(rel);
    if (action == Action::Modified && !out->empty() && out->back().action == Action::Modified &&
        out->back().name == name) {
      return;  // a run of writes to one item is one record
    }
    out->push_back({action, std::move(name)});
  }

  bool Wants(bool is_dir) const { return filter & (is_dir ? kChangeDirName : kChangeFileName); }
  bool WantsFolderWrites() const { return filter & kChangeLastWrite; }

  void EmitEntry(Action action, std::string_view rel, bool is_dir) {
    if (Wants(is_dir)) Emit(action, rel);
  }
  void EmitParentModified(std::string_view rel) {
    if (WantsFolderWrites()) Emit(Action::Modified, ParentOf(rel));
  }

  void TakeInFolder(const std::string& rel, bool report_entries) {
    WatchTree::EntryFn found;
    if (report_entries) {
      found = [this](const std::string& child, bool is_dir) { EmitEntry(Action::Added, child, is_dir); };
    }
    if (!tree->AddSubtree(rel, found)) lost = true;
  }

  void MovedIn(const std::string& rel, bool is_dir) {
    EmitEntry(Action::Added, rel, is_dir);
    EmitParentModified(rel);
    if (is_dir) TakeInFolder(rel, false);
  }

  void MovedOut(const PendingMove& m) {
    EmitEntry(Action::Removed, m.rel, m.is_dir);
    EmitParentModified(m.rel);
    if (m.is_dir) tree->Drop(m.rel);
  }

  void MovedWithin(const PendingMove& from, const std::string& to) {
    if (ParentOf(from.rel) == ParentOf(to)) {
      if (Wants(from.is_dir)) {
        Emit(Action::RenamedOldName, from.rel);
        Emit(Action::RenamedNewName, to);
      }
      EmitParentModified(to);
    } else {
      EmitEntry(Action::Removed, from.rel, from.is_dir);
      EmitParentModified(from.rel);
      EmitEntry(Action::Added, to, from.is_dir);
      EmitParentModified(to);
    }
    if (from.is_dir) tree->Rename(from.rel, to);
  }

  void Handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      lost = true;
      return;
    }
    const std::string* dir = tree->PathOf(ev.wd);
    if (!dir) return;
    if (ev.wd == tree->root_wd() && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
      gone = true;
      return;
    }
    if (ev.mask & IN_IGNORED) {
      tree->Forget(ev.wd);
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // a folder's own change, reported by its parent
    std::string rel = JoinRel(*dir, ev.name);
    bool is_dir = ev.mask & IN_ISDIR;
    if (ev.mask & IN_CREATE) {
      EmitEntry(Action::Added, rel, is_dir);
      EmitParentModified(rel);
      if (is_dir) TakeInFolder(rel, true);
    } else if (ev.mask & IN_DELETE) {
      EmitEntry(Action::Removed, rel, is_dir);
      EmitParentModified(rel);
    } else if (ev.mask & IN_MODIFY) {
      if (filter & (kChangeSize | kChangeLastWrite)) Emit(Action::Modified, rel);
    } else if (ev.mask & IN_ATTRIB) {
      if (filter & (kChangeAttributes | kChangeLastWrite | kChangeSecurity)) Emit(Action::Modified, rel);
    } else if (ev.mask & IN_MOVED_FROM) {
      moves.push_back({ev.cookie, std::move(rel), is_dir});
    } else if (ev.mask & IN_MOVED_TO) {
      auto from = std::find_if(moves.begin(), moves.end(), [&](const PendingMove& m) { return m.cookie == ev.cookie; });
      if (from == moves.end()) {
        MovedIn(rel, is_dir);
      } else {
        PendingMove m = std::move(*from);
        moves.erase(from);
        MovedWithin(m, rel);
      }
    }
  }

  // Reads what the kernel has queued without waiting. False when nothing was there.
  bool ReadQueued() {
    ssize_t n = ::read(inotify_fd, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      Handle(*ev);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    return true;
  }

  bool Readable(int fd, int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
  }

  // Everything the kernel holds now, as records of this Read.
  void Drain() {
    while (out->size() < kMaxRecordsPerRead || !moves.empty()) {
      if (ReadQueued()) continue;
      if (!moves.empty() && Readable(inotify_fd, kMovePairWaitMs)) continue;
      break;
    }
    for (const auto& m : moves) MovedOut(m);
    moves.clear();
  }

  // After lost changes: nothing read so far is reported, every folder is watched again. What the
  // kernel still holds is read (a removed watched folder must still end the watch) and dropped.
  Changes Overflowed() {
    std::vector<Record> dropped;
    out = &dropped;
    while (ReadQueued()) {
    }
    out = nullptr;
    moves.clear();
    tree->Rebuild();
    Changes c;
    c.overflow = true;
    return c;
  }

  Result<Changes> Read(const Context& ctx) {
    auto wake = ctx.on_done([this] { Wake(); });
    for (;;) {
      if (closed) return fail(kErrWatchClosed);
      if (gone) return fail(Error(kErrRootGone).wrap(folder));
      if (ctx.done()) return fail(*ctx.err());
      if (overflow_injected.exchange(false)) return Overflowed();

      Changes c;
      out = &c.records;
      lost = false;
      Drain();
      out = nullptr;
      if (lost) return Overflowed();
      if (!c.records.empty()) return c;  // a gone folder fails the next Read, after these
      if (gone) continue;

      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return fail(SystemFailure(errno, "ReadDirectoryChanges", folder, native));
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
      }
    }
  }
};

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { Register(impl_.get()); }

Watch::~Watch() {
  Unregister(impl_.get());
}

Result<std::unique_ptr<Watch>> Watch::Open(std::string_view folder, std::uint32_t filter) {
  auto native = pfs::Resolve(folder);
  if (!native) return fail(native.error());
  auto impl = std::make_unique<Impl>();
  impl->folder = pfs::Clean(folder);
  impl->native = pfs::Clean(*native);
  impl->windows_style = !pfs::IsNativePath(folder);
  impl->filter = filter;
  impl->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return fail(SystemFailure(errno, "CreateFile", impl->folder, impl->native));
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail(SystemFailure(errno, "CreateFile", impl->folder, impl->native));
  impl->tree = std::make_unique<WatchTree>(impl->inotify_fd, impl->native);
  if (int err = impl->tree->AddRoot(); err != 0) {
    return fail(SystemFailure(err, "ReadDirectoryChanges", impl->folder, impl->native));
  }
  // Folders that are there already are watched, not reported. A tree the kernel cannot watch
  // whole would miss changes without a sign, so it is refused.
  if (!impl->tree->AddSubtree("", {})) {
    return fail(pfs::MakePathError(
        "ReadDirectoryChanges", impl->folder,
        Error("not enough watches for every folder of the tree (fs.inotify.max_user_watches)")));
  }
  return std::unique_ptr<Watch>(new Watch(std::move(impl)));
}

Result<Changes> Watch::Read(const Context& ctx) { return impl_->Read(ctx); }

void Watch::Close() {
  impl_->closed = true;
  impl_->Wake();
}

const std::string& Watch::folder() const { return impl_->folder; }

void InjectOverflowInto(Watch::Impl* impl) {
  impl->overflow_injected = true;
  impl->Wake();
}

const std::string& NativeFolderOf(const Watch::Impl* impl) { return impl->native; }

}  // namespace zx::platform::dirchanges
