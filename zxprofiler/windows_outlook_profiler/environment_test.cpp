#include "zxprofiler/windows_outlook_profiler/environment.hpp"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sysinfo/sysinfo.hpp"
#include "platform/wts/wts.hpp"
#include "zxprofiler/windows_outlook_profiler/profiler_testing.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace sysinfo = platform::sysinfo;

constexpr const char* kUnknownText =
    "ERROR: Outlook Bitness is unknown. Please set the following registry key to the correct value: "
    "'HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Office\\XX.0\\Outlook\\Bitness'.\n";
constexpr const char* kMismatchText = "ERROR: Zembrix Profiler Bitness is not the same as Outlook.\n";

class EnvironmentTest : public RegistryFixture {
 protected:
  void TearDown() override {
    sysinfo::testing::SetWindowsVersion(std::nullopt);
    sysinfo::testing::SetComputerName(std::nullopt);
    ::unsetenv("ZX_WINDOWS_VERSION");
    ::unsetenv("ZX_CONSOLE_STATE");
  }
  void Outlook(const std::string& cur_ver) {
    Regtool({"set", "HKCR\\Outlook.Application\\CurVer", "", "REG_SZ", cur_ver});
  }
  void Bitness(const std::string& version, const std::string& view, const std::string& bitness) {
    Regtool({"--view", view, "set", "HKLM\\SOFTWARE\\Microsoft\\Office\\" + version + "\\Outlook", "Bitness",
             "REG_SZ", bitness});
  }
  // EnsureBitMatch's answer and what it logged.
  static std::pair<bool, std::string> Check(const ProfilerEnvironment& environment) {
    ::testing::internal::CaptureStderr();
    bool ok = EnsureBitMatch(environment);
    return {ok, CapturedMessages()};
  }
};

TEST_F(EnvironmentTest, CurVerNamesTheOutlookRelease) {
  struct Case {
    std::string cur_ver, name;
    int version;
  } cases[] = {
      {"Outlook.Application.16", "Outlook 2016", 16}, {"Outlook.Application.15", "Outlook 2013", 15},
      {"Outlook.Application.14", "Outlook 2010", 14}, {"Outlook.Application.12", "Outlook 2007", 12},
      {"Outlook.Application.11", "Outlook 2003", 11}, {"Outlook.Application.10", "Outlook XP", 10},
      {"Outlook.Application.9", "Outlook 2000", 9},   {"Outlook.Application.8", "Outlook 97", 8},
      {"Outlook.Application.13", "", 0},              {"outlook.application.16", "", 0},
      {"Outlook.Application.16 ", "", 0},
  };
  EXPECT_EQ(GetOutlookVersionName(), "");
  EXPECT_EQ(GetOutlookVersionNumber(), 0);
  for (const auto& c : cases) {
    Outlook(c.cur_ver);
    EXPECT_EQ(GetOutlookVersionName(), c.name) << c.cur_ver;
    EXPECT_EQ(GetOutlookVersionNumber(), c.version) << c.cur_ver;
  }
}

TEST_F(EnvironmentTest, Outlook2016SixtyFourBitMatches) {
  Outlook("Outlook.Application.16");
  Bitness("16.0", "64", "x64");
  ProfilerEnvironment environment = BuildProfilerEnvironment();
  EXPECT_EQ(environment.OutlookVersionName, "Outlook 2016");
  EXPECT_EQ(environment.OutlookVersion, 16);
  EXPECT_EQ(environment.OutlookBitness, "x64");
  EXPECT_EQ(environment.ProductLine, "Zembrix Profiler 1.0.0.1 x64");
  EXPECT_EQ(Check(environment), std::make_pair(true, std::string()));
}

TEST_F(EnvironmentTest, TheThirtyTwoBitViewFindsWhatTheSixtyFourBitViewDoesNot) {
  Outlook("Outlook.Application.15");
  Bitness("15.0", "32", "x86");
  EXPECT_EQ(Regtool({"get", "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Office\\15.0\\Outlook", "Bitness"}), "x86\n");
  EXPECT_EQ(GetOutlookBitness(), "x86");
  ProfilerEnvironment environment = BuildProfilerEnvironment();
  EXPECT_EQ(Check(environment), std::make_pair(false, std::string(kMismatchText)));
}

TEST_F(EnvironmentTest, AnyOtherBitnessTextIsUnknown) {
  Outlook("Outlook.Application.16");
  Bitness("16.0", "64", "X64");
  Bitness("16.0", "32", "amd64");
  ProfilerEnvironment environment = BuildProfilerEnvironment();
  EXPECT_EQ(environment.OutlookBitness, "UNKNOWN");
  EXPECT_EQ(Check(environment), std::make_pair(false, std::string(kUnknownText)));
}

TEST_F(EnvironmentTest, OutlookBeforeVersion14IsThirtyTwoBit) {
  Outlook("Outlook.Application.12");
  Bitness("12.0", "64", "x64");
  EXPECT_EQ(GetOutlookBitness(), "x86");
  EXPECT_EQ(Check(BuildProfilerEnvironment()), std::make_pair(false, std::string(kMismatchText)));
  Regtool({"delete", "HKCR\\Outlook.Application"});
  EXPECT_EQ(GetOutlookBitness(), "x86");
}

TEST_F(EnvironmentTest, WindowsVersionNames) {
  using V = sysinfo::testing::WindowsVersion;
  const auto server = sysinfo::VER_NT_SERVER;
  struct Case {
    V version;
    std::string name;
  } cases[] = {
      {{6, 0}, "Windows Vista"},          {{6, 0, server}, "Windows Server 2008"},
      {{6, 1}, "Windows 7"},              {{6, 1, server}, "Windows Server 2008 R2"},
      {{6, 2}, "Windows 8"},              {{6, 2, sysinfo::VER_NT_DOMAIN_CONTROLLER}, "Windows Server 2012"},
      {{6, 3}, "Windows 8.1"},            {{6, 3, server}, "Windows Server 2012 R2"},
      {{10, 0}, "Windows 10"},            {{10, 0, server}, "10.0"},
      {{5, 1}, "5.1"},                    {{6, 4}, "6.4"},
  };
  for (const auto& c : cases) {
    sysinfo::testing::SetWindowsVersion(c.version);
    EXPECT_EQ(GetWindowsVersionName(), c.name) << c.version.major << "." << c.version.minor;
  }
  sysinfo::testing::SetWindowsVersion(std::nullopt);
  EXPECT_EQ(GetWindowsVersionName(), "Windows 10");  // Windows 11 reports 10.0 as well
  ::setenv("ZX_WINDOWS_VERSION", "6.1 server", 1);
  EXPECT_EQ(GetWindowsVersionName(), "Windows Server 2008 R2");
}

TEST_F(EnvironmentTest, TheLoggedOnUserIsTheConsoleUser) {
  ::setenv("ZX_CONSOLE_STATE", (dir_ / "console").c_str(), 1);
  sysinfo::testing::SetComputerName("DESK-7");
  ASSERT_TRUE(platform::wts::testing::SetConsole({1, "console-user"}));
  ProfilerEnvironment environment = BuildProfilerEnvironment();
  EXPECT_EQ(environment.LoggedOnUser, "console-user");
  EXPECT_EQ(environment.ComputerName, "DESK-7");
  ASSERT_TRUE(platform::wts::testing::SetConsole({std::nullopt, ""}));
  EXPECT_EQ(BuildProfilerEnvironment().LoggedOnUser, "");
}

}  // namespace
}  // namespace zx::zxprofiler::windows_outlook_profiler
