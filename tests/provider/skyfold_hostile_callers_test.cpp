// skyfold and Zembrix_Client as programs under callers that no client of ours would be: fetches
// of ranges outside a file, request bodies of any size from any origin, floods of connections,
// many slow requests at once, and a provider killed in the middle of a burst of new files.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/test_process.hpp"
#include "proto/collections.pb.h"
#include "tests/provider/skyfold_world.hpp"

namespace zx::skyfold {
namespace skyfold_hostile_callers_test {

using namespace zx::skyfold::skyfold_world;
using Clock = std::chrono::steady_clock;

// A sanitizer's allocator holds what is freed and gives nothing back, and its shadow memory
// counts as resident: there the figures say nothing of the program's own memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryIsTheProgramsOwn = false;
#else
constexpr bool kResidentMemoryIsTheProgramsOwn = true;
#endif

// A connection of a caller that writes what it likes: the status of the answer, 0 for none.
class RawCaller {
 public:
  explicit RawCaller(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval limit{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~RawCaller() { ::close(fd_); }
  RawCaller(const RawCaller&) = delete;
  RawCaller& operator=(const RawCaller&) = delete;

  bool connected() const { return connected_; }
  // Writes until done or refused; false when the server stopped taking bytes.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // `count` bytes of body in pieces of 1 MiB, as chunks when asked.
  void writeBody(std::size_t count, bool chunked) {
    const std::string piece(1 << 20, 'x');
    for (std::size_t sent = 0; sent < count; sent += piece.size()) {
      const std::string_view part(piece.data(), std::min(piece.size(), count - sent));
      if (chunked && !write(fmt::format("{:x}\r\n", part.size()))) return;
      if (!write(part) || (chunked && !write("\r\n"))) return;
    }
    if (chunked) write("0\r\n\r\n");
  }
  // The status of the answer, its header kept; 0 when none came.
  int status() {
    std::string got;
    char buffer[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    head_ = got.substr(0, got.find("\r\n\r\n") + 2);
    return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
  }
  const std::string& head() const { return head_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string head_;
};

class SkyfoldUnderHostileCallers : public SkyfoldWorld {
 protected:
  // A cfdriver command acting in skyfold: its exit status and what it printed.
  std::pair<int, std::string> Cfdriver(std::vector<std::string> args) {
    args.insert(args.begin(), ZX_CFDRIVER_BIN);
    ChildOptions options{{"ZX_CFAPI_DRIVER=" + driverSocket}};
    options.mergeStderr = true;
    auto child = ChildProcess::Start(args, options);
    if (!child) return {-1, child.error().message()};
    std::string out;
    while (auto line = (*child)->NextLine(120s)) out += *line + "\n";
    return {(*child)->Wait(), out};
  }
  // skyfold serving the demo user, its cloud-files driver on the test's socket, with these files
  // on the server before it starts.
  std::uint16_t ServingSkyfold(const std::map<std::string, std::string>& serverFiles = {}) {
    StartDaemon();
    EXPECT_TRUE(DaemonServes(kDemoUser));
    for (const auto& [name, content] : serverFiles) ServerFile(kDemoUser, name, content);
    return StartProvider();
  }
  // skyfold (again) on a port it picks, once it listens and the user's handlers run; 0 on failure.
  std::uint16_t StartProvider() {
    StartSkyfold({}, {"SKYFOLD_PORT=0", "ZX_CFAPI_DRIVER=" + driverSocket});
    if (!skyfold) return 0;
    const std::string kListening = "listening on 127.0.0.1:";
    auto line = skyfold->WaitForLine(kListening, 90s);
    if (!line) {
      ADD_FAILURE() << "skyfold did not listen: " << line.error().message();
      return 0;
    }
    if (!UserRuns(kDemoUser, ++providerStarts)) {
      ADD_FAILURE() << "the user's handlers did not start";
      return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(line->substr(line->find(kListening) + kListening.size())));
  }
  // The process may hold this many descriptors from now on, so that floods reach its bounds
  // within seconds.
  static void LimitDescriptors(pid_t pid, rlim_t count) {
    const rlimit limit{count, count};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  }
  static std::uint64_t ResidentMB(pid_t pid, const std::string& field = "VmRSS") {
    return zx::testing::ProcStatus(pid, field) / 1024;
  }

  std::string driverSocket = dir / "cfdriver.sock";
  std::size_t providerStarts = 0;
};

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 4099);
  return s;
}

// A fetch is for bytes of the file: one outside it is refused at once with the cloud-files
// failure, and the provider goes on filling the file for a reader.
TEST_F(SkyfoldUnderHostileCallers, AFetchOutsideTheFileIsRefusedAndTheProviderServesOn) {
  const std::string content = patterned(5 * 1024 * 1024 + 123);
  const std::uint16_t port = ServingSkyfold({{"big.bin", content}});
  ASSERT_NE(port, 0);
  ASSERT_TRUE(PlaceholderIn(kDemoUser, "big.bin"));
  const std::string path = SyncRoot(kDemoUser) + "\\big.bin";

  const std::pair<std::string, std::string> ranges[] = {
      {"0", "4611686018427387904"},     // 2^62 bytes
      {"0", "1099511627776"},           // 1 TiB
      {"0", "5242999"},                 // one byte past the end
      {"9223372036854771712", "4096"},  // an offset that the length carries past 2^63
      {"0", "-4096"},
      {"-4096", "8192"},
  };
  for (const auto& [offset, length] : ranges) {
    auto [status, out] = Cfdriver({"fetch", path, offset, length});
    EXPECT_EQ(status, 1) << offset << " " << length << ": " << out;
    // ERROR_CLOUD_FILE_UNSUCCESSFUL, what Windows makes of STATUS_CLOUD_FILE_UNSUCCESSFUL.
    EXPECT_NE(out.find("0x80070185"), std::string::npos) << offset << " " << length << ": " << out;
  }
  ASSERT_TRUE(zx::testing::ProcessRunning(skyfold->pid()));
  auto [status, out] = Cfdriver({"fetch", path, "0", std::to_string(content.size())});
  EXPECT_EQ(status, 0) << out;
  auto local = platform::fs::ReadFile(path);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(*local == content);
  EXPECT_TRUE(Pings(port));
}

// Nothing the two programs hold outlives an exec: a program either starts gets none of their
// files, stores, sockets or listeners.
TEST_F(SkyfoldUnderHostileCallers, EveryDescriptorOfTheDaemonAndTheProviderClosesOnExec) {
  const std::uint16_t port = ServingSkyfold({{"read.txt", "read me"}});
  ASSERT_NE(port, 0);
  ASSERT_TRUE(PlaceholderIn(kDemoUser, "read.txt"));
  auto [status, out] = Cfdriver({"read", SyncRoot(kDemoUser) + "\\read.txt"});
  EXPECT_EQ(status, 0) << out;
  // A caller held open while the descriptors are read.
  RawCaller caller(port);
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(Pings(port));
  for (const pid_t pid : {skyfold->pid(), daemon.process->pid()}) {
    const auto held = zx::testing::HeldDescriptors(pid);
    EXPECT_GT(held.size(), 3u);
    for (const auto& d : held) {
      if (d.fd <= 2) continue;
      EXPECT_TRUE(d.closeOnExec) << "pid " << pid << " fd " << d.fd << " " << d.target;
    }
  }
}

// Bodies far beyond a form, from the provider's own callers and from a foreign web page, and
// more connections than it serves, all at once: each is refused before its body is read, and
// what the provider holds stays small.
TEST_F(SkyfoldUnderHostileCallers, LargeAndForeignBodiesAndIdleFloodsLeaveTheProviderSmallAndServing) {
  const std::uint16_t port = ServingSkyfold();
  ASSERT_NE(port, 0);
  const pid_t pid = skyfold->pid();
  // Connections get half of them: the flood below goes beyond that, and the connections being
  // refused still leave descriptors for the provider's own files.
  LimitDescriptors(pid, 512);
  const auto before = ResidentMB(pid);
  constexpr std::size_t kBody = 60 * 1024 * 1024;
  struct Sent {
    std::string head;
    bool chunked;
  };
  // Each kind a number of times at once: the provider's own callers, and a foreign web page.
  struct Kind {
    int times;
    std::string line, headers;
    bool chunked;
  };
  const Kind kinds[] = {
      {16, "PUT /placeholder/info", "Content-Type: application/x-www-form-urlencoded\r\n", false},
      {16, "PUT /placeholder/info", "Content-Type: application/x-www-form-urlencoded\r\n", true},
      {8, "POST /placeholder/dehydrate", "Origin: https://evil.test\r\nContent-Type: text/plain\r\n", false},
      {8, "PUT /placeholder/dehydrate", "Origin: https://evil.test\r\nContent-Type: text/plain\r\n", true},
  };
  std::vector<Sent> requests;
  for (const auto& k : kinds) {
    const std::string length = k.chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", kBody);
    for (int i = 0; i < k.times; ++i)
      requests.push_back({fmt::format("{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}{}\r\n", k.line, port, k.headers, length),
                          k.chunked});
  }
  std::vector<int> statuses(requests.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    callers.emplace_back([&, i] {
      RawCaller c(port);
      if (!c.connected() || !c.write(requests[i].head)) return;
      c.writeBody(kBody, requests[i].chunked);
      statuses[i] = c.status();
    });
  }
  // More idle connections than the descriptor limit leaves for connections.
  std::vector<std::unique_ptr<RawCaller>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawCaller>(port));
  std::uint64_t peak = 0;
  std::atomic<bool> sending{true};
  std::thread watch([&] {
    while (sending) {
      peak = std::max(peak, ResidentMB(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& t : callers) t.join();
  sending = false;
  watch.join();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // 413 for a body beyond a form, 403 for a foreign page, 405 for a method the route lacks;
    // a connection beyond the bound is refused 503 or never read.
    EXPECT_TRUE(statuses[i] == 413 || statuses[i] == 403 || statuses[i] == 405 || statuses[i] == 503)
        << i << ": " << statuses[i];
  }
  const auto hwm = ResidentMB(pid, "VmHWM");
  if (kResidentMemoryIsTheProgramsOwn) {
    EXPECT_LT(hwm, 300u) << "resident before " << before << " MB, peak seen " << peak << " MB";
  }
  std::printf("provider resident: before %llu MB, peak seen %llu MB, VmHWM %llu MB\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak),
              static_cast<unsigned long long>(hwm));
  // The idle ones are let go after the header time-out, and the provider answers again.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return Pings(port); }, 30s));
  EXPECT_TRUE(zx::testing::ProcessRunning(pid));
  idle.clear();
}

// A provider killed while a burst of new files reaches the daemon: once it runs again, every file
// is a placeholder created on the server and in sync, whether the daemon finished its create
// while the provider was gone or not, and an edit of one is uploaded.
TEST_F(SkyfoldUnderHostileCallers, AProviderKilledDuringABurstOfNewFilesBringsEveryOneInSyncAfterItsRestart) {
  ASSERT_NE(ServingSkyfold(), 0);
  constexpr int kFiles = 300;
  auto pathOf = [&](int i) { return fmt::format("{}\\new-{}.txt", SyncRoot(kDemoUser), i); };
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(platform::fs::WriteFile(pathOf(i), fmt::format("content {}", i)));
  // Killed once the daemon has taken some of the files and before it has all of them.
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        auto jobs = drivehttp::GetAllActiveFileJobs(Context(), daemonAddress, kDemoUser, drivehttp::CallHTTPEndByte);
        return jobs && !jobs->UploadJobs.empty();
      },
      60s));
  skyfold->Kill();
  // The daemon finishes what it took meanwhile; nobody hears of it.
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        auto jobs = drivehttp::GetAllActiveFileJobs(Context(), daemonAddress, kDemoUser, drivehttp::CallHTTPEndByte);
        return jobs && jobs->UploadJobs.empty();
      },
      120s));

  ASSERT_NE(StartProvider(), 0);
  std::vector<int> behind;
  const bool allInSync = zx::testing::WaitFor(
      [&] {
        behind.clear();
        for (int i = 0; i < kFiles; ++i) {
          auto info = placeholder::StateAndInfoFromPath(pathOf(i));
          if (!info || !info->IsPlaceholder || !info->IsPlaceholderInSync ||
              info->EntryInfo.Info.HasBeenCreatedOnServer != "1")
            behind.push_back(i);
        }
        // 300 placeholders read: not at every millisecond.
        if (!behind.empty()) std::this_thread::sleep_for(200ms);
        return behind.empty();
      },
      180s);
  EXPECT_TRUE(allInSync) << behind.size() << " files not in sync, the first new-" << (behind.empty() ? -1 : behind[0]);

  // Whatever the kill left behind, a later edit is uploaded.
  const int edited = behind.empty() ? 7 : behind[0];
  auto before = placeholder::EntryInfoFromPath(pathOf(edited));
  ASSERT_TRUE(before) << before.error().message();
  const std::string edit = "edited after the restart, longer than before";
  ASSERT_TRUE(platform::fs::WriteFile(pathOf(edited), edit));
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] {
        auto onServer = drivehttp::GetFileInfoFromDrive(Context(), before->Info.CollUUID, before->Info.EntryUUID,
                                                        daemonAddress, kDemoUser);
        if (onServer && onServer->Size == edit.size()) return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      120s))
      << "new-" << edited << " was not uploaded";
}

// "GET /ping" on a connection of its own: how long the answer took, or none.
std::optional<std::chrono::milliseconds> timedPing(std::uint16_t port) {
  const auto start = Clock::now();
  RawCaller c(port);
  if (!c.connected() || !c.write(fmt::format("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port)) ||
      c.status() != 200)
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The requests the daemon runs at once.
constexpr std::size_t kDaemonHandlerThreads = 16;

// More slow requests than the daemon's handler threads and their queue hold: each is answered or
// at once shed with 503 and "Retry-After", "/ping" answers within a second throughout, a request
// whose caller left while it waited is never run, and the memory comes back once the load ends.
TEST_F(SkyfoldUnderHostileCallers, SlowRequestsAreAnsweredOrShedWhilePingAnswersAndMemoryComesBack) {
  StartDaemon();
  ASSERT_TRUE(DaemonServes(kDemoUser));
  const pid_t pid = daemon.process->pid();
  LimitDescriptors(pid, 1024);
  const std::string list = fmt::format("PUT /collection/list?uid={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n",
                                       kDemoUser, daemon.port);
  // Collections enough for each list to hold megabytes while it is built, as a user's many do.
  for (int i = 0; i < 150; ++i) {
    RawCaller c(daemon.port);
    ASSERT_TRUE(c.connected() &&
                c.write(fmt::format("PUT /collection/create?uid={}&name=c{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                    "Content-Length: 0\r\n\r\n",
                                    kDemoUser, i, daemon.port)));
    ASSERT_EQ(c.status(), 200) << c.head();
  }
  // The user's sync engine runs: the route answers for the user.
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        RawCaller c(daemon.port);
        return c.connected() && c.write(list) && c.status() == 200;
      },
      60s));
  const auto startMB = ResidentMB(pid);
  auto& cs = server->Server();
  // Every "/collection/list" asks the server for the user's permissions, now slowly.
  cs.Delay(::collection::PERMISSIONS, 3s);
  const std::size_t ranBefore = cs.Received(::collection::PERMISSIONS);

  std::mutex mu;
  std::vector<std::chrono::milliseconds> pings;  // guarded by mu
  std::size_t unanswered = 0;                    // guarded by mu
  std::uint64_t peakMB = 0, peakThreads = 0;
  std::vector<std::string> heads(300);
  std::vector<int> statuses(heads.size());
  {
    std::jthread pinger([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto took = timedPing(daemon.port);
        peakMB = std::max(peakMB, ResidentMB(pid));
        peakThreads = std::max(peakThreads, zx::testing::ProcStatus(pid, "Threads"));
        std::lock_guard lock(mu);
        if (took) pings.push_back(*took);
        else ++unanswered;
      }
    });
    std::vector<std::jthread> callers;
    auto call = [&](std::size_t i) {
      callers.emplace_back([&, i] {
        RawCaller c(daemon.port);
        if (c.connected() && c.write(list)) statuses[i] = c.status();
        heads[i] = c.head();
      });
    };
    for (std::size_t i = 0; i < 40; ++i) call(i);
    // Every handler thread busy: callers that leave now would wait, and must never run.
    const bool busy = zx::testing::WaitFor(
        [&] { return cs.Received(::collection::PERMISSIONS) >= ranBefore + kDaemonHandlerThreads; }, 60s);
    EXPECT_TRUE(busy) << cs.Received(::collection::PERMISSIONS) - ranBefore << " lists reached the server";
    for (int i = 0; busy && i < 30; ++i) {
      RawCaller leaver(daemon.port);
      EXPECT_TRUE(leaver.connected() && leaver.write(list));
    }
    for (std::size_t i = 40; i < heads.size(); ++i) call(i);
  }
  std::size_t ok = 0, shed = 0;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    // A 503 of the daemon's own (a user's services restarting) carries no "Retry-After".
    if (statuses[i] == 200) ++ok;
    if (statuses[i] == 503 && heads[i].find("Retry-After: 1\r\n") != std::string::npos) ++shed;
    EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 503) << i << ": " << heads[i];
  }
  EXPECT_GE(ok, kDaemonHandlerThreads);
  EXPECT_GT(shed, 0u);
  // What ran is what was answered 200 (give or take the daemon's own few calls).
  EXPECT_LE(cs.Received(::collection::PERMISSIONS) - ranBefore, ok + 3);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(unanswered, 0u);
    ASSERT_FALSE(pings.empty());
    EXPECT_LT(*std::max_element(pings.begin(), pings.end()), 1000ms);
  }
  auto after = timedPing(daemon.port);
  ASSERT_TRUE(after);
  EXPECT_LT(*after, 1000ms);
  EXPECT_LT(peakThreads, 250u);
  if (kResidentMemoryIsTheProgramsOwn) {
    EXPECT_LT(peakMB, 300u);
    EXPECT_TRUE(zx::testing::WaitFor([&] { return ResidentMB(pid) <= startMB + 50; }, 30s))
        << "resident at start " << startMB << " MB, now " << ResidentMB(pid) << " MB";
  }
  std::printf("daemon: %zu answered, %zu shed; resident at start %llu MB, peak %llu MB, after %llu MB; "
              "peak threads %llu; slowest ping %lld ms\n",
              ok, shed, static_cast<unsigned long long>(startMB), static_cast<unsigned long long>(peakMB),
              static_cast<unsigned long long>(ResidentMB(pid)), static_cast<unsigned long long>(peakThreads),
              static_cast<long long>(std::max_element(pings.begin(), pings.end())->count()));
}

}  // namespace skyfold_hostile_callers_test
}  // namespace zx::skyfold
