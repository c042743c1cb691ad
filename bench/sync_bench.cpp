// Local sync as users meet it: for each N, a folder of N new files of 4 KiB copied into the
// user's synced folder while Zembrix_Client runs with local sync on, its own watcher and syncer
// taking them to the server. Printed for each N, beside the rate at which this machine copies
// the same files from folder to folder in the same run:
// - files/s from the first file written until the server holds the last (in this process's
//   stand-in: the folder and each file are one commit), or on a stack until the provider's sync
//   root shows them all; beside it, until the daemon has told the provider of them all (a create
//   event on "/subscribe_all" follows the server's own notification), or "lost" when the daemon
//   lost events and sent RECONNECT for the provider to rescan;
// - the daemon's resident memory per file as the last arrives and ten seconds later (goal: at
//   most 2 KiB), and its processor time in those ten seconds (a rescan of the folder would show);
// then the ratio of the largest to the smallest time per file (flat: near 1), and every file
// read back from the server and compared byte for byte. The watcher hands a batch over once
// its folder has been quiet for 2 s, which a small N feels most.
//
//   sync_bench [N ...]                  (1000 and 10000 when not given) the stand-ins in this
//                                       process, the daemon as a program against them
//   sync_bench --stack DIR [N ...]      the stack that `scripts/stack start DIR` runs, provider
//                                       included; nothing is read back
//   sync_bench large | pages ...        the client-level runs (sync_bench_direct.cpp)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "bench/sync_bench_direct.hpp"
#include "common/http/http_client.hpp"
#include "common/net/websocket.hpp"
#include "common/test_wait.hpp"
#include "drive/cli/upload/test_world.hpp"
#include "proto/async_job.pb.h"
#include "standins/collection_server/collection_store.hpp"
#include "tests/standin_programs.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zx::bench::Fail;
using zx::bench::RandomBytes;
using zx::bench::Seconds;
using namespace std::chrono_literals;

constexpr std::size_t kFileSize = 4096;
const std::string kWebApp = "http://127.0.0.1:2993";

std::string content(std::size_t n, std::size_t i) { return RandomBytes(kFileSize, n * 1'000'000 + i); }
std::string fileName(std::size_t i) { return fmt::format("f{:06}.bin", i); }
std::string dropName(std::size_t n) { return fmt::format("drop {}", n); }

// The daemon the files go through, and where they show.
struct Side {
  std::string daemonAddr;  // 127.0.0.1:<port>
  int pid = -1;
  std::string user;
  std::string syncDir;       // the user's synced folder
  std::string providerRoot;  // the provider's sync root of the user; empty without a provider
  // The entries the server holds in the collection, when the bench can ask it.
  std::function<std::uint64_t()> serverCommits;
};

// The daemon's "/subscribe_all" as the provider holds it: the names of the files created in one
// folder, as their events come.
class CreatedFiles {
 public:
  zx::Status Start(const Side& side) {
    zx::net::WsDialOptions options;
    options.headers = {
        {"Origin", kWebApp}, {"x-events", "CLOUDEVENT"}, {"x-events", "RECONNECT"}, {"x-user-id", side.user}};
    if (const char* origin = std::getenv("LOCAL_WEBAPP_ADDRESS")) options.headers[0].second = origin;
    auto conn = zx::net::ws_dial(fmt::format("ws://{}/subscribe_all", side.daemonAddr), options);
    if (!conn) return zx::fail(conn.error());
    conn_ = std::move(*conn);
    reader_ = std::thread([this] { read(); });
    return {};
  }
  ~CreatedFiles() {
    if (!conn_) return;
    conn_->cancel_read();
    reader_.join();
    (void)conn_->close();
  }
  void Expect(std::string folder) {
    std::lock_guard lock(mu_);
    folder_ = std::move(folder);
    names_.clear();
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return names_.size();
  }
  // RECONNECT notifications: the daemon lost events and tells the provider to rescan.
  std::size_t Reconnects() {
    std::lock_guard lock(mu_);
    return reconnects_;
  }
  // Why the subscription ended, when it has.
  std::optional<std::string> Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void read() {
    ::filesync_daemon::Notification n;
    while (true) {
      auto m = conn_->read_message();
      std::lock_guard lock(mu_);
      if (!m) {
        ended_ = m.error().message();
        return;
      }
      if (!n.ParseFromString(m->data)) continue;
      if (n.type() == ::filesync_daemon::Notification::RECONNECT) ++reconnects_;
      if (n.type() != ::filesync_daemon::Notification::CLOUDEVENT) continue;
      for (const auto& e : n.cloud_events()) {
        const int size = e.newpathnodes_size();
        if (e.eventtype() == ::filesync_daemon::CREATE && size >= 2 && e.newpathnodes(size - 2) == folder_)
          names_.insert(e.newpathnodes(size - 1));
      }
    }
  }

  std::unique_ptr<zx::net::WsConnection> conn_;
  std::thread reader_;
  std::mutex mu_;
  std::string folder_;
  std::set<std::string> names_;
  std::size_t reconnects_ = 0;
  std::optional<std::string> ended_;
};

// A process's resident memory, in bytes: all of it, and the part that is not a mapped file (the
// node store's file is mapped, and its pages count in the first).
struct Resident {
  std::int64_t total = 0;
  std::int64_t anon = 0;
};

Resident resident(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Resident r;
  for (std::string key; in >> key;) {
    std::int64_t kib = 0;
    if (key == "VmRSS:" && in >> kib) r.total = kib * 1024;
    if (key == "RssAnon:" && in >> kib) r.anon = kib * 1024;
  }
  return r;
}

// The processor time the process has used (user and system), in seconds.
double cpuSeconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fields = stat.substr(stat.rfind(')') + 2);
  std::istringstream rest(fields);
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;  // state ... cmajflt
  long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t entriesIn(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Written and on disk, so that flushing the setup's pages does not land in a timed copy.
zx::Status writeFolder(const std::string& folder, std::size_t n) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < n; ++i) {
    std::ofstream out(folder + "/" + fileName(i), std::ios::binary);
    const auto bytes = content(n, i);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return zx::fail("could not write " + folder);
  }
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::syncfs(fd);
    ::close(fd);
  }
  return {};
}

// A folder of files copied one by one, as a drop into the folder copies them.
zx::Status copyFolder(const std::string& from, const std::string& to, std::size_t n) {
  if (!fs::create_directory(to)) return zx::fail("could not make " + to);
  std::string bytes(kFileSize, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    std::ifstream in(from + "/" + fileName(i), std::ios::binary);
    std::ofstream out(to + "/" + fileName(i), std::ios::binary);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
        !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
      return zx::fail("could not copy into " + to);
  }
  return {};
}

struct Figures {
  std::size_t n = 0;
  double copySeconds = 0;
  double serverSeconds = 0;    // the server holds them all
  double eventsSeconds = 0;    // the provider has been told of them all
  double providerSeconds = 0;  // the provider's root shows them all
};

// The moment each of the arrivals is complete, measured from `t0`.
class Arrivals {
 public:
  explicit Arrivals(Clock::time_point t0) : t0_(t0) {}
  // Records the moment the first time `done` holds; whether it has.
  bool Check(double& at, bool done) {
    if (at == 0 && done) at = Seconds(Clock::now() - t0_);
    return at != 0;
  }

 private:
  Clock::time_point t0_;
};

std::string rate(std::size_t n, double seconds) {
  return seconds == 0 ? std::string("   lost") : fmt::format("{:7.0f}", n / seconds);
}

// One drop of N files into the synced folder, timed until the server and the provider have them.
int drop(const Side& side, CreatedFiles& created, const std::string& scratch, std::size_t n, Figures& out) {
  out.n = n;
  const std::string staged = fmt::format("{}/staged-{}", scratch, n);
  if (auto w = writeFolder(staged, n); !w) return Fail(w.error().message());
  auto t0 = Clock::now();
  if (auto c = copyFolder(staged, fmt::format("{}/copy-{}", scratch, n), n); !c) return Fail(c.error().message());
  out.copySeconds = Seconds(Clock::now() - t0);

  const std::string folder = dropName(n);
  created.Expect(folder);
  const std::size_t reconnects = created.Reconnects();
  const std::uint64_t commits = side.serverCommits ? side.serverCommits() : 0;
  const Resident before = resident(side.pid);
  t0 = Clock::now();
  if (auto c = copyFolder(staged, side.syncDir + "/" + folder, n); !c) return Fail(c.error().message());
  // Long enough for a slow machine, short of waiting for ever on a lost file.
  const auto deadline = std::chrono::seconds(120) + std::chrono::milliseconds(100) * static_cast<std::int64_t>(n);
  const bool provider = !side.providerRoot.empty();
  const std::string shown = side.providerRoot + "/" + folder;
  Arrivals arrivals(t0);
  while (true) {
    if (auto ended = created.Ended()) return Fail("the daemon's subscription ended: " + *ended);
    // The folder and its files are one commit each.
    const bool server = !side.serverCommits || arrivals.Check(out.serverSeconds, side.serverCommits() >= commits + n + 1);
    const bool told = arrivals.Check(out.eventsSeconds, created.Count() == n);
    const bool shownAll = !provider || arrivals.Check(out.providerSeconds, entriesIn(shown) == n);
    // Events lost with a reconnect do not come again: the provider rescans instead.
    if (server && shownAll && (told || created.Reconnects() > reconnects)) break;
    if (Clock::now() - t0 > deadline)
      return Fail(fmt::format("after {:.0f} s the server has {}, the provider was told of {} of the {} files{}",
                              Seconds(Clock::now() - t0),
                              side.serverCommits ? std::to_string(side.serverCommits() - commits - 1) : "?",
                              created.Count(), n,
                              provider ? fmt::format(", its root shows {}", entriesIn(shown)) : ""));
    std::this_thread::sleep_for(20ms);
  }
  const Resident arrived = resident(side.pid);
  const double cpuBefore = cpuSeconds(side.pid);
  std::this_thread::sleep_for(10s);
  const double cpuAfter = cpuSeconds(side.pid) - cpuBefore;
  const Resident after = resident(side.pid);

  const double reached = side.serverCommits ? out.serverSeconds : out.providerSeconds;
  fmt::print("N = {:6}  copied folder to folder {:7.0f} files/s   to the {} {} files/s ({:4.1f} % of the copy)   "
             "provider told {} files/s{}",
             n, n / out.copySeconds, side.serverCommits ? "server" : "provider's root", rate(n, reached),
             100 * out.copySeconds / reached, rate(n, out.eventsSeconds),
             created.Reconnects() > reconnects ? fmt::format(" ({} reconnects)", created.Reconnects() - reconnects) : "");
  fmt::print("   (goal: at least 500)\n");
  const auto perFile = [n](std::int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(n); };
  fmt::print("            daemon resident a file: {:+6.0f} B ({:+6.0f} B not file-mapped) as the last arrives, {:+6.0f} B"
             " ({:+6.0f} B) 10 s later (goal: at most 2048); {:5.2f} s of processor time in those 10 s\n",
             perFile(arrived.total - before.total), perFile(arrived.anon - before.anon), perFile(after.total - before.total),
             perFile(after.anon - before.anon), cpuAfter);
  fs::remove_all(staged);
  fs::remove_all(fmt::format("{}/copy-{}", scratch, n));
  return 0;
}

int dropAll(const Side& side, const std::string& scratch, const std::vector<std::size_t>& sizes) {
  CreatedFiles created;
  if (auto st = created.Start(side); !st) return Fail("subscribe_all: " + st.error().message());
  fmt::print("local sync of a folder of N new files of {} B dropped into {}; load average {}\n", kFileSize,
             side.syncDir, zx::bench::LoadAverage());
  std::vector<Figures> runs(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k)
    if (int rc = drop(side, created, scratch, sizes[k], runs[k])) return rc;
  if (sizes.size() > 1) {
    const auto perFile = [&](std::size_t k, double Figures::*phase) { return runs[k].*phase / runs[k].n; };
    const std::size_t last = sizes.size() - 1;
    const auto phase = side.serverCommits ? &Figures::serverSeconds : &Figures::providerSeconds;
    fmt::print("per-file time at N = {} over N = {}: {:4.2f}\n", sizes[last], sizes[0],
               perFile(last, phase) / perFile(0, phase));
  }
  fmt::print("load average after: {}\n", zx::bench::LoadAverage());
  return 0;
}

// The stand-ins in this process, the daemon as a program with local sync on.
struct OwnWorld : zx::cli::upload::testing::UploadWorld {
  void TestBody() override {}

  int run(const std::vector<std::size_t>& sizes) {
    SetUp();
    if (HasFailure()) return Fail("the stand-ins did not start");
    const std::string home = dir / "daemon";
    zx::testing::DaemonLayout layout;
    layout.cwd = fs::path(ZX_MODULE_CONFIG).parent_path();
    const zx::testing::StandInAddresses standIns{crypto->base_url(), fmt::format("http://127.0.0.1:{}", server->Backend().Port()),
                                                 server->Server().URL()};
    auto daemon = zx::testing::StartDaemon(standIns, dir.path(), home, "test", {"LOCAL_WEBAPP_ADDRESS=" + kWebApp},
                                           {"--localsync"}, ZX_DRIVE_CLIENT_BIN, layout);
    if (HasFailure() || daemon.port == 0) return Fail("the daemon did not start");
    Side side;
    side.daemonAddr = fmt::format("127.0.0.1:{}", daemon.port);
    side.pid = daemon.process->pid();
    side.user = zx::cli::upload::testing::kUser;
    side.syncDir = home + "/root/Zembrix-" + side.user;
    if (!ready(side)) return Fail("the user did not come up");
    const std::string collID = server->Collections().DefaultCollection(side.user);
    side.serverCommits = [this, collID] { return server->Collections().Seq(collID); };
    const int rc = dropAll(side, dir.path(), sizes);
    const int checked = rc == 0 ? verify(sizes) : rc;
    daemon.process.reset();
    TearDown();
    return checked;
  }

 private:
  bool ready(const Side& side) {
    zx::http::HTTPClient client(zx::http::ClientSettings{});
    const std::string url = fmt::format("http://{}/test/user/ready?uid={}", side.daemonAddr, side.user);
    return zx::testing::WaitFor(
        [&] {
          auto answer = client.Do({.method = "PUT", .url = url});
          return answer && answer->body == "OK" && fs::is_directory(side.syncDir);
        },
        120s);
  }

  int verify(const std::vector<std::size_t>& sizes) {
    auto coll = defaultCollection();
    if (!coll) return Fail("no default collection");
    const auto tree = serverTree(*coll);
    for (const auto n : sizes)
      for (std::size_t i = 0; i < n; ++i) {
        auto it = tree.find(dropName(n) + "/" + fileName(i));
        if (it == tree.end()) return Fail(fmt::format("{}/{} is not on the server", dropName(n), fileName(i)));
        if (it->second != content(n, i)) return Fail(fmt::format("{}/{} arrived changed", dropName(n), fileName(i)));
      }
    fmt::print("every file read back from the server byte for byte\n");
    return 0;
  }
};

// A running stack: what its env file names, the daemon found among its programs.
int onStack(const std::string& dir, const std::vector<std::size_t>& sizes) {
  std::map<std::string, std::string> env;
  std::ifstream in(dir + "/env");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("export ")) continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  for (const char* name : {"ZX_PORT", "ZX_USER", "ZX_SYNC_DIR", "ZX_VOLUME_C"})
    if (env[name].empty())
      return Fail(fmt::format("{}/env names no {}: start the stack with local sync (scripts/stack start DIR)", dir, name));
  Side side;
  side.daemonAddr = "127.0.0.1:" + env["ZX_PORT"];
  side.user = env["ZX_USER"];
  side.syncDir = env["ZX_SYNC_DIR"];
  side.providerRoot = env["ZX_VOLUME_C"] + "/sync/Zembrix-" + side.user;
  std::ifstream pids(dir + "/pids");
  for (int pid; pids >> pid;) {
    std::ifstream cmd(fmt::format("/proc/{}/cmdline", pid));
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (argv0.ends_with("/Zembrix_Client")) side.pid = pid;
  }
  if (side.pid < 0) return Fail("the stack's daemon is not running");
  if (!fs::is_directory(side.providerRoot)) return Fail("no provider root at " + side.providerRoot);
  ::setenv("LOCAL_WEBAPP_ADDRESS", env["ZX_WEBAPP"].c_str(), 1);
  const std::string scratch = dir + "/sync_bench";
  fs::create_directories(scratch);
  const int rc = dropAll(side, scratch, sizes);
  fs::remove_all(scratch);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure as it is measured: a long run stopped early still shows what it found.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && (std::string_view(argv[1]) == "large" || std::string_view(argv[1]) == "pages"))
    return zx::bench::RunDirect(argc - 1, argv + 1);
  std::string stack;
  std::vector<std::size_t> sizes;
  zx::bench::Args commandLine(
      "Folders of new 4 KiB files copied into a synced folder while the daemon runs with local sync "
      "(\"large\" or \"pages\" first: the client-level runs)");
  commandLine.Text("--stack", stack, "the folder of a stack that `scripts/stack start DIR` runs")
      .Numbers("sizes", sizes, "files in each round (1000 and 10000 when not given)");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  if (sizes.empty()) sizes = {1000, 10000};
  if (!stack.empty()) return onStack(stack, sizes);
  OwnWorld world;
  return world.run(sizes);
}
