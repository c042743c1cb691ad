// navwatch run as a program, as a person at a console and the provider use it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>


#include "common/child_process.hpp"
#include "common/hex.hpp"
#include "common/test_command_line.hpp"
#include "common/test_env.hpp"
#include "common/test_wait.hpp"
#include "platform/fs/fs.hpp"
#include "navwatch/src/websocket/test_client.hpp"
#include "platform/fs/testing.hpp"

namespace zx {
namespace {

using namespace std::chrono_literals;

class Navwatch : public ::testing::Test {
 protected:
  // The test's own environment names none of the settings: each run gives its own.
  testing::ScopedEnv local_{"LOCALAPPDATA", nullptr}, mode_{"MODE", nullptr}, port_{"NAVWATCH_PORT", nullptr},
      filter_{"NAVWATCH_LOG", nullptr}, colour_{"NO_COLOR", "1"};
  platform::fs::testing::TempFolder tmp_;

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("ZX_DESKTOP_FILE=" + tmp_.path() + "/desktop.json");
    more.push_back("LOCALAPPDATA=" + tmp_.path() + "/Local");
    return more;
  }
  std::string log_path() const { return tmp_.path() + "/Local/Zembrix/drive/logs/navwatch.log"; }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, std::vector<std::string> environment,
                                      bool merge = true) {
    args.insert(args.begin(), ZX_NAVWATCH_BIN);
    ChildOptions options;
    options.env = std::move(environment);
    options.mergeStderr = merge;
    auto child = ChildProcess::Start(std::move(args), options);
    EXPECT_TRUE(child.has_value()) << child.error().message();
    return child ? std::move(*child) : nullptr;
  }

  // Every line of a run that ends by itself, and its status.
  std::pair<std::vector<std::string>, int> run(std::vector<std::string> args, std::vector<std::string> environment) {
    auto child = start(std::move(args), std::move(environment));
    std::vector<std::string> lines;
    while (auto line = child->NextLine(20s)) lines.push_back(*line);
    return {lines, child->Wait()};
  }

  void desktop(std::vector<std::string> args) {
    args.insert(args.begin(), ZX_DESKTOP_DRIVER_BIN);
    ChildOptions options;
    options.env = env();
    options.mergeStderr = true;
    auto child = ChildProcess::Start(std::move(args), options);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ((*child)->Wait(), 0);
  }

  std::unique_ptr<ChildProcess> dump(const std::string& url, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {ZX_WS_DUMP_BIN, url};
    args.insert(args.end(), more.begin(), more.end());
    ChildOptions options;
    options.mergeStderr = true;
    auto child = ChildProcess::Start(std::move(args), options);
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : nullptr;
  }

  std::vector<nlohmann::ordered_json> log_records() const {
    std::vector<nlohmann::ordered_json> out;
    auto text = platform::fs::ReadFile(log_path());
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      auto end = text->find('\n', start);
      if (end == std::string::npos) break;
      out.push_back(nlohmann::ordered_json::parse(text->substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
};

TEST_F(Navwatch, SettingsAndArgumentsAreCheckedBeforeAnythingStarts) {
  auto [usage, usage_status] = run({"--bogus", "-h"}, env());
  EXPECT_EQ(usage_status, 0);
  ASSERT_EQ(usage.size(), 11u);
  EXPECT_EQ(usage[0], "Usage: navwatch [--stdout]");
  EXPECT_EQ(usage[1], "");
  EXPECT_EQ(usage[10], "            By default, output goes to the log file only.");
  EXPECT_FALSE(platform::fs::Stat(tmp_.path() + "/Local").has_value()) << "help made the log folder";

  // Each failure: status 1 and its lines on standard error (the first names the cause; a cause
  // from the system stands under "Caused by:"), nothing on standard output; the version on
  // standard output.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> lines;  // the first lines of standard error
  } cases[] = {
      {{"--version"}, env(), 0, {}},
      {{"--STDOUT"}, env(), 1, {"Error: unknown argument: --STDOUT"}},
      {{}, env({"MODE=Prod"}), 1, {"Error: invalid MODE value 'Prod'; expected one of: prod, staging, dev"}},
      {{},
       env({"NAVWATCH_PORT=8o80"}),
       1,
       {"Error: invalid NAVWATCH_PORT value '8o80'; expected an integer port between 0 and 65535"}},
      {{"--stdout"},
       {"ZX_DESKTOP_FILE=" + tmp_.path() + "/desktop.json"},
       1,
       {"Error: LocalAppData environment variable is not defined", "", "Caused by:",
        "    environment variable not found"}},
      {{},
       {"ZX_DESKTOP_FILE=" + tmp_.path() + "/desktop.json", "LOCALAPPDATA=/proc/forbidden"},
       1,
       {"Error: failed to create logs directory", "", "Caused by:"}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), ZX_NAVWATCH_BIN);
    ChildOptions options;
    options.env = c.env;
    const auto ran = testing::RunCommand(std::move(args), std::move(options));
    if (c.status == 0) {
      testing::ExpectCommandOutcome({c.args, 0, "navwatch 2.2.0\ncommit: "}, ran);
      continue;
    }
    testing::ExpectCommandOutcome({c.args, c.status, c.lines[0], true}, ran);
    auto lines = testing::LinesOf(ran.err);
    if (c.lines.back() == "Caused by:") lines.resize(std::min(lines.size(), c.lines.size()));
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(Navwatch, BroadcastsEachNavigationToEveryClientAndStopsOnCtrlC) {
  auto nav = start({"--stdout"}, env({"NAVWATCH_PORT=0"}), false);
  ASSERT_TRUE(nav);
  auto ready = nav->WaitForLine("READY_WS_URL:", 20s);
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(ready->starts_with("READY_WS_URL:ws://127.0.0.1:")) << *ready;
  const std::string url = ready->substr(std::string("READY_WS_URL:").size());
  ASSERT_NE(url, "ws://127.0.0.1:0");
  auto started = nav->NextLine(10s);  // the started record's mirror line comes after it
  ASSERT_TRUE(started.has_value());
  EXPECT_NE(started->find("WebSocket subscription server started (localhost-only) mode=prod address=" +
                          url.substr(5) + " url=" + url + " event=explorer_navigation"),
            std::string::npos)
      << *started;

  auto first = dump(url + "/");
  ASSERT_TRUE(first->WaitForLine("connected", 10s));
  auto second = dump(url + "/anything?x=1");
  ASSERT_TRUE(second->WaitForLine("connected", 10s));
  ASSERT_TRUE(nav->WaitForLine("WebSocket client connected", 10s));
  ASSERT_TRUE(nav->WaitForLine("WebSocket client connected", 10s));

  desktop({"open", "--hwnd", "4242", "--url", "file:///C:/Users/Ann/My%20Files"});
  ASSERT_TRUE(nav->WaitForLine("NAV:C:\\Users\\Ann\\My Files", 10s));
  const std::string path = "C:\\Users\\Ann\\My Files";
  ASSERT_EQ(path.size(), 21u);
  const std::string message = "binary 0a15" + hex::encode(path);
  for (auto* client : {first.get(), second.get()}) {
    auto got = client->NextLine(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, message);
  }

  auto page = dump(url + "/", {"--origin", "https://example.com"});
  auto refused = page->NextLine(10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("403"), std::string::npos) << *refused;
  EXPECT_EQ(page->Wait(), 1);

  // A second instance on the same port starts its watcher, logs, and fails at the bind.
  const std::string address = url.substr(5);
  auto [twice, twice_status] = run({}, env({"NAVWATCH_PORT=" + address.substr(address.rfind(':') + 1)}));
  EXPECT_EQ(twice_status, 1);
  ASSERT_GE(twice.size(), 4u);
  EXPECT_EQ(twice[0], "Error: failed to bind websocket server on " + address);
  EXPECT_EQ(twice[2], "Caused by:");
  std::size_t initialized = 0;
  for (const auto& r : log_records()) initialized += r["fields"]["message"] == "Logging initialized";
  EXPECT_EQ(initialized, 2u);

  nav->Interrupt();
  EXPECT_EQ(nav->Wait(), 0);
  auto records = log_records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2]["fields"]["message"], "Received shutdown signal");
  EXPECT_EQ(records.back()["fields"]["message"], "Shutdown complete");
  for (const auto& r : records) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    ASSERT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"})) << r.dump();
    EXPECT_EQ(r["fields"].begin().key(), "message");
  }
  for (auto* client : {first.get(), second.get()}) {
    auto closed = client->NextLine(10s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(closed->starts_with("closed: ")) << *closed;
    EXPECT_EQ(closed->find("websocket: close"), std::string::npos) << "a Close frame was sent: " << *closed;
  }
}

// Collects a running program's lines on a thread of its own, so that its output never backs up.
class LineCollector {
 public:
  explicit LineCollector(ChildProcess& child)
      : child_(child), thread_([this, &child] {
          while (auto line = child.NextLine(120s)) {
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(*line));
          }
        }) {}
  // Ends the program (when a failed test left it running) so that its output ends.
  ~LineCollector() {
    child_.Kill();
    thread_.join();
  }
  bool wait_for(std::string_view prefix, std::chrono::milliseconds limit = 30s) {
    return zx::testing::WaitFor([&] { return count(prefix) > 0; }, limit);
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::optional<std::string> first(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return l;
    return std::nullopt;
  }

 private:
  ChildProcess& child_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST_F(Navwatch, AClientThatReadsNothingThroughThreeHundredNavigationsIsWarnedOnce) {
  auto nav = start({"--stdout"}, env({"NAVWATCH_PORT=0"}), false);
  auto ready = nav->WaitForLine("READY_WS_URL:", 20s);
  ASSERT_TRUE(ready.has_value());
  const auto port = static_cast<std::uint16_t>(std::stoi(ready->substr(ready->rfind(':') + 1)));
  LineCollector out(*nav);
  navwatch::websocket::testing::SmallWindowClient silent(port);
  ASSERT_TRUE(silent.upgraded());
  ASSERT_TRUE(zx::testing::WaitFor([&] { return out.first("WebSocket client connected").has_value(); }));
  // Folder names about as long as a command line lets desktop_driver take them: the client's
  // socket is full after a few, and its task waits in its send while the channel moves on.
  const std::string name(100000, 'n');
  desktop({"open", "--hwnd", "77", "--url", "file:///C:/" + name + "/start"});
  ASSERT_TRUE(out.wait_for("NAV:C:\\" + name + "\\start"));
  // One navigation at a time, as a person makes them: each is emitted before the next.
  const std::size_t navigations = 300;
  for (std::size_t i = 0; i < navigations; ++i) {
    desktop({"navigate", "--hwnd", "77", "--url", fmt::format("file:///C:/{}/{:03}", name, i)});
    ASSERT_TRUE(zx::testing::WaitFor([&] { return out.count("NAV:") == i + 2; })) << i;
  }
  const std::string last = fmt::format("C:\\{}\\{:03}", name, navigations - 1);
  const std::size_t emitted = navigations + 1;  // with the window's first folder

  // Now it reads: what was sent before it fell behind, then the oldest still kept, up to the last.
  std::size_t received = 0;
  while (true) {
    auto m = silent.next();
    ASSERT_TRUE(m.has_value()) << "after " << received;
    ++received;
    if (m->ends_with(last)) break;
  }
  ASSERT_TRUE(zx::testing::WaitFor([&] { return out.first("Client lagged behind event stream").has_value(); }));
  const std::string lagged = *out.first("Client lagged behind event stream");
  const auto at = lagged.find(" skipped=");
  ASSERT_NE(at, std::string::npos) << lagged;
  const std::size_t skipped = std::stoul(lagged.substr(at + 9));
  EXPECT_EQ(received + skipped, emitted) << lagged;

  silent.close();
  nav->Interrupt();
  EXPECT_EQ(nav->Wait(), 0);
  std::size_t warnings = 0;
  for (const auto& r : log_records()) warnings += r["fields"]["message"] == "Client lagged behind event stream";
  EXPECT_EQ(warnings, 1u);
}

std::size_t entries(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// A loopback connection that waits at most five seconds for each answer, so that a listener that
// stopped answering fails the test instead of holding it.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  enum class Answer { served, refused, none };
  // Served: answered 101. Refused: answered otherwise, or closed. None: no answer in time.
  Answer upgrade(std::uint16_t port) {
    const std::string request = fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        port);
    if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return Answer::refused;
    std::string got;
    char chunk[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Answer::none;
      if (n <= 0) return Answer::refused;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got.starts_with("HTTP/1.1 101") ? Answer::served : Answer::refused;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(Navwatch, AFloodOfLocalConnectionsUnderALowDescriptorLimitIsRefusedAndTheListenerServesOn) {
  auto nav = start({"--stdout"}, env({"NAVWATCH_PORT=0"}), false);
  auto ready = nav->WaitForLine("READY_WS_URL:", 20s);
  ASSERT_TRUE(ready.has_value());
  const std::string url = ready->substr(std::string("READY_WS_URL:").size());
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  LineCollector out(*nav);
  const std::string proc = fmt::format("/proc/{}/", nav->pid());
  // Far fewer descriptors than the flood's connections; a thread or descriptor set per client
  // used to run out of them within some thirty clients.
  rlimit low{128, 128};
  ASSERT_EQ(::prlimit(nav->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  ASSERT_EQ(Peer(port).upgrade(port), Peer::Answer::served) << "one served as ever";
  const std::size_t threads = entries(proc + "task");

  std::vector<std::unique_ptr<Peer>> flood;
  std::size_t served = 0;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<Peer>(port));
    const auto answer = flood.back()->upgrade(port);
    ASSERT_NE(answer, Peer::Answer::none) << "the listener stopped answering after " << i << " clients";
    served += answer == Peer::Answer::served ? 1 : 0;
  }
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<Peer>(port));  // and say nothing
  EXPECT_GT(served, 0u);
  EXPECT_LT(served, 200u) << "beyond its bound a client is refused";
  // No thread a client; the listener may start a helper of its own meanwhile.
  EXPECT_LT(entries(proc + "task"), threads + 10);
  EXPECT_LT(entries(proc + "fd"), 128u);

  flood.clear();
  ASSERT_TRUE(zx::testing::WaitFor([&] { return entries(proc + "fd") < 40; }, 30s)) << entries(proc + "fd");
  auto client = dump(url + "/");
  ASSERT_TRUE(client->WaitForLine("connected", 10s));
  desktop({"open", "--hwnd", "4343", "--url", "file:///C:/After"});
  auto got = client->NextLine(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "binary 0a08" + hex::encode("C:\\After"));
  nav->Interrupt();
  EXPECT_EQ(nav->Wait(), 0);
}

}  // namespace
}  // namespace zx
