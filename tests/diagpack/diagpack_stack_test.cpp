// The collector as support runs it on a machine where the drive client and the local crypto
// service run: scripts/stack started with the daemon logging into a user's folder on C:, then
// the collector's program run with administrator rights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/child_process.hpp"
#include "common/test_dir.hpp"
#include "common/test_hooks.hpp"
#include "common/zip/zip_reading.hpp"

namespace zx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zip::testing::Gzipped;

struct Ran {
  int status = -1;
  std::string output;
  std::string errors;
};

Ran runProgram(std::vector<std::string> argv, std::vector<std::string> env) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> errors(std::tmpfile(), &std::fclose);
  if (!errors) return {-1, "", "tmpfile failed"};
  ChildOptions options{std::move(env), ZX_SOURCE_DIR};
  options.stderrFd = ::fileno(errors.get());
  auto p = ChildProcess::Start(std::move(argv), options);
  if (!p) return {-1, "", p.error().message()};
  Ran run;
  for (;;) {
    auto line = (*p)->NextLine(280s);
    if (!line) break;
    run.output += *line + "\n";
  }
  run.status = (*p)->Wait();
  std::rewind(errors.get());
  for (int c; (c = std::fgetc(errors.get())) != EOF;) run.errors += static_cast<char>(c);
  return run;
}

std::string envValue(const std::string& envFile, const std::string& name) {
  std::ifstream in(envFile);
  const std::string prefix = "export " + name + "=";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return {};
}

void put(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

struct Stack {
  testing::TestDir dir{"diagpack-stack"};
  const std::string path = fs::canonical(dir.path()).string();
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("ZX_STACK_BUILD=" ZX_BUILD_DIR);
    return more;
  }
  Ran start(const std::string& logdir) const {
    return runProgram({"/bin/bash", "scripts/stack", "start", path + "/stack"}, env({"ZX_STACK_LOGDIR=" + logdir}));
  }
  void stop() const { runProgram({"/bin/bash", "scripts/stack", "stop", path + "/stack"}, env()); }
  ~Stack() { stop(); }
};

TEST(DiagpackStack, CollectsTheFreshDumpLogsAndAccountsAndCopesWithTheDaemonStopped) {
  ZX_NEEDS_TEST_HOOK("ZX_DIAGPACK_DRIVE_URL, ZX_DIAGPACK_CRYPTO_URL and ZX_DIAGPACK_SERVICES");
  Stack stack;
  const std::string c = stack.path + "/C";
  const fs::path alice = c + "/Users/alice/AppData/Local/Zembrix/drive/logs";
  const fs::path bob = c + "/Users/bob/AppData/Local/Zembrix/drive/logs";
  fs::create_directories(alice);
  const Ran started = stack.start(alice.string());
  ASSERT_EQ(started.status, 0) << started.output << started.errors;
  const std::string envFile = stack.path + "/stack/env";
  std::string crypto = envValue(envFile, "CRYPTO_DAEMON_ADDRESS");
  if (!crypto.starts_with("http")) crypto = "http://" + crypto;
  const std::string drive = "http://127.0.0.1:" + envValue(envFile, "ZX_PORT");

  put(alice / "old.log.1.gz", Gzipped("an old line\n"));
  put(alice / "support.log", "alice's\n");
  put(bob / "support.log", "bob's\n");
  fs::create_symlink("/etc/hostname", bob / "planted.log");

  const std::vector<std::string> machine = {"ZX_VOLUME_C=" + c, "ZX_USER_NAME=alice", "ZX_USER_DOMAIN=HOST",
                                            "ZX_ACCOUNTS=bob", "ZX_DIAGPACK_DRIVE_URL=" + drive,
                                            "ZX_DIAGPACK_CRYPTO_URL=" + crypto, "ZX_SYSTEM_ROOT=" ZX_BUILD_DIR "/windows",
                                            "ZX_DIAGPACK_SERVICES=127.0.0.1:1"};
  auto withAdmin = [&](const char* admin) {
    auto env = machine;
    env.push_back(std::string("ZX_ADMIN=") + admin);
    return env;
  };
  const std::string out = stack.path + "/out";
  const Ran ran = runProgram({ZX_DIAGPACK_BIN, "-o", out}, withAdmin("1"));
  ASSERT_EQ(ran.status, 0) << ran.errors;
  EXPECT_EQ(ran.errors.find("collectDriveStacktrace"), std::string::npos) << ran.errors;
  EXPECT_NE(ran.errors.find("Err zipping file: Error opening regular file: File is not a regular file"),
            std::string::npos)
      << ran.errors;

  auto entries = zip::testing::ReadZip(out + ".zip");
  auto names = zip::testing::Names(entries);
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(names[0], "Zembrix_Support/version.txt");
  EXPECT_EQ(names[1], "Zembrix_Support/debug_log_patterns.txt");
  // The logs section ends before the system section; the network section comes last.
  auto system = std::ranges::find(names, "Zembrix_Support/os/uname.txt");
  ASSERT_GE(system - names.begin(), 4);
  EXPECT_EQ(*(system - 2), "Zembrix_Support/logs/get_crypto_users.txt");
  EXPECT_EQ(*(system - 1), "Zembrix_Support/logs/check_drive_binary.txt");
  EXPECT_EQ(names[names.size() - 2], "Zembrix_Support/net/127.0.0.1.txt");
  EXPECT_EQ(names.back(), "Zembrix_Support/net/routes.txt");
  auto content = [&](const std::string& name) {
    auto it = std::ranges::find_if(entries, [&](const auto& e) { return e.name == name; });
    return it == entries.end() ? std::string("(missing)") : it->content;
  };
  EXPECT_TRUE(std::ranges::any_of(names, [](const std::string& n) {
    return n.starts_with("Zembrix_Support/logs/filesync_stacktrace_") && n.ends_with(".log.txt");
  })) << ::testing::PrintToString(names);
  EXPECT_EQ(content("Zembrix_Support/logs/old.log.1.gz.txt"), "an old line\n");
  EXPECT_EQ(content("Zembrix_Support/logs/support.log.txt"), "alice's\n");
  auto second = std::ranges::find_if(names, [](const std::string& n) { return n.starts_with("Zembrix_Support/logs/support.log_"); });
  ASSERT_NE(second, names.end());
  EXPECT_EQ(second->size(), std::string("Zembrix_Support/logs/support.log_").size() + 9 + 4);
  EXPECT_FALSE(std::ranges::any_of(names, [](const std::string& n) { return n.find("planted") != std::string::npos; }));
  EXPECT_NE(content(names[1]).find("C:\\Users\\bob\\AppData\\Local\\Zembrix\\drive\\logs\\planted.log"),
            std::string::npos);

  const std::string users = content("Zembrix_Support/logs/get_crypto_users.txt");
  for (const std::string id : {"demo@zembrix.test", "second@zembrix.test"}) {
    EXPECT_NE(users.find("user_id: \"" + id + "\"\tluser_info: "), std::string::npos) << users;
  }
  EXPECT_NE(users.find("\tdevice: \"{\\\"device_id\\\":"), std::string::npos) << users;
  EXPECT_EQ(users.find("password"), std::string::npos) << users;

  // The daemon stopped: the rest of the archive all the same.
  stack.stop();
  const Ran stopped = runProgram({ZX_DIAGPACK_BIN, "-o", out + "2"}, withAdmin("1"));
  EXPECT_EQ(stopped.status, 0) << stopped.errors;
  EXPECT_TRUE(stopped.errors.starts_with("Error calling collectDriveStacktrace(): ")) << stopped.errors;
  EXPECT_TRUE(fs::exists(out + "2.zip"));

  const Ran refused = runProgram({ZX_DIAGPACK_BIN, "-o", out + "3"}, withAdmin("0"));
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.errors, "Error creating the zip file: You need to be root when using the -u flag.\n");
  EXPECT_FALSE(fs::exists(out + "3.zip"));
}

}  // namespace
}  // namespace zx
