#include "updater/src/main/new_context.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/error_report.hpp"
#include "platform/wts/wts.hpp"
#include "updater/src/context/store_test_fixture.hpp"

namespace zx::updater::main {
namespace {

namespace wts = platform::wts;
using proxy_manager::ProxyConfiguration;
using proxy_manager::ProxyKind;
using ProxyList = std::expected<std::vector<ProxyConfiguration>, std::string>;

// The proxy settings of whoever the calling thread is.
ProxyList settings_of_thread_user() {
  auto identity = wts::CurrentThreadIdentity();
  return std::vector<ProxyConfiguration>{
      {ProxyKind::AllTargets, "http://" + (identity ? identity->user : std::string("service")) + ":8080"}};
}

class NewContext : public ::testing::Test, protected context::testing::StoreFixture {
 protected:
  void SetUp() override {
    ::setenv("ZX_CONSOLE_STATE", (ctx.data_dir.parent_path() / "console").c_str(), 1);
    ASSERT_TRUE(wts::testing::SetConsole({1u, "alice"}));
  }
  void TearDown() override {
    wts::testing::SetSystemPrivilege(false);
    ::unsetenv("ZX_CONSOLE_STATE");
  }
  std::vector<std::string> texts(context::LogLevel level) {
    std::vector<std::string> found;
    for (const auto& r : records()) {
      if (r.level == level && r.target == "updater::context") found.push_back(r.text);
    }
    return found;
  }
  ContextOptions with_proxies(std::function<ProxyList()> reader) {
    ContextOptions options;
    options.collectors.read_internet_settings = std::move(reader);
    return options;
  }
};

TEST_F(NewContext, CollectsAsTheConsoleUserWhenTheServiceMay) {
  wts::testing::SetSystemPrivilege(true);
  auto built = new_context(ctx.data_dir.string(), with_proxies(settings_of_thread_user));
  ASSERT_TRUE(built) << full_error_text(built.error());
  EXPECT_EQ(built->system_proxies, (std::vector<ProxyConfiguration>{{ProxyKind::AllTargets, "http://alice:8080"}}));
  EXPECT_FALSE(wts::CurrentThreadIdentity()) << "the impersonation stayed on its own thread";
  EXPECT_EQ(built->registry, "https://updates.zembrix.com");
  EXPECT_EQ(built->trusted_keys.size(), 1u);
  EXPECT_EQ(built->store_dir, ctx.data_dir / "store");
  EXPECT_EQ(read(built->certificate_bundle_path), "") << "an empty certificate list is an empty bundle";
  EXPECT_TRUE(texts(context::LogLevel::Error).empty());
  EXPECT_EQ(texts(context::LogLevel::Debug),
            (std::vector<std::string>{"Initializing context with data_dir: " + ctx.data_dir.string(),
                                      "Detected 1 system proxy configuration(s)", "Creating certificate bundle..."}));
  EXPECT_EQ(texts(context::LogLevel::Info),
            (std::vector<std::string>{"Registry URL: https://updates.zembrix.com", "Channel: stable",
                                      "Auto-update disabled"}));
}

TEST_F(NewContext, WithoutThePrivilegeFallsBackToTheServiceAccount) {
  auto built = new_context(ctx.data_dir.string(), with_proxies(settings_of_thread_user));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->system_proxies, (std::vector<ProxyConfiguration>{{ProxyKind::AllTargets, "http://service:8080"}}));
  const std::string error =
      "impersonating thread paniced with error: failed to retrieve user token for session: 1, error: 1314: A "
      "required privilege is not held by the client.";
  EXPECT_EQ(texts(context::LogLevel::Error), (std::vector<std::string>{error, error}))
      << "once for the proxies, once for the certificates";
}

TEST_F(NewContext, AConsoleUserThreadThatGivesUpOrBreaksKeepsTheServicesList) {
  wts::testing::SetSystemPrivilege(true);
  const std::vector<std::function<ProxyList()>> readers = {
      []() -> ProxyList {
        if (wts::CurrentThreadIdentity()) return std::unexpected("failed to open proxy");
        return settings_of_thread_user();
      },
      []() -> ProxyList {
        if (wts::CurrentThreadIdentity()) throw std::runtime_error("broken hive");
        return settings_of_thread_user();
      },
  };
  for (const auto& reader : readers) {
    auto built = new_context(ctx.data_dir.string(), with_proxies(reader));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->system_proxies[0].url, "http://service:8080");
  }
  EXPECT_EQ(texts(context::LogLevel::Error),
            (std::vector<std::string>{"impersonating thread paniced with error: failed to open proxy",
                                      "impersonating thread paniced with an unknown error!"}));
}

TEST_F(NewContext, GivingUpOnTheServicesOwnThreadGoesOnWithNothing) {
  ContextOptions options = with_proxies([]() -> ProxyList { return std::unexpected("failed to open proxy"); });
  options.collectors.build_certificate_bundle = []() -> std::expected<std::vector<certificate_bundler::Certificate>, std::string> {
    return std::unexpected("no store");
  };
  auto built = new_context(ctx.data_dir.string(), options);
  ASSERT_TRUE(built) << full_error_text(built.error());
  EXPECT_TRUE(built->system_proxies.empty());
  EXPECT_EQ(read(built->certificate_bundle_path), "");
  EXPECT_EQ(texts(context::LogLevel::Warn),
            (std::vector<std::string>{"failed to collect proxy settings as the process account: failed to open proxy",
                                      "failed to collect certificates as the process account: no store"}));
}

TEST_F(NewContext, PreferencesThatDoNotParseFailItBeforeTheBundle) {
  write(ctx.preferences_path, "x");
  auto built = new_context(ctx.data_dir.string());
  ASSERT_FALSE(built);
  EXPECT_EQ(full_error_text(built.error()),
            "failed deserialize config from store\n\nCaused by:\n    expected value at line 1 column 1");
  EXPECT_FALSE(std::filesystem::exists(ctx.certificate_bundle_path));

  ContextOptions for_reset;
  for_reset.read_preferences = false;
  auto without = new_context(ctx.data_dir.string(), for_reset);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->registry, "");
}

TEST_F(NewContext, ACertificatesFolderThatCannotBeMadeFailsIt) {
  ContextOptions options;
  options.read_preferences = false;
  write(ctx.data_dir / "blocker", "a file");
  EXPECT_FALSE(new_context((ctx.data_dir / "blocker" / "data").string(), options));

  write(ctx.data_dir / "certificates", "a file");
  auto built = new_context(ctx.data_dir.string());
  ASSERT_TRUE(built) << "a bundle that cannot be written costs only the bundle";
  const auto warnings = texts(context::LogLevel::Warn);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.find("certificate bundle") != std::string::npos; }))
      << ::testing::PrintToString(warnings);
}

}  // namespace
}  // namespace zx::updater::main
