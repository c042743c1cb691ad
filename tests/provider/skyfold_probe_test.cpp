// The probe as people use it: a program that answers one line per command on its standard
// input, in a world of its own.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "common/digest.hpp"

namespace zx::skyfold::testing {
namespace {

using namespace std::chrono_literals;

class SkyfoldProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ChildProcess::Start({ZX_SKYFOLD_PROBE_BIN}, {.env = {"ZX_CFAPI_DRIVER=" + socket}, .pipeStdin = true});
    ASSERT_TRUE(started) << started.error().message();
    probe = std::move(*started);
    auto ready = probe->WaitForLine("ready ", 120s);
    ASSERT_TRUE(ready) << ready.error().message();
    syncRoot = ready->substr(ready->find(' ') + 1);
  }
  void TearDown() override {
    if (!probe) return;
    probe->CloseStdin();
    EXPECT_EQ(probe->Wait(), 0);
  }

  // The answer to one command.
  std::string ask(const std::string& command) {
    EXPECT_TRUE(probe->WriteLine(command));
    auto line = probe->NextLine(120s);
    EXPECT_TRUE(line) << command << ": " << line.error().message();
    return line ? *line : std::string();
  }

  const std::string socket = ::testing::TempDir() + "skyfold-probe-" + std::to_string(::getpid()) + ".sock";
  std::unique_ptr<ChildProcess> probe;
  std::string syncRoot;
};

TEST_F(SkyfoldProbe, StoresReadsAndInspectsFilesOneLinePerCommand) {
  // A file another client cut in 1 MiB blocks, in folders the server did not have: its
  // placeholder reads whole through the driver and is on disk afterwards.
  const std::string put = ask("put docs/deep/a.bin 5242880 1048576");
  ASSERT_TRUE(put.starts_with("ok 5242880 ")) << put;
  EXPECT_EQ(ask("state docs/deep/a.bin"), "ok placeholder=1 in-sync=1 pin=0 on-disk=0 created-on-server=1");
  EXPECT_EQ(ask("cat docs\\deep\\a.bin"), put);
  EXPECT_EQ(ask("state docs/deep/a.bin"), "ok placeholder=1 in-sync=1 pin=0 on-disk=5242880 created-on-server=1");
  EXPECT_EQ(ask("server docs/deep/a.bin"), put);
  EXPECT_EQ(ask("server docs/deep"), "ok folder");

  // A remote file has no placeholder here; the server holds it.
  const std::string remote = ask("remote r.txt 10");
  ASSERT_TRUE(remote.starts_with("ok 10 ")) << remote;
  EXPECT_EQ(ask("server r.txt"), remote);
  EXPECT_EQ(ask("cat r.txt"), "error 0x80070002");
  EXPECT_EQ(ask("server nothing"), "ok missing");

  // Applications' files, and what the probe refuses.
  EXPECT_EQ(ask("write notes.txt hello there"), "ok");
  EXPECT_EQ(ask("cat notes.txt"), "ok 11 " + digest::sha256_hex("hello there"));
  EXPECT_EQ(ask("state notes.txt"), "ok placeholder=0");
  EXPECT_EQ(ask("cat ../outside"), "error the path leaves the sync root");
  EXPECT_EQ(ask("frobnicate x"), "error unknown command: frobnicate");
  // A wait answers once its time has passed, and only for a time it can read.
  const auto waiting = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("wait 0.5"), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - waiting, 500ms);
  EXPECT_EQ(ask("wait soon"), "error usage: wait <seconds>");

  // cfdriver acts in the probe, where the provider's connection is.
  auto cfdriver = ChildProcess::Start({ZX_CFDRIVER_BIN, "ls", syncRoot}, {.env = {"ZX_CFAPI_DRIVER=" + socket}});
  ASSERT_TRUE(cfdriver) << cfdriver.error().message();
  std::vector<std::string> names;
  while (auto line = (*cfdriver)->NextLine(60s)) names.push_back(*line);
  EXPECT_EQ((*cfdriver)->Wait(), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "notes.txt"}));
}

}  // namespace
}  // namespace zx::skyfold::testing
