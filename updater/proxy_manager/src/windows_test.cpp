#include <stdlib.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/registry/identity.hpp"
#include "platform/registry/registry.hpp"
#include "platform/wts/wts.hpp"
#include "updater/proxy_manager/proxy_manager.hpp"
#include "updater/proxy_manager/testing.hpp"
#include "updater/src/context/log_facade.hpp"

namespace zx::updater::proxy_manager {
namespace {

using namespace std::string_literals;
namespace reg = platform::registry;
namespace wts = platform::wts;
using namespace testing;
using ::testing::Test;

class InternetSettings : public Test {
 protected:
  void SetUp() override {
    previous_ = context::set_log_sink([this](const context::LogRecord& r) {
      std::lock_guard lock(mu_);
      if (r.level == context::LogLevel::Warn) warnings_.push_back(r.target + ": " + r.text);
    });
  }
  void TearDown() override {
    context::set_log_sink(std::move(previous_));
    reg::testing::SetCurrentUserRootFaults(0, 0);
  }
  void set(const std::vector<RegistryValue>& values, const std::string& hive = reg::CurrentHive()) {
    SetInternetSettings(values, hive);
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return std::exchange(warnings_, {});
  }

 private:
  context::LogSink previous_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST_F(InternetSettings, EachValueCountsOnlyInItsUsableForms) {
  using K = ProxyKind;
  const std::string bad_port = "proxy_manager::windows: Invalid url: http://pac.example:bad/, error: invalid port number";
  struct Case {
    const char* what;
    std::vector<RegistryValue> values;
    std::vector<ProxyConfiguration> want;
    std::vector<std::string> warnings;
  } cases[] = {
      {"nothing set", {}, {}, {}},
      {"manual proxy off", {Enable(DwordLe(0)), Text("ProxyServer", u"proxy.example:3128")}, {}, {}},
      {"host and port", {Enable(DwordLe(1)), Text("ProxyServer", u"Proxy.Example:3128")},
       {{K::AllTargets, "http://proxy.example:3128/"}}, {}},
      {"already a URL", {Enable(DwordLe(1)), Text("ProxyServer", u"https://proxy.example:8443")},
       {{K::AllTargets, "https://proxy.example:8443/"}}, {}},
      {"big-endian", {Enable(DwordBe(1), reg::REG_DWORD_BIG_ENDIAN), Text("ProxyServer", u"p:1")},
       {{K::AllTargets, "http://p:1/"}}, {}},
      {"enabled without a server", {Enable(DwordLe(1))}, {}, {}},
      {"enabled as 2", {Enable(DwordLe(2)), Text("ProxyServer", u"p:1")}, {}, {}},
      {"enabled as a string", {{"ProxyEnable", reg::REG_SZ, Utf16Bytes(u"1")}, Text("ProxyServer", u"p:1")}, {}, {}},
      {"enabled in 8 bytes", {Enable(DwordLe(1) + std::string(4, '\0'), reg::REG_QWORD), Text("ProxyServer", u"p:1")},
       {}, {}},
      {"script while the manual proxy is off", {Text("AutoConfigURL", u"http://pac.example/proxy.pac"), Enable(DwordLe(0))},
       {{K::AutoConfigScript, "http://pac.example/proxy.pac"}}, {}},
      {"script not expanded", {Text("AutoConfigURL", u"%PAC%", reg::REG_EXPAND_SZ)}, {},
       {"proxy_manager::windows: Invalid url: %PAC%, error: relative URL without a base"}},
      {"script in a multi-string", {{"AutoConfigURL", reg::REG_MULTI_SZ, Utf16Bytes(u"http://pac.example/a\0b\0\0"s)}},
       {{K::AutoConfigScript, "http://pac.example/ab"}}, {}},
      {"lone surrogate replaced", {Text("AutoConfigURL", u"http://pac.example/\xD800")},
       {{K::AutoConfigScript, "http://pac.example/%EF%BF%BD"}}, {}},
      {"script of another type", {{"AutoConfigURL", reg::REG_BINARY, "http://pac.example/"}}, {}, {}},
      {"bad script, good server",
       {Text("AutoConfigURL", u"http://pac.example:bad/"), Enable(DwordLe(1)), Text("ProxyServer", u"p:1")},
       {{K::AllTargets, "http://p:1/"}}, {bad_port}},
      {"bad server without its password",
       {Enable(DwordLe(1)), Text("ProxyServer", u"http://me:secret@p:port")}, {},
       {"proxy_manager::windows: Invalid url: http://p:port, error: invalid port number"}},
      {"script first, then the manual proxy",
       {Enable(DwordLe(1)), Text("ProxyServer", u"p:1"), Text("AutoConfigURL", u"http://pac.example/")},
       {{K::AutoConfigScript, "http://pac.example/"}, {K::AllTargets, "http://p:1/"}}, {}},
      {"one proxy per scheme", {Enable(DwordLe(1)), Text("ProxyServer", u"ftp=f:21;http=h:80;https=s:8443")},
       {{K::HttpTargets, "http://h/"}, {K::HttpsTargets, "http://s:8443/"}}, {}},
  };
  for (const auto& c : cases) {
    set(c.values);
    auto got = read_internet_settings();
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.what;
    EXPECT_EQ(warnings(), c.warnings) << c.what;
  }
}

TEST_F(InternetSettings, LongValuesAreReadWhole) {
  const std::u16string path(5000, u'a');
  set({Text("AutoConfigURL", u"http://pac.example/" + path)});
  auto got = read_internet_settings();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].url.size(), std::string("http://pac.example/").size() + path.size());
}

TEST_F(InternetSettings, AnImpersonatingThreadReadsItsUsersHive) {
  ::setenv("ZX_CONSOLE_STATE", (::testing::TempDir() + "/proxy_console").c_str(), 1);
  ASSERT_TRUE(wts::testing::SetConsole({1u, "alice"}));
  wts::testing::SetSystemPrivilege(true);
  set({Enable(DwordLe(1)), Text("ProxyServer", u"service-proxy:1")});
  set({Enable(DwordLe(1)), Text("ProxyServer", u"alice-proxy:2")}, reg::HiveOfUser("alice"));
  std::vector<ProxyConfiguration> alices;
  std::thread([&] {
    wts::HANDLE token = nullptr;
    ASSERT_TRUE(wts::WTSQueryUserToken(1, &token));
    ASSERT_TRUE(wts::ImpersonateLoggedOnUser(token));
    alices = read_internet_settings().value_or(std::vector<ProxyConfiguration>{});
    wts::CloseHandle(token);
  }).join();
  wts::testing::SetSystemPrivilege(false);
  ::unsetenv("ZX_CONSOLE_STATE");
  EXPECT_EQ(alices, (std::vector<ProxyConfiguration>{{ProxyKind::AllTargets, "http://alice-proxy:2/"}}));
  EXPECT_EQ(read_internet_settings().value_or(std::vector<ProxyConfiguration>{}),
            (std::vector<ProxyConfiguration>{{ProxyKind::AllTargets, "http://service-proxy:1/"}}));
}

TEST_F(InternetSettings, AHiveThatCannotBeOpenedOrClosedGivesUp) {
  set({});
  reg::testing::SetCurrentUserRootFaults(5, 0);
  EXPECT_EQ(read_internet_settings().error(), "failed to open proxy");
  reg::testing::SetCurrentUserRootFaults(0, 6);
  EXPECT_EQ(read_internet_settings().error(), "failed to close current user registry key");
  reg::testing::SetCurrentUserRootFaults(0, 0);
  ASSERT_TRUE(read_internet_settings());
}

TEST_F(InternetSettings, AHiveWithoutTheKeyGivesThePlatformsError) {
  wts::testing::SetSystemPrivilege(true);
  ::setenv("ZX_CONSOLE_STATE", (::testing::TempDir() + "/proxy_console_bob").c_str(), 1);
  ASSERT_TRUE(wts::testing::SetConsole({1u, "bob-without-settings"}));
  std::expected<std::vector<ProxyConfiguration>, std::string> bobs;
  std::thread([&] {
    wts::HANDLE token = nullptr;
    ASSERT_TRUE(wts::WTSQueryUserToken(1, &token));
    ASSERT_TRUE(wts::ImpersonateLoggedOnUser(token));
    bobs = read_internet_settings();
    wts::CloseHandle(token);
  }).join();
  wts::testing::SetSystemPrivilege(false);
  ::unsetenv("ZX_CONSOLE_STATE");
  ASSERT_FALSE(bobs);
  EXPECT_EQ(bobs.error(), "The system cannot find the file specified. (os error 2)");
}

}  // namespace
}  // namespace zx::updater::proxy_manager
