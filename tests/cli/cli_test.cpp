// The drive client's command line as a program: Zembrix_Client runs as a child process beside
// the crypto-service and collection-server stand-ins, which run in this process on free ports.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/net/test_conn.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "standins/collection_server/key_directory.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/stand_in.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::cli_test {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

std::uint16_t portOf(const std::string& line) {
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

// A file that cannot be opened reads as an empty string, so a caller can poll for a log that the
// daemon has not created yet.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The two stand-ins with two users, and a home for each run of the program.
struct World {
  testing::TestDir dir{"e2e-cli"};
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  std::unique_ptr<collserver::StandIn> server;
  // Numbers the home folders, so that two homes of one World do not share files.
  int homes = 0;

  World() {
    auto world = cryptoservice::MakeWorld({"demo@zembrix.test", "second@zembrix.test"});
    EXPECT_TRUE(world && cryptoservice::SaveWorld(*world, dir / "world.json"));
    crypto = std::make_unique<cryptoservice::CryptoService>(*world);
    EXPECT_TRUE(crypto->Start());
    auto keys = collserver::KeyDirectory::FromWorldFile(dir / "world.json");
    EXPECT_TRUE(keys);
    auto started = collserver::StandIn::Start(std::make_shared<collserver::KeyDirectory>(std::move(*keys)));
    EXPECT_TRUE(started) << started.error().message();
    server = std::move(*started);
    // The copy goes into the folder that run() hands to each child through its options, beside the
    // world file.
    fs::copy_file(ZX_MODULE_CONFIG, dir / "module_config.yaml");
  }

  // Folders of one daemon: root, data and logs.
  std::string home() {
    // The counter is raised after use: the first call gives home0, the next home1.
    std::string h = dir / ("home" + std::to_string(homes++));
    for (auto sub : {"/root", "/data", "/logs"}) fs::create_directories(h + sub);
    return h;
  }
  // The persistent flags that point a command at the stand-ins, in mode dev.
  std::vector<std::string> flags(const std::string& home, const std::string& port = "0") const {
    // The value of --logdir has to stay the last element, because a test below swaps the log
    // folder by writing to back(). Port "0" lets the system pick a free port, which daemon() then
    // reads from the program's own output.
    return {"--mode",      "dev",
            "--port",      port,
            "--server",    fmt::format("http://127.0.0.1:{}", server->Backend().Port()),
            "--wsaddress", fmt::format("ws://127.0.0.1:{}", server->Server().Port()),
            "--dir",       home + "/root",
            "--datadir",   home + "/data",
            "--logdir",    home + "/logs"};
  }
  // Callers pass the arguments alone; the program's path is put in front of them here. A failed
  // start is recorded as a test failure and gives a null pointer.
  std::unique_ptr<ChildProcess> run(std::vector<std::string> args) const {
    args.insert(args.begin(), ZX_DRIVE_CLIENT_BIN);
    ChildOptions options{{"CRYPTO_DAEMON_ADDRESS=" + crypto->base_url(),
                          "ZX_CRASH_REPORT_ENDPOINT=" + (dir / "crash_reports.json")},
                         dir.path(), true};
    auto p = ChildProcess::Start(std::move(args), options);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  // Starts the daemon with these arguments and waits until it serves.
  std::pair<std::unique_ptr<ChildProcess>, std::uint16_t> daemon(std::vector<std::string> args) const {
    // The port comes from the line that the program prints once it listens, so a request sent
    // after this returns finds it open. If the line does not come within 30 seconds the port is 0,
    // which is why the tests assert on it before they connect.
    auto p = run(std::move(args));
    auto line = p->WaitForLine("listening on 127.0.0.1:", 30s);
    EXPECT_TRUE(line) << line.error().message();
    return {std::move(p), line ? portOf(*line) : std::uint16_t{0}};
  }
};

// The left list is taken by value and returned, so a caller's named list stays as it was. Both
// operands are standard vectors, for which argument-dependent lookup searches std, so the operator
// must be visible from the tests' own namespace.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The daemon runs under one home and the command under another, with the port as their one link. A
// dump in the first home therefore shows that the daemon wrote it to its own folder, whatever
// --logdir the command was given.
TEST(CommandLine, WithoutASubcommandItIsTheDaemonAndStacktraceAsksItForADump) {
  World w;
  const auto home = w.home();
  auto [daemon, port] = w.daemon(w.flags(home));
  ASSERT_NE(port, 0);
  EXPECT_EQ(net::testing::Conn(port).send(http::verb::get, "/ping").body(), "pong");
  // Polled rather than read once, since the port may be open before this text has reached the log
  // file.
  EXPECT_TRUE(testing::WaitFor([&] { return readFile(home + "/logs/filesync_dev.json").find("[CONFIG]") != std::string::npos; }));

  // Another log folder on the command line: the dump still goes to the daemon's own.
  const auto other = w.home();
  auto st = w.run(std::vector<std::string>{"stacktrace"} + w.flags(other, std::to_string(port)));
  EXPECT_EQ(st->Wait(), 0);
  std::vector<fs::path> dumps;
  // The folder also holds the daemon's log, so dumps are picked by their prefix. One request must
  // leave exactly one.
  for (const auto& e : fs::directory_iterator(home + "/logs"))
    if (e.path().filename().string().starts_with("filesync_stacktrace_")) dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  struct stat info{};
  ASSERT_EQ(::stat(dumps[0].c_str(), &info), 0);
  // The mask drops the file type bits of st_mode. What is left, 0600, lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(readFile(dumps[0]).find("thread "), std::string::npos);

  // The same command line is run again with the daemon gone: what ended with 0 must now end with
  // 1.
  daemon->Kill();
  auto none = w.run(std::vector<std::string>{"stacktrace"} + w.flags(other, std::to_string(port)));
  EXPECT_EQ(none->Wait(), 1);
}

// Each case runs twice, once bare and once with "daemon" in front, because both spellings start
// the daemon and must refuse the same values with the same text and status 1.
TEST(CommandLine, WhatItRefusesEndsWithItsTextAndStatus) {
  World w;
  const auto home = w.home();
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  auto withLogdir = [&](std::string logdir) {
    auto f = w.flags(home);
    // back() is the value of --logdir, the last element that flags() returns.
    f.back() = std::move(logdir);
    return f;
  };
  // 0 and 11 are the nearest values outside the accepted range of 1 to 10, one on each side.
  const std::vector<Case> cases = {
      {w.flags(home) + std::vector<std::string>{"--ws-pool-size", "0"}, "ws-pool-size must be between 1 and 10, got 0"},
      {w.flags(home) + std::vector<std::string>{"--ws-pool-size", "11"}, "ws-pool-size must be between 1 and 10, got 11"},
      {withLogdir(""), fmt::format("daemonDir is {0}/root, logDir is , metadaDataDir is {0}/data, none are allowed to be "
                                   "\\\"\\\".",
                                   home)},
  };
  for (const auto& c : cases) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(c.text + (named ? " (daemon)" : ""));
      auto args = c.args;
      if (named) args.insert(args.begin(), "daemon");
      auto p = w.run(args);
      // Waiting for the level and then searching that same line ties the text to the fatal
      // message; the text elsewhere in the output would not count.
      auto line = p->WaitForLine("level=fatal", 30s);
      ASSERT_TRUE(line) << line.error().message();
      EXPECT_NE(line->find(c.text), std::string::npos) << *line;
      EXPECT_EQ(p->Wait(), 1);
    }
  }

  // A line the parser refuses is a usage error.
  auto unknown = w.run({"frobnicate"});
  EXPECT_TRUE(unknown->WaitForLine("frobnicate", 30s));
  EXPECT_EQ(unknown->Wait(), 2);
  auto badFlag = w.run({"version", "--no-such-flag"});
  EXPECT_EQ(badFlag->Wait(), 2);
}

TEST(CommandLine, VersionHelpAndFlagForms) {
  World w;
  // Extra words are ignored; booleans take every form; the user filter is comma-separated and
  // repeatable; persistent flags stand before or after the command.
  auto v = w.run({"--localsync", "version", "more", "words", "--logfetch=false", "--stdout=true", "--onlyUserIDs",
                  "a@x.test,b@x.test", "--onlyUserIDs", "c@x.test"});
  EXPECT_TRUE(v->WaitForLine("commit: ", 30s));
  EXPECT_TRUE(v->WaitForLine("buildTime: ", 30s));
  EXPECT_TRUE(v->WaitForLine("version: 2.2.0", 30s));
  EXPECT_TRUE(v->WaitForLine("compiler: g++ ", 30s));
  EXPECT_EQ(v->Wait(), 0);

  auto help = w.run({"--help"});
  // The command's name and its description must share a line, so the description is looked for in
  // the line that was found.
  auto line = help->WaitForLine("stacktrace", 30s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("Log drive's stacktrace"), std::string::npos);
  EXPECT_EQ(help->Wait(), 0);
}

TEST(CommandLine, AProfiledDaemonEndsOnTheInterruptWithItsProfiles) {
  World w;
  const auto home = w.home();
  const std::string cpu = home + "/cpu.prof";
  const std::string mem = home + "/mem.prof";
  auto [daemon, port] = w.daemon(w.flags(home) + std::vector<std::string>{"--cpuprofile", cpu, "--memprofile", mem});
  ASSERT_NE(port, 0);
  EXPECT_EQ(net::testing::Conn(port).send(http::verb::get, "/ping").body(), "pong");
  // An interrupt lets the program end by itself, so the exit status and the profiles written on
  // the way out can be checked. The Kill used in the first test leaves no room for that.
  daemon->Interrupt();
  EXPECT_TRUE(daemon->WaitForLine("Exit profiling routine", 30s));
  EXPECT_EQ(daemon->Wait(), 0);
  // The files are looked at after Wait, when the process has ended and can write no more.
  // file_size throws if the file is missing, which fails the test as well.
  EXPECT_GT(fs::file_size(cpu), 0u);
  EXPECT_NE(readFile(mem).find("<malloc"), std::string::npos);
}

}  // namespace zx::cli_test
