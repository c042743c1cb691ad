// The holders of every file under a folder, asked file by file by a bounded set of workers.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "provider/kernel32/walk.hpp"
#include "provider/rstrtmgr/rstrtmgr.hpp"

namespace zx::skyfold::rstrtmgr {
namespace {

constexpr std::size_t kMaxWorkers = 16;

// Depth first, each folder's entries in lexical order; links are never entered.
zx::Status walkSorted(const std::filesystem::path& native, const std::string& shown, std::vector<std::string>& files,
                      const zx::log::Entry& logEntry) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(native, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return zx::fail(fmt::format("{}: {}", shown, ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& e : entries) {
    std::string path = platform::fs::Join(shown, e.path().filename().string());
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      if (auto s = walkSorted(e.path(), path, files, logEntry); !s) return s;
      continue;
    }
    logEntry.WithField("path", path).Debug("[RstrtMgr] adding file from directory traversal");
    files.push_back(std::move(path));
  }
  return {};
}

zx::Result<std::vector<std::string>> filesInDirectory(const std::string& directory, const directoryOptions& options,
                                                      const zx::log::Entry& logEntry) {
  std::vector<std::string> files;
  if (options.useKernel32Traversal) {
    zx::log::Entry entry = logEntry;
    auto tree = kernel32::GetSubTreePathsNoCallback(directory, entry);
    if (!tree) return zx::fail(tree.error().wrap("failed to walk directory with kernel32"));
    for (auto& e : *tree) {
      if (e.IsDir) continue;
      logEntry.WithField("path", e.Path).Debug("[RstrtMgr] adding file from kernel32 traversal");
      files.push_back(std::move(e.Path));
    }
    return files;
  }
  auto native = platform::fs::Resolve(directory);
  if (!native) return zx::fail(native.error().wrap("failed to walk directory"));
  if (auto s = walkSorted(*native, directory, files, logEntry); !s) return zx::fail(s.error().wrap("failed to walk directory"));
  return files;
}

// Hands each path to one waiting worker: a put waits until a worker has taken the path.
class PathQueue {
 public:
  void Put(std::string path) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return !slot_; });
    slot_ = std::move(path);
    ready_.notify_one();
    room_.wait(lock, [&] { return !slot_; });
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  std::optional<std::string> Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    auto path = std::move(slot_);
    slot_.reset();
    room_.notify_all();
    return path;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::optional<std::string> slot_;
  bool closed_ = false;
};

}  // namespace

DirectoryOption WithKernel32Traversal() {
  return [](directoryOptions& o) { o.useKernel32Traversal = true; };
}

DirectoryLocks GetLockingProcessesInDirectory(const std::string& directory, const zx::log::Entry& logEntry,
                                              std::vector<DirectoryOption> options) {
  auto info = platform::fs::Stat(directory);
  if (!info) return {{}, zx::fail(info.error().wrap("cannot access directory"))};
  if (!info->is_dir) return {{}, zx::fail(fmt::format("path is not a directory: {}", directory))};
  directoryOptions chosen;
  for (auto option : options) option(chosen);
  auto files = filesInDirectory(directory, chosen, logEntry);
  if (!files) return {{}, zx::fail(files.error())};
  if (files->empty()) return {};

  PathQueue queue;
  std::mutex mu;
  DirectoryLocks result;
  std::vector<std::string> errors;  // in the order they arrived; guarded by mu
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < std::min(kMaxWorkers, files->size()); ++i) {
    workers.emplace_back([&] {
      while (auto path = queue.Take()) {
        auto processes = GetLockingProcesses({*path}, logEntry.WithField("path", *path));
        std::lock_guard lock(mu);
        if (!processes) {
          errors.push_back(processes.error().wrap("failed to query file").message());
        } else if (!processes->empty()) {
          result.locks[*path] = std::move(*processes);
        }
      }
    });
  }
  for (auto& path : *files) queue.Put(std::move(path));
  queue.Close();
  workers.clear();
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
    result.status = zx::fail(joined);
  }
  return result;
}

}  // namespace zx::skyfold::rstrtmgr
