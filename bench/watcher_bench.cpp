// Creates 50,000 files in a tree of 500 folders twice: once under a plain inotify read loop over
// the tree's folders, once under the folder watcher (directory-change records, notifications,
// debounced batches), and prints both rates of events seen, the watcher's as a share of the raw
// loop's. The watcher runs with short periods so that batches leave while the files are made.
//
//   watcher_bench [files] [folders] (50000 and 500 when not given)

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "drive/filesync_daemon/watcher/watcher.hpp"

namespace {

namespace sfs = std::filesystem;
namespace watcher = zx::watcher;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The root is not among the folders, so code that needs it has to handle it separately.
struct Tree {
  std::string root;
  std::vector<std::string> folders;
};

// 500 folders as 20 top folders of 24 each.
Tree MakeTree(const std::string& root, std::size_t folders) {
  Tree t{root, {}};
  std::size_t tops = 20;
  // i numbers top folders and subfolders alike: 0 to 19 make t0 to t19, then 20 makes t0/s20 and
  // 499 makes t19/s499. Every top folder thus exists before its first subfolder, and a count below
  // 20 gives top folders only.
  for (std::size_t i = 0; t.folders.size() < folders; ++i) {
    std::string top = root + "/t" + std::to_string(i % tops);
    if (i < tops) {
      sfs::create_directories(top);
      t.folders.push_back(top);
      continue;
    }
    std::string sub = top + "/s" + std::to_string(i);
    sfs::create_directories(sub);
    t.folders.push_back(sub);
  }
  return t;
}

// Deals the files out in turn: with 500 folders, file 1234 goes to folders[234] as f1234. The
// folder list must not be empty, and Watcher recognises the files by their leading f.
void MakeFiles(const Tree& t, std::size_t files) {
  for (std::size_t i = 0; i < files; ++i) {
    std::string path = t.folders[i % t.folders.size()] + "/f" + std::to_string(i);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

// Needed between the two runs: opening a file that still exists creates nothing and so raises no
// create event. Subfolders are kept for the second run.
void RemoveFiles(const Tree& t) {
  for (const auto& f : t.folders) {
    for (const auto& e : sfs::directory_iterator(f)) {
      if (e.is_regular_file()) sfs::remove(e.path());
    }
  }
}

struct Run {
  std::size_t seen = 0;
  bool overflow = false;
  Steady::duration took{};
  // A default Run gives 0 / 0, which is NaN; comparisons with it are false, so main prints NOT met
  // when the watcher didn't start.
  double rate() const { return static_cast<double>(seen) / std::chrono::duration<double>(took).count(); }
};

Run RawInotify(const Tree& t, std::size_t files) {
  int fd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(fd, t.root.c_str(), IN_CREATE);
  // inotify doesn't descend into subfolders, so each folder gets its own watch, and all are in
  // place before the writer starts.
  for (const auto& f : t.folders) inotify_add_watch(fd, f.c_str(), IN_CREATE);
  Run r;
  auto start = Steady::now();
  std::thread writer(MakeFiles, std::cref(t), files);
  alignas(inotify_event) char buf[64 * 1024];
  // Ends once all files are seen, when the kernel reports dropped events, since the count may then
  // never be reached, or after 10 s without any event.
  while (r.seen < files && !r.overflow) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      if (ev->mask & IN_Q_OVERFLOW) r.overflow = true;
      if ((ev->mask & IN_CREATE) && !(ev->mask & IN_ISDIR)) ++r.seen;
      // Records vary in size, as len covers the name and its padding: a 16-byte header with a len
      // of 16 moves on by 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  r.took = Steady::now() - start;
  writer.join();
  ::close(fd);
  return r;
}

Run Watcher(const Tree& t, std::size_t files) {
  auto out = std::make_shared<watcher::OutgoingQueue>(0);
  auto debounce = std::make_shared<watcher::DebounceQueue>(0);
  // Under a steady stream of new files the quiet period may not come, so maxDelay is what lets
  // batches leave during the run.
  watcher::Watcher w(t.root, out, debounce, "bench", {.quietPeriod = 50ms, .maxDelay = 250ms});
  if (!w.StartListeningForChanges()) return {};
  Run r;
  auto start = Steady::now();
  std::thread writer(MakeFiles, std::cref(t), files);
  // One limit of 60 s covers the whole run, not each batch.
  auto [ctx, cancel] = zx::with_timeout(zx::Context::background(), 60s);
  while (r.seen < files) {
    auto batch = out->receive(ctx);
    if (!batch) break;
    for (const auto& [path, e] : *batch) {
      // An entry for the root itself is taken as a sign of lost changes; unlike the raw loop, this
      // one goes on receiving.
      if (path == t.root) r.overflow = true;
      if (e.Action == watcher::Op::Create && sfs::path(path).filename().string().starts_with("f")) ++r.seen;
    }
  }
  // The time includes the debounce delay of the last batch, but not the wait for the writer to
  // end.
  r.took = Steady::now() - start;
  writer.join();
  w.Stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 50000, folders = 500;
  zx::bench::Args commandLine("New files under the folder watcher, beside a plain inotify read loop");
  commandLine.Number("files", files, "new files").Number("folders", folders, "folders they go into");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  // mkdtemp writes the final name into this array, so it can't be a pointer to a literal.
  char tmpl[] = "/tmp/zxwatchbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  Tree t = MakeTree(tmpl, folders);

  Run raw = RawInotify(t, files);
  RemoveFiles(t);
  Run ours = Watcher(t, files);
  sfs::remove_all(t.root);

  auto line = [](const char* what, const Run& r) {
    fmt::print("{:<28} {:>7} events in {:6.3f} s = {:>10.0f} events/s{}\n", what, r.seen,
               std::chrono::duration<double>(r.took).count(), r.rate(), r.overflow ? " (changes lost)" : "");
  };
  line("raw inotify read loop", raw);
  line("watcher batches", ours);
  // 300,000 events/s against a raw 500,000 gives 60 %, which meets the goal only if the watcher
  // also saw exactly as many files as were asked for. The exit code is 0 either way.
  double share = ours.rate() / raw.rate() * 100.0;
  fmt::print("watcher at {:.0f} % of the raw loop (goal: at least 50 %): {}\n", share,
             share >= 50.0 && ours.seen == files ? "met" : "NOT met");
  return 0;
}
