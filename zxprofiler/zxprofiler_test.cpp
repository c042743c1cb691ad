// The tool as an installer runs it: the built program copied into a folder of its own, so that
// its log lands there, against a registry file that regtool prepares.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "common/hex.hpp"
#include "common/test_command_line.hpp"
#include "common/test_wait.hpp"
#include "platform/win32/testing.hpp"
#include "zxprofiler/windows_outlook_profiler/profiler_testing.hpp"

namespace zx::zxprofiler {
namespace {

using namespace windows_outlook_profiler;
namespace reg = platform::registry;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProfile = "Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\Zembrix";
constexpr const char* kManager = "Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\Zembrix\\9375CFF0413111d3B88A00104B2A6676";
constexpr const char* kOutlookFolder = "Users/u1/AppData/Local/Microsoft/Outlook";
constexpr const char* kSignatures = "Users/u1/Application Data/Microsoft/Signatures";

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and error, the log's messages among them
};

class ProfilerProgramTest : public MailProfileFixture {
 protected:
  ProfilerProgramTest() {
    ::setenv("USERPROFILE", "C:\\Users\\u1", 1);
    stdfs::create_directories(dir_ / "tool");
    stdfs::copy_file(ZX_PROFILER, dir_ / "tool/zxprofiler");
    Regtool({"--view", "64", "set", "HKLM\\SOFTWARE\\Microsoft\\Office\\16.0\\Outlook", "Bitness", "REG_SZ", "x64"});
    Regtool({"set", "HKLM\\SOFTWARE\\Clients\\Mail", "", "REG_SZ", "Microsoft Outlook"});
  }
  ~ProfilerProgramTest() override { ::unsetenv("USERPROFILE"); }

  ToolRun Profiler(std::vector<std::string> args) const {
    args.insert(args.begin(), dir_ / "tool/zxprofiler");
    ToolRun run;
    auto child = ChildProcess::Start(args, {.mergeStderr = true});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return run;
    while (auto line = (*child)->NextLine(20s)) run.output += *line + "\n";
    run.status = (*child)->Wait();
    return run;
  }
  std::string RunLog() const {
    std::ifstream in(dir_ / "tool/zxprofiler.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string Config(const std::string& common = "\"ProfileName\": \"Zembrix\"") const {
    std::string path = dir_ / "cfg.json";
    std::ofstream(path) << R"({"IMAPAccount": {"sAccountName": "Zembrix Mail", "sYourName": "Ann", "sEmailAddress": "Ann@example.com",
      "sIMAPServer": "imap.example.com", "sSMTPServer": "smtp.example.com", "sUserName": "ann", "sIMAPPassword": "secret",
      "sReplyEmail": "", "sOrganization": "", "sSMTPLogonUsing": "ann", "sSMTPPassword": "secret", "sRootFolderPath": "",
      "bRememberPassword": true, "bIMAPSSL": true, "bSMTPSSL": true, "bIMAPSpa": false, "bSMTPAuth": true,
      "bSMTPAuthUseSPA": false, "bSMTPAuthRememberPass": true, "iIMAPPort": 993, "iSMTPPort": 465, "iTimeOutSeconds": 60,
      "iSMTPAuthType": 0, "iConnectionType": 0, "iSMTPSecureConnection": 1, "iIMAPUseSSL": 1},
      "Outlook Common": {)" << common << "}}";
    return path;
  }

  platform::win32::testing::TempWindows win_;
};

TEST_F(ProfilerProgramTest, WithoutItsTwoArgumentsTheToolPrintsItsUsageAndLogsNoReport) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"add"}, {"add", "a", "b"}}) {
    ToolRun run = Profiler(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("error, usage\n\tzxprofiler.exe add <config-path>\n\tzxprofiler.exe remove <account-id>\n"),
              std::string::npos)
        << run.output;
  }
  EXPECT_EQ(RunLog(), std::string(3, '\n') + "Starting Profiler\n" + std::string(3, '\n') + "Starting Profiler\n" +
                          std::string(3, '\n') + "Starting Profiler\n");
}

// The tool's own statuses: 1 for its usage and for every failure; the version alone on standard
// output, before anything is logged.
TEST_F(ProfilerProgramTest, EachCaseGivesItsStatusAndOneLineNamingTheCause) {
  using zx::testing::CommandCase;
  const std::vector<CommandCase> cases = {
      {{"--version"}, 0, "zxprofiler 1.0.0.1\ncommit: "},
      {{}, 1, "error, usage", true},
      {{"--help"}, 1, "error, usage", true},
      {{"frob", "x"}, 1, "Unrecognized operation: frob"},
      {{"add", dir_ / "nosuch.json"}, 1, "ERROR: Unable to read configuration file."},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), dir_ / "tool/zxprofiler");
    zx::testing::ExpectCommandOutcome(c, zx::testing::RunCommand(std::move(args)));
  }
  EXPECT_EQ(RunLog().find("zxprofiler 1.0.0.1"), std::string::npos) << "the version is no run";
}

TEST_F(ProfilerProgramTest, AddSetsTheProfileUpAndASecondRunReusesTheAccount) {
  ToolRun run = Profiler({"ADD", Config()});
  EXPECT_EQ(run.status, 0) << run.output;
  std::string dump = Regtool({"dump", "HKCU"});
  EXPECT_NE(dump.find(std::string("HKEY_CURRENT_USER\\") + kManager + "\\00000001\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("    Zembrix\tREG_BINARY\t" + hex::encode(Utf16("Ann@example.com")) + "\n"), std::string::npos);
  EXPECT_NE(dump.find("    DefaultProfile\tREG_SZ\tZembrix\n"), std::string::npos);
  EXPECT_NE(dump.find("    PickLogonProfile\tREG_SZ\t0\n"), std::string::npos);
  EXPECT_NE(dump.find("    ZembrixProfiler\tREG_SZ\t"), std::string::npos);
  EXPECT_NE(dump.find("\t" + hex::encode(std::string("CONTAB\0", 7)) + "\n"), std::string::npos) << dump;
  std::string log = RunLog();
  EXPECT_NE(log.find("\n\n\nStarting Profiler\nZembrix Profiler 1.0.0.1 x64\nDate/Time:          "), std::string::npos)
      << log;
  for (const char* line : {"\nOutlook Version:    Outlook 2016\n", "\nOutlook Bitness:    x64\n", "\n-- Reporting --\n",
                           "\nINFO: Profile Finished.\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  run = Profiler({"add", Config()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Subkeys(kManager), std::vector<std::string>{"00000001"});
  EXPECT_EQ(Get(kManager, "{ED475418-B0D6-11D2-8C3B-00104B2A6676}")->data, Dword(1));
}

TEST_F(ProfilerProgramTest, RemoveTakesTheProductsAccountOutWithWhatTheMailClientAddedToIt) {
  ASSERT_EQ(Profiler({"add", Config()}).status, 0);
  std::string account = std::string(kManager) + "\\00000001";
  std::string service(16, '\x51'), preferences(16, '\x52'), store(16, '\x53');
  Set(reg::HKEY_CURRENT_USER, account, {"Service UID", reg::REG_BINARY, service});
  Set(reg::HKEY_CURRENT_USER, account, {"Preferences UID", reg::REG_BINARY, preferences});
  Set(reg::HKEY_CURRENT_USER, account, {"New Signature", reg::REG_BINARY, Utf16("Zembrix")});
  std::string section = std::string(kProfile) + "\\";
  Set(reg::HKEY_CURRENT_USER, section + hex::encode(service), {"01023d00", reg::REG_BINARY, store});
  Set(reg::HKEY_CURRENT_USER, section + hex::encode(preferences), {"00033009", reg::REG_DWORD, Dword(1)});
  Set(reg::HKEY_CURRENT_USER, section + hex::encode(store),
      {"001f6700", reg::REG_BINARY, Utf16("C:\\Users\\u1\\AppData\\Local\\Microsoft\\Outlook\\Ann@example.com.ost")});
  stdfs::create_directories(win_.N(kOutlookFolder));
  win_.volumes().Put(std::string(kOutlookFolder) + "/Ann@example.com.ost", "ost");
  stdfs::create_directories(win_.N(std::string(kSignatures) + "/Zembrix_files"));
  for (const char* file : {"/Zembrix_files/image001.png", "/Zembrix.htm", "/Zembrix.rtf", "/Zembrix.txt"}) {
    win_.volumes().Put(kSignatures + std::string(file), "sig");
  }
  // The user's own IMAP account of the same name.
  std::string own = std::string(kManager) + "\\00000002";
  Set(reg::HKEY_CURRENT_USER, own, {"Account Name", reg::REG_BINARY, Utf16("Zembrix Mail")});
  Set(reg::HKEY_CURRENT_USER, own, {"IMAP Server", reg::REG_BINARY, Utf16("imap.example.org")});

  ToolRun run = Profiler({"remove", "ANN@example.com"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Subkeys(kManager), std::vector<std::string>{"00000002"});
  for (const auto& uid : {service, preferences, store}) EXPECT_TRUE(Values(section + hex::encode(uid)).empty());
  EXPECT_FALSE(stdfs::exists(win_.N(std::string(kOutlookFolder) + "/Ann@example.com.ost")));
  EXPECT_TRUE(stdfs::is_empty(win_.N(kSignatures)));
  EXPECT_TRUE(Get(kProfile, "ZembrixProfiler"));
  std::string log = RunLog();
  EXPECT_NE(log.find("\nDeleteOutlookAccount: ANN@example.com\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\n\tRegular Account\n"), std::string::npos);
  EXPECT_NE(log.find("\n\t\t\tDeleted\n"), std::string::npos);
}

TEST_F(ProfilerProgramTest, RunsThatCannotGoOnEndWithStatusOneAndASwitchEndsARunUnchanged) {
  ToolRun run = Profiler({"frob", "x"});
  EXPECT_EQ(run.status, 1);
  auto reporting = run.output.find("-- Reporting --\n");
  ASSERT_NE(reporting, std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Unrecognized operation: frob\n", reporting), std::string::npos) << run.output;
  EXPECT_EQ(RunLog().find("Unrecognized"), std::string::npos);

  EXPECT_EQ(Profiler({"add", (dir_ / "missing.json")}).status, 1);
  run = Profiler({"add", Config("\"ProfileName\": \"\"")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("ERROR: No profile name configured.\n"), std::string::npos) << run.output;
  EXPECT_TRUE(Subkeys("Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles").empty());

  ASSERT_EQ(Profiler({"add", Config()}).status, 0);
  std::string before = Regtool({"dump"});
  run = Profiler({"add", Config("\"ProfileName\": \"Other\", \"ExitAnyProfileFound\": true")});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("INFO: Profiles found: Zembrix,\nINFO: At least one profile was found. Exiting.\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Regtool({"dump"}), before);

  Regtool({"--view", "64", "set", "HKLM\\SOFTWARE\\Microsoft\\Office\\16.0\\Outlook", "Bitness", "REG_SZ", "x86"});
  for (const auto& args : {std::vector<std::string>{"add", Config()}, {"remove", "ann@example.com"}}) {
    run = Profiler(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("ERROR: Zembrix Profiler Bitness is not the same as Outlook.\nERROR: EnsureBitMatch "
                              "failed\nERROR: InitializeStuff failed\n"),
              std::string::npos)
        << run.output;
  }
}

TEST_F(ProfilerProgramTest, AConfigurationNestedBeyondTheReadersDepthOrAPipeEndsTheRunWithItsError) {
  const std::string nested = dir_ / "nested.json";
  std::ofstream(nested) << std::string(2000, '[') << std::string(2000, ']');
  ToolRun run = Profiler({"add", nested});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("ERROR: Unable to parse configuration file.\n"), std::string::npos) << run.output;

  const std::string pipe = dir_ / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Should the run wait on the pipe, a writer comes and goes after a while, so that it ends.
  std::atomic<bool> ran{false};
  std::thread unblock([&] {
    if (zx::testing::WaitFor([&] { return ran.load(); }, 30s)) return;
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  const auto started = std::chrono::steady_clock::now();
  run = Profiler({"add", pipe});
  ran = true;
  unblock.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("ERROR: Unable to read configuration file.\n"), std::string::npos) << run.output;
  EXPECT_TRUE(Subkeys("Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles").empty());
}

}  // namespace
}  // namespace zx::zxprofiler
