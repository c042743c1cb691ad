/*
 * Runs the collector in-process and judges it by exit status, both output streams and the archive
 * read back from disk. Machine, SysTools and ServicesDown steer the code through process-wide
 * settings such as environment variables, so they must be built before runWith and live until it
 * returns. The cases go from a run that only prints, through refused runs, to a complete archive
 * and one that cannot be delivered.
 */
#include "diagpack/src/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/test_hooks.hpp"
#include "diagpack/src/systools_scenario.hpp"
#include "diagpack/src/test_support.hpp"
#include "common/zip/zip_reading.hpp"

namespace zx::diagpack {
namespace {

struct Ran {
  int status;
  std::string out, err;
};

// Puts a program name in front, because run takes the arguments in argv form. The streams are
// fresh for each call, so a second run in one test does not see the first one's messages.
Ran runWith(std::vector<std::string> args) {
  args.insert(args.begin(), "diagpack");
  std::ostringstream out, err;
  int status = run(args, out, err);
  return {status, out.str(), err.str()};
}

// Nothing listens on port 1: both services are down.
struct ServicesDown {
  // The values override any that are already set, and the destructor unsets them instead of
  // restoring what was there before.
  ServicesDown() {
    ::setenv("ZX_DIAGPACK_DRIVE_URL", "http://127.0.0.1:1", 1);
    ::setenv("ZX_DIAGPACK_CRYPTO_URL", "http://127.0.0.1:1", 1);
    ::setenv("ZX_DIAGPACK_SERVICES", "127.0.0.1:1", 1);
  }
  ~ServicesDown() {
    ::unsetenv("ZX_DIAGPACK_DRIVE_URL");
    ::unsetenv("ZX_DIAGPACK_CRYPTO_URL");
    ::unsetenv("ZX_DIAGPACK_SERVICES");
  }
};

TEST(Run, VersionNeedsNoRightsAndCreatesNothing) {
  testing::Machine m;
  auto ran = runWith({"-v"});
  EXPECT_EQ(ran.status, 0);
  ASSERT_GE(ran.out.size(), 44u);
  // npos means that all 40 characters are hex digits. A build without a revision passes too, since
  // VERSION() then prints 40 zeros.
  EXPECT_EQ(ran.out.substr(0, 40).find_first_not_of("0123456789abcdef"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.substr(40, 3), "  (");
  EXPECT_TRUE(ran.out.ends_with(")\n")) << ran.out;
  EXPECT_FALSE(std::filesystem::exists(m.N("Users/alice/Desktop")));
}

TEST(Run, WithoutRightsAndWithoutUserItStopsWithTwoAndNoFile) {
  testing::Machine m;
  const std::string out = m.root() + "/out";
  auto ran = runWith({"-o", out});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "Error creating the zip file: You need to be root when using the -u flag.\n");
  EXPECT_FALSE(std::filesystem::exists(out + ".zip"));
  // With the rights granted, the run gets past the first refusal and fails on the unknown account
  // instead. Both give status 2 because run returns before any section when it has no zipper.
  platform::security::testing::SetAdministrator(true);
  auto unknown = runWith({"-u", "nobody", "-o", out});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "Error creating the zip file: No mapping between account names and security IDs was done.\n");
}

TEST(Run, ServicesDownStillGiveTheWholeArchiveOnTheDesktopAndStatusZero) {
  ZX_NEEDS_TEST_HOOK("ZX_DIAGPACK_DRIVE_URL, ZX_DIAGPACK_CRYPTO_URL and ZX_DIAGPACK_SERVICES");
  testing::Machine m;
  testing::SysTools tools;
  ServicesDown down;
  // The rights come after Machine, whose constructor switches them off. PROGRAMFILES below is set
  // late for the same reason: the constructor unsets it.
  platform::security::testing::SetAdministrator(true);
  std::filesystem::create_directories(m.N("Users/alice/Desktop"));
  ::setenv("PROGRAMFILES", "C:\\Program Files", 1);
  m.Put("Users/alice/AppData/Local/Zembrix/drive/logs/drive.log", "a log line\n");
  auto ran = runWith({});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.err.starts_with("Error calling collectDriveStacktrace(): Error calling log/stacktrace: ")) << ran.err;
  auto entries = zip::testing::ReadZip(m.N("Users/alice/Desktop/Zembrix_Send_To_Support.zip"));
  const std::vector<std::string> names = {
      "Zembrix_Support/version.txt", "Zembrix_Support/debug_log_patterns.txt", "Zembrix_Support/logs/drive.log.txt",
      "Zembrix_Support/logs/get_crypto_users.txt", "Zembrix_Support/logs/check_drive_binary.txt",
      "Zembrix_Support/os/uname.txt", "Zembrix_Support/os/proc_ports.txt", "Zembrix_Support/os/proxy.txt",
      "Zembrix_Support/os/event_viewer_logs.txt", "Zembrix_Support/os/MUAs.txt", "Zembrix_Support/os/dns.txt",
      "Zembrix_Support/os/dotnet_version.txt", "Zembrix_Support/net/127.0.0.1.txt", "Zembrix_Support/net/routes.txt"};
  // The order is part of the check: version, logs, os, net, as zippin calls them. It must hold
  // before the lines below may pick entries by index, such as 3 for get_crypto_users.txt.
  ASSERT_EQ(zip::testing::Names(entries), names);
  EXPECT_TRUE(entries[1].content.starts_with("resolved username: \"HOST\\\\alice\"\n\npatterns searched (26):\n"))
      << entries[1].content;
  EXPECT_TRUE(entries[1].content.ends_with(
      "files matched (1):\nC:\\Users\\alice\\AppData\\Local\\Zembrix\\drive\\logs\\drive.log\n\n"))
      << entries[1].content;
  EXPECT_TRUE(entries[3].content.starts_with("Error calling getCryptoUsersAPI(): Error calling get/accounts: "))
      << entries[3].content;
  EXPECT_TRUE(entries[3].content.ends_with("\n\n"));
  EXPECT_NE(entries[4].content.find("C:\\Program Files\\Zembrix\\filesync\\Zembrix_Client.exe"), std::string::npos)
      << entries[4].content;

  m.Put("Zembrix/filesync/Zembrix_Client.exe", "");
  ASSERT_EQ(runWith({"-o", m.root() + "/second"}).status, 0);
  EXPECT_EQ(zip::testing::ReadZip(m.root() + "/second.zip")[4].content, "drive binary exists\n");
}

// A Desktop folder that is missing, or an output folder that is: the collected archive stays
// where it was made, and the user is told where.
TEST(Run, AnArchiveThatCannotBeDeliveredIsKeptWhereItWasMadeAndNamed) {
  ZX_NEEDS_TEST_HOOK("ZX_DIAGPACK_DRIVE_URL, ZX_DIAGPACK_CRYPTO_URL and ZX_DIAGPACK_SERVICES");
  testing::Machine m;
  ServicesDown down;
  platform::security::testing::SetAdministrator(true);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-u", "HOST\\alice", "-o", m.root() + "/missing/folder/out"}}) {
    auto ran = runWith(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The leading newline shows that other messages came before this one: the collection ran with
    // its own errors, and only then did closing fail.
    EXPECT_NE(ran.err.find("\nError closing zip: "), std::string::npos) << ran.err;
    const std::string kKept = "\nThe support archive is kept at ";
    const auto at = ran.err.find(kKept);
    ASSERT_NE(at, std::string::npos) << ran.err;
    // The search starts at at + 1 because the match itself begins with a newline. With at = 100
    // and a marker of 32 characters, the path starts at 132; a newline at 150 gives it 18
    // characters.
    const std::string kept = ran.err.substr(at + kKept.size(), ran.err.find('\n', at + 1) - at - kKept.size());
    EXPECT_TRUE(kept.ends_with(".zip")) << kept;
    auto entries = zip::testing::ReadZip(kept);
    ASSERT_FALSE(entries.empty()) << kept;
    EXPECT_EQ(zip::testing::Names(entries).front(), "Zembrix_Support/version.txt");
    std::filesystem::remove(kept);
  }
  // After both rounds the folder still does not exist, so a failed delivery does not create it.
  EXPECT_FALSE(std::filesystem::exists(m.N("Users/alice/Desktop")));
}

}  // namespace
}  // namespace zx::diagpack
