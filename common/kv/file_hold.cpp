/*
 * Gives one holder at a time a file, in two stages: a turn in a process-wide table keyed by device
 * and inode, then flock on a freshly opened descriptor. Acquire takes them in that order and
 * starts over if the path has come to name another file. Release closes the descriptor before
 * freeing the table entry, so the next thread does not meet this hold's old lock.
 */
#include "common/kv/file_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/kv/store.hpp"

namespace zx::kv::detail {
namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;

struct Holder {
  bool held = false;
  std::thread::id owner;
  int waiting = 0;
};

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<Identity, Holder> files;
};

Registry& registry() {
  static Registry r;
  return r;
}

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

void ReleaseInRegistry(const Identity& id) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    auto it = r.files.find(id);
    if (it == r.files.end()) return;
    it->second.held = false;
    // Waiters in Acquire keep a reference to this entry while they sleep, so it may go only when
    // none is left.
    if (it->second.waiting == 0) r.files.erase(it);
  }
  // One condition variable serves all files: waking a single thread could pick one that waits for
  // another file.
  r.cv.notify_all();
}

}  // namespace

Result<FileHold> FileHold::Acquire(const std::string& path, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return fail(SystemError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return fail(SystemError("stat", path, err));
    }
    Identity id{st.st_dev, st.st_ino};

    auto& r = registry();
    {
      std::unique_lock lock(r.mu);
      Holder& h = r.files[id];
      if (h.held && h.owner == std::this_thread::get_id()) {
        ::close(fd);
        return fail(Error(kErrAlreadyOpen, fmt::format("{}: {}", kErrAlreadyOpen.text, path)));
      }
      ++h.waiting;
      r.cv.wait(lock, [&] { return !h.held; });
      --h.waiting;
      h.held = true;
      h.owner = std::this_thread::get_id();
    }

    // Other processes: the lock belongs to this open file description, which children of the
    // process do not inherit (O_CLOEXEC).
    int rc;
    // Runs without the registry mutex, so waiting here for another process does not block opens
    // and releases of other files.
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      ReleaseInRegistry(id);
      return fail(SystemError("lock", path, err));
    }

    // The file may have been removed or replaced while this open waited: hold what the path
    // names now.
    struct stat now {};
    // If inode 10 was replaced by 11 during the wait, the lock on 10 guards nothing at this path:
    // both stages are undone and the loop opens 11.
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      return FileHold(fd, id.first, id.second);
    }
    ::close(fd);
    ReleaseInRegistry(id);
  }
}

FileHold::FileHold(FileHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

FileHold::~FileHold() { Release(); }

void FileHold::Release() {
  // Without this check, the destructor after an explicit Release would free the entry of whoever
  // took the file since.
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));  // drops the file lock
  ReleaseInRegistry({dev_, ino_});
}

// A thread blocked in flock is not counted: it has already left the count.
int WaitingOpens(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.files.find({st.st_dev, st.st_ino});
  return it == r.files.end() ? 0 : it->second.waiting;
}

}  // namespace zx::kv::detail
