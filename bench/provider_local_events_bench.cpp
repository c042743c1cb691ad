// Creates 50,000 files in a tree of 500 placeholder folders of a connected sync root twice: once
// under a raw directory-change read loop over the root, once under the provider's local-change
// pipeline (the directory-change watcher, parsing, debouncing, the local-changes queue and its
// dispatch), and prints both rates, the pipeline's as a share of the raw loop's (goal: at least
// 50 %). The raw loop counts the records of new files; the pipeline counts the Create jobs that
// the dispatch hands on where their handling ends, at the drive client's upload call (a function
// that only counts). The debounce runs with a short quiet period so that batches leave while the files
// are made, as bench/watcher_bench does for the drive client's watcher. The cost of the parent-folder
// test that the dispatch makes for every job is printed beside them, and when the first job was
// handed on (the quiet period covers the whole root, so the dispatch starts after the burst).
//
//   provider_local_events_bench [files] [folders] (50000 and 500 when not given)

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "platform/dirchanges/dirchanges.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/watcher/watcher.hpp"

namespace {

namespace sfs = std::filesystem;
namespace cldapi = zx::skyfold::cldapi;
namespace watcher = zx::skyfold::watcher;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Tree {
  std::string native;                // the sync root on this machine's file system
  std::vector<std::string> folders;  // relative to the root, '/'-separated
};

cldapi::EntryInfoRequest FolderEntry(std::size_t i) {
  cldapi::EntryInfoRequest e;
  e.DriveFSType = "DIR";
  e.Info.CollUUID.fill(10);
  e.Info.ParentUUID.fill(11);
  e.Info.EntryUUID = zx::uuid::random_v4();
  e.Info.MaintainerUUID.fill(12);
  e.Info.LinkedCollUUID.fill(10);
  e.Info.RootDirUUID.fill(11);
  e.Info.Version.assign(32, static_cast<std::uint8_t>(i));
  e.Info.HasBeenCreatedOnServer = "1";
  e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return e;
}

// 500 placeholder folders as 20 top folders with 24 subfolders each.
zx::Result<Tree> MakeTree(const std::string& native, std::size_t folders) {
  Tree t{native, {}};
  const std::size_t tops = 20;
  for (std::size_t i = 0; t.folders.size() < folders; ++i) {
    const std::string top = "t" + std::to_string(i % tops);
    const std::string base = i < tops ? cldapi::testing::kConnectedRoot : cldapi::testing::kConnectedRoot + "\\" + top;
    const std::string name = i < tops ? top : "s" + std::to_string(i);
    auto made = zx::skyfold::placeholder::CreateAPlaceholder(base, {FolderEntry(i), name, 0, 0}, zx::log::Entry());
    if (!made) return zx::fail(made.error());
    t.folders.push_back(i < tops ? top : top + "/" + name);
  }
  return t;
}

void MakeFiles(const Tree& t, std::size_t files) {
  for (std::size_t i = 0; i < files; ++i) {
    // A file name without an extension is never reported.
    const std::string path = t.native + "/" + t.folders[i % t.folders.size()] + "/f" + std::to_string(i) + ".txt";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

void RemoveFiles(const Tree& t) {
  for (const auto& f : t.folders)
    for (const auto& e : sfs::directory_iterator(t.native + "/" + f))
      if (e.is_regular_file()) sfs::remove(e.path());
}

struct Run {
  std::size_t seen = 0;
  bool overflow = false;
  Steady::duration took{};
  Steady::duration first{};  // until the first job was handed on
  double rate() const { return static_cast<double>(seen) / zx::bench::Seconds(took); }
};

bool IsNewFile(const std::string& name) {
  const auto slash = name.find_last_of("\\/");
  return name.compare(slash == std::string::npos ? 0 : slash + 1, 1, "f") == 0;
}

Run RawReadLoop(const Tree& t, std::size_t files) {
  Run r;
  auto watch = zx::platform::dirchanges::Watch::Open(cldapi::testing::kConnectedRoot);
  if (!watch) return r;
  auto [ctx, cancel] = zx::with_timeout(zx::Context::background(), 120s);
  const auto start = Steady::now();
  std::thread writer(MakeFiles, std::cref(t), files);
  while (r.seen < files) {
    auto changes = (*watch)->Read(ctx);
    if (!changes) break;
    r.overflow |= changes->overflow;
    for (const auto& rec : changes->records)
      if (rec.action == zx::platform::dirchanges::Action::Added && IsNewFile(rec.name)) ++r.seen;
  }
  r.took = Steady::now() - start;
  writer.join();
  return r;
}

// Notes the watcher's reports of lost changes.
class OverflowSeen : public zx::log::HookI {
 public:
  std::vector<zx::log::Level> Levels() const override { return {zx::log::Level::Error}; }
  zx::Status Fire(zx::log::Record& record) override {
    if (record.message == "[Watcher] dirwatch error") seen = true;
    return {};
  }
  std::atomic<bool> seen{false};
};

Run Pipeline(const Tree& t, std::size_t files) {
  auto overflow = std::make_shared<OverflowSeen>();
  zx::log::Logger logger;
  logger.SetOutput(nullptr);
  zx::log::StandardLogger().AddHook(overflow);  // the watcher's records

  auto [ctx, cancel] = zx::with_cancel(zx::Context::background());
  zx::skyfold::usercontext::NewUserContextArgs args;
  args.Ctx = ctx;
  args.UserInfo = std::make_shared<zx::skyfold::usercontext::UserInfo>();
  args.UserInfo->UserID = "u1";
  args.UserInfo->SyncRootPath = cldapi::testing::kConnectedRoot;
  auto user = zx::skyfold::usercontext::NewUserContext(std::move(args));
  auto outGoing = std::make_shared<zx::Channel<watcher::Batch>>(watcher::OutGoingEventChanSize);
  auto w = watcher::NewWatcher(ctx, {}, outGoing, "u1", 50ms, watcher::EventJobBackoffInitial,
                               watcher::EventJobBackoffMax);
  Run r;
  if (!w || !(*w)->StartListeningForChanges(cldapi::testing::kConnectedRoot)) return r;
  std::atomic<std::size_t> uploads{0};
  std::atomic<std::int64_t> firstAt{0};
  auto countOnly = [&uploads, &firstAt](const zx::Context&, const zx::skyfold::drivehttp::Form&, std::string_view,
                                        std::string_view) -> zx::Status {
    if (uploads++ == 0) firstAt = Steady::now().time_since_epoch().count();
    return {};
  };
  auto noCall = [](const zx::Context&, const zx::skyfold::drivehttp::Form&, std::string_view,
                   std::string_view) -> zx::Status { return {}; };
  std::thread handler([&] {
    (void)zx::skyfold::local_changes_handler::StartLocalChangesHandler(user, outGoing, {countOnly, noCall, noCall},
                                                                       zx::log::Entry(logger));
  });

  const auto start = Steady::now();
  std::thread writer(MakeFiles, std::cref(t), files);
  const auto deadline = start + 120s;
  while (uploads < files && Steady::now() < deadline) std::this_thread::sleep_for(1ms);
  r.took = Steady::now() - start;
  r.seen = uploads;
  r.first = Steady::time_point(Steady::duration(firstAt.load())) - start;
  r.overflow = overflow->seen;
  writer.join();
  cancel(zx::Error("bench over"));
  handler.join();
  w->reset();
  zx::log::StandardLogger().RemoveHook(overflow.get());
  return r;
}

// What one dispatch spends on its parent-folder test, which every job makes once: the
// placeholder state read through an open of the folder.
double ParentTestMicros(const Tree& t) {
  const std::string folder = cldapi::testing::kConnectedRoot + "\\" + t.folders.back();
  constexpr int kCalls = 10000;
  const auto start = Steady::now();
  for (int i = 0; i < kCalls; ++i) (void)zx::skyfold::placeholder::IsPlaceholderFromPath(folder);
  return zx::bench::Seconds(Steady::now() - start) * 1e6 / kCalls;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 50000, folders = 500;
  zx::bench::Args commandLine("New files under the provider's local-change pipeline, beside a raw directory-change read loop");
  commandLine.Number("files", files, "new files").Number("folders", folders, "placeholder folders they go into");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  zx::log::StandardLogger().SetLevel(zx::log::Level::Error);
  cldapi::testing::ConnectedRoot root;
  if (auto connected = root.Connect(); !connected) return zx::bench::Fail(connected.error().message());
  auto tree = MakeTree(root.win.N("Users/u1/Zembrix-u1"), folders);
  if (!tree) return zx::bench::Fail(tree.error().message());

  const Run raw = RawReadLoop(*tree, files);
  RemoveFiles(*tree);
  const Run ours = Pipeline(*tree, files);
  const double parentTest = ParentTestMicros(*tree);

  auto line = [](const char* what, const Run& r) {
    fmt::print("{:<34} {:>7} in {:6.3f} s = {:>10.0f} /s{}\n", what, r.seen, zx::bench::Seconds(r.took), r.rate(),
               r.overflow ? " (changes lost)" : "");
  };
  fmt::print("load average {}\n", zx::bench::LoadAverage());
  line("raw directory-change records", raw);
  line("jobs handed on by the dispatch", ours);
  fmt::print("first job handed on after {:.3f} s\n", zx::bench::Seconds(ours.first));
  fmt::print("parent-folder test of each job: {:.1f} us, so at most {:.0f} jobs/s on one dispatch thread\n",
             parentTest, 1e6 / parentTest);
  const double share = ours.rate() / raw.rate() * 100.0;
  fmt::print("pipeline at {:.0f} % of the raw loop (goal: at least 50 %): {}\n", share,
             share >= 50.0 && ours.seen == files ? "met" : "NOT met");
  return 0;
}
