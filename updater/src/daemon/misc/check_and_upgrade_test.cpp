#include "updater/src/daemon/misc/check_and_upgrade.hpp"

#include <malloc.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/error_report.hpp"
#include "common/net/test_connect_proxy.hpp"
#include "common/test_dir.hpp"
#include "platform/wts/wts.hpp"
#include "standins/update_registry/registry_stand_in.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/log_testing.hpp"
#include "updater/src/context/store.hpp"
#include "updater/src/main/new_context.hpp"
#include "updater/src/registry/registry.hpp"

namespace zx::updater::daemon::misc {
namespace {

namespace fs = std::filesystem;
namespace wts = platform::wts;
using context::Action;
using context::LogLevel;
using standins::update_registry::RegistryStandIn;
using standins::update_registry::TarEntry;
using Kind = Action::Kind;

std::string SigningSeed() {
  std::ifstream in(ZX_TEST_SIGNING_SEED);
  std::string seed;
  in >> seed;
  return seed;
}

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
    ::setenv("ZX_CONSOLE_STATE", (tmp / "console").c_str(), 1);
    ::setenv("ZX_POWERSHELL_RECORD", (tmp / "powershell.jsonl").c_str(), 1);
    wts::testing::SetSystemPrivilege(true);
    ASSERT_TRUE(wts::testing::SetConsole({wts::DWORD{1}, "alice"}));
    registry::set_timeouts({std::chrono::milliseconds(700), std::chrono::milliseconds(700)});
    previous_sink_ = context::set_log_sink([this](const context::LogRecord& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
    auto started = RegistryStandIn::Start(SigningSeed(), "/api/");
    ASSERT_TRUE(started) << started.error().message();
    stand_in = std::move(*started);
  }
  void TearDown() override {
    context::set_log_sink(std::move(previous_sink_));
    if (HasFailure()) {
      for (const auto& r : records_) std::fprintf(stderr, "  log %s: %s\n", r.target.c_str(), r.text.c_str());
    }
    registry::set_timeouts({});
    wts::testing::SetSystemPrivilege(false);
    for (const char* name : {"ZX_SYSTEM_ROOT", "ZX_CONSOLE_STATE", "ZX_POWERSHELL_RECORD"}) ::unsetenv(name);
  }

  // A context as the service builds one: preferences on disk, the console user's proxies.
  context::UpdaterContext make_context(std::vector<proxy_manager::ProxyConfiguration> proxies = {}) {
    const fs::path data = tmp / "data";
    context::Config config{"stable", stand_in->base_url(), context::UpdatePreferences{60, 3}};
    EXPECT_TRUE(context::save_config(context::UpdaterContext::with_data_dir(data), config));
    main::ContextOptions options;
    options.collectors.read_internet_settings = [proxies] { return proxies; };
    options.collectors.build_certificate_bundle = [] { return std::vector<certificate_bundler::Certificate>{}; };
    auto ctx = main::new_context(data.string(), options);
    EXPECT_TRUE(ctx) << ctx.error().message();
    return ctx.value_or(context::UpdaterContext{});
  }

  std::string marker(const std::string& name) const { return (tmp / (name + ".marker")).string(); }
  std::vector<TarEntry> package_touching(const std::string& name) const {
    return {{"install.ps1", TarEntry::Type::File, "touch '" + marker(name) + "'\n"}};
  }
  standins::update_registry::Published publish(const std::string& name, const std::string& version = "1.5.0") {
    auto published = stand_in->publish(name, version, "stable", package_touching(name), "install.ps1");
    EXPECT_TRUE(published) << published.error().message();
    return published.value_or(standins::update_registry::Published{});
  }
  void installed_before(const context::UpdaterContext& ctx, const std::string& name, const std::string& version) {
    context::PackageInfo info;
    info.name = name;
    info.version = *context::Version::parse(version);
    ASSERT_TRUE(context::record_action(ctx, info, "success"));
  }
  std::vector<std::pair<Kind, std::string>> journal(const context::UpdaterContext& ctx) {
    std::vector<std::pair<Kind, std::string>> out;
    for (const auto& a : context::load_history(ctx).value_or(std::vector<Action>{}))
      out.emplace_back(a.kind, a.package.name + " " + a.package.version.to_string());
    return out;
  }
  std::vector<std::string> texts(std::string_view target) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (r.target == target) out.push_back(r.text);
    return out;
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& r : records_)
      if (r.text == text) return true;
    return false;
  }

  zx::testing::TestDir dir_{"zx-cycle"};
  fs::path tmp{dir_.path()};
  std::unique_ptr<RegistryStandIn> stand_in;
  std::mutex mu_;
  std::vector<context::LogRecord> records_;
  context::LogSink previous_sink_;
};

std::vector<context::Package> Subscribed(std::initializer_list<std::string> names) {
  std::vector<context::Package> out;
  for (const auto& n : names) out.push_back({n, std::nullopt});
  return out;
}

TEST_F(Cycle, ASignedNewerVersionIsVerifiedAndInstalled) {
  auto ctx = make_context();
  installed_before(ctx, "app", "1.4.0");
  publish("app");
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app"}), "stable"));
  EXPECT_TRUE(logged("Signature verified successfully"));
  EXPECT_TRUE(fs::exists(marker("app")));
  EXPECT_EQ(journal(ctx), (std::vector<std::pair<Kind, std::string>>{
                              {Kind::Success, "app 1.4.0"}, {Kind::Attempt, "app 1.5.0"}, {Kind::Success, "app 1.5.0"}}));
  std::ifstream in(tmp / "powershell.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto args = nlohmann::json::parse(line)["args"];
  EXPECT_EQ(args[4], "-File");
  EXPECT_TRUE(logged("Using default channel 'stable' for app"));
  EXPECT_TRUE(logged("Registry reports latest version: app v1.5.0"));
  // Each record names the statement that logged it, whose text begins on that line.
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.target != "updater::registry" && r.target != "updater::daemon::misc") continue;
    EXPECT_NE(context::testing::source_line(r.location, ZX_SOURCE_ROOT).find(r.text.substr(0, 8)), std::string::npos)
        << r.text << " at " << r.location.file_name() << ":" << r.location.line();
  }
}

TEST_F(Cycle, UnusableSignaturesSkipThePackageWithoutARecordAndTheNextIsChecked) {
  auto ctx = make_context();
  auto app = publish("app");
  auto signature = *base64::decode(app.signature);
  std::string last32 = signature;
  last32.back() = 32;
  std::string second_key = *standins::update_registry::sign_archive(std::string(64, '7'), app.archive);
  struct Case {
    std::string name, signature;
    bool flip;
  } cases[] = {
      {"byte flipped after signing", app.signature, true},
      {"63 bytes", base64::encode(signature.substr(0, 63)), false},
      {"65 bytes", base64::encode(signature + "x"), false},
      {"last byte 32", base64::encode(last32), false},
      {"not base64", app.signature.substr(1), false},
      {"another key", second_key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = publish("app");
    auto info = nlohmann::json::parse(fresh.info_json);
    info["metadata"]["signature"] = c.signature;
    stand_in->set_reply("app", "stable", 200, info.dump());
    if (c.flip) stand_in->flip_blob_byte(fresh.link, fresh.archive.size() / 2);
    publish("tool");
    fs::remove(marker("tool"));
    ASSERT_TRUE(context::save_history(ctx, {}));
    installed_before(ctx, "app", "1.4.0");
    installed_before(ctx, "tool", "1.4.0");
    {
      std::lock_guard lock(mu_);
      records_.clear();
    }
    ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app", "tool"}), "stable"));
    EXPECT_TRUE(logged("Invalid signature for app v1.5.0! Skipping update."));
    EXPECT_FALSE(fs::exists(marker("app")));
    EXPECT_TRUE(fs::exists(marker("tool"))) << "the next package is still checked";
    EXPECT_EQ(journal(ctx), (std::vector<std::pair<Kind, std::string>>{{Kind::Success, "app 1.4.0"},
                                                                        {Kind::Success, "tool 1.4.0"},
                                                                        {Kind::Attempt, "tool 1.5.0"},
                                                                        {Kind::Success, "tool 1.5.0"}}));
  }
}

TEST_F(Cycle, AnInstalledArchiveOfferedAsANewerVersionIsRefusedAndAGenuineOneIsInstalled) {
  auto ctx = make_context();
  installed_before(ctx, "app", "1.4.0");
  auto old = publish("app");
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app"}), "stable"));
  ASSERT_TRUE(fs::remove(marker("app")));
  // The registry replays the 1.5.0 archive, signature and all, as 1.6.0.
  auto replay = nlohmann::json::parse(publish("app", "1.6.0").info_json);
  replay["link"] = nlohmann::json::parse(old.info_json)["link"];
  replay["metadata"]["signature"] = old.signature;
  stand_in->set_reply("app", "stable", 200, replay.dump());
  {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app"}), "stable"));
  EXPECT_TRUE(logged("Signature verified successfully"));
  const std::string refusal = fmt::format("Refusing app v1.6.0: its archive (SHA-256 {}) is the one installed as app v1.5.0",
                                          digest::sha256_hex(old.archive));
  EXPECT_TRUE(logged(refusal));
  EXPECT_FALSE(fs::exists(marker("app")));
  EXPECT_EQ(journal(ctx).size(), 3u) << "neither attempted nor failed";

  auto entries = package_touching("app");
  entries[0].content += "# 1.6.0\n";  // an archive of its own
  ASSERT_TRUE(stand_in->publish("app", "1.6.0", "stable", entries, "install.ps1"));
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app"}), "stable"));
  EXPECT_TRUE(fs::exists(marker("app")));
  EXPECT_EQ(journal(ctx).back(), (std::pair<Kind, std::string>{Kind::Success, "app 1.6.0"}));
}

TEST_F(Cycle, AFailedDownloadIsJournaledAndTheCycleSucceeds) {
  auto ctx = make_context();
  auto app = publish("app");
  publish("tool");
  installed_before(ctx, "app", "1.4.0");
  installed_before(ctx, "tool", "1.4.0");
  stand_in->set_fault("/blobs/app-1.5.0.tar.gz", {.close = true});
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app", "tool"}), "stable"));
  EXPECT_EQ(journal(ctx), (std::vector<std::pair<Kind, std::string>>{
                              {Kind::Success, "app 1.4.0"}, {Kind::Success, "tool 1.4.0"}, {Kind::Failure, "app 1.5.0"}}));
  EXPECT_FALSE(fs::exists(marker("tool"))) << "packages after a failed download wait for the next pass";
  bool failed = false;
  for (const auto& t : texts("updater::daemon::misc")) failed |= t.starts_with("Failed to download archive: ");
  EXPECT_TRUE(failed);
  // The failure's whole text, every cause included, keeps a signed link's query to itself.
  auto cut = registry::download_archive(ctx, app.link + "?sig=s3cret");
  ASSERT_FALSE(cut);
  EXPECT_EQ(full_error_text(cut.error()).find("s3cret"), std::string::npos) << full_error_text(cut.error());
}

TEST_F(Cycle, APackageLinkThatRedirectsIsFollowed) {
  auto ctx = make_context();
  installed_before(ctx, "app", "1.4.0");
  auto app = publish("app");
  // The link now answers with a redirect to where a content network keeps the bytes.
  stand_in->set_blob("cdn-copy", app.archive);
  stand_in->set_fault("/blobs/app-1.5.0.tar.gz", {.redirect_to = "/blobs/cdn-copy"});
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app"}), "stable"));
  EXPECT_TRUE(logged("Signature verified successfully"));
  EXPECT_TRUE(fs::exists(marker("app")));
}

// The memory this process's allocator has handed out and not had back.
long long HeapInUse() {
  const auto m = ::mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

// The archive left uninstalled is fetched once: the checks after it use that copy, which the
// service keeps on disk rather than in its memory, and install it once somebody has logged on.
TEST_F(Cycle, NobodyAtTheConsoleRecordsNothingAndTheArchiveIsNotFetchedAgain) {
  ASSERT_TRUE(wts::testing::SetConsole({wts::DWORD{1}, ""}));
  auto ctx = make_context();
  installed_before(ctx, "app", "1.4.0");
  std::vector<TarEntry> entries = package_touching("app");
  std::string payload(8 << 20, '\0');
  std::mt19937_64 gen(5);
  for (auto& c : payload) c = static_cast<char>(gen());
  entries.push_back({"payload.bin", TarEntry::Type::File, std::move(payload)});
  const auto published = stand_in->publish("app", "1.5.0", "stable", entries, "install.ps1");
  ASSERT_TRUE(published) << published.error().message();
  const auto& app = *published;
  auto fetches = [&] {
    std::size_t n = 0;
    for (const auto& r : stand_in->requests()) n += r.target.ends_with("/app-1.5.0.tar.gz");
    return n;
  };
  const long long before = HeapInUse();
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app"}), "stable"));
  EXPECT_LT(HeapInUse() - before, 4 << 20) << "an archive of " << app.archive.size() << " bytes kept in memory";
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app"}), "stable"));
  EXPECT_TRUE(logged("Skipping upgrade. No logged in user for active console session 1"));
  EXPECT_EQ(journal(ctx).size(), 1u) << "no record beyond the earlier install";
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(logged(fmt::format("Using the archive downloaded before: {} bytes", app.archive.size())));

  // The same version published again as another archive is fetched afresh, and that one is kept.
  ASSERT_TRUE(stand_in->publish("app", "1.5.0", "stable", package_touching("app-again"), "install.ps1"));
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app"}), "stable"));
  EXPECT_EQ(fetches(), 2u);

  ASSERT_TRUE(wts::testing::SetConsole({wts::DWORD{1}, "alice"}));
  ASSERT_TRUE(check_and_upgrade(ctx, Subscribed({"app"}), "stable"));
  EXPECT_TRUE(fs::exists(marker("app-again")));
  EXPECT_FALSE(fs::exists(marker("app")));
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(journal(ctx), (std::vector<std::pair<Kind, std::string>>{
                              {Kind::Success, "app 1.4.0"}, {Kind::Attempt, "app 1.5.0"}, {Kind::Success, "app 1.5.0"}}));
}

TEST_F(Cycle, TheRegistrySeesTheChannelInTheBodyOnly) {
  auto ctx = make_context();
  stand_in->set_reply("pkg", "stable", 200, "{}");
  auto info = registry::get_package_info(ctx, "pkg", "stable");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().message().starts_with("failed deserialize response as PackageInfo")) << info.error().message();
  auto seen = stand_in->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api//packages/pkg");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"channel":"stable"})");
}

TEST_F(Cycle, RegistryAnswersAreReadWhateverTheirStatus) {
  auto ctx = make_context();
  auto app = publish("app");
  stand_in->set_reply("app", "stable", 404, nlohmann::json::parse(app.info_json).dump());
  auto info = registry::get_package_info(ctx, "app", "stable");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->version.to_string(), "1.5.0");
  auto missing = registry::get_package_info(ctx, "my pkg", "beta");
  EXPECT_FALSE(missing);
  ASSERT_FALSE(stand_in->requests().empty());
  EXPECT_EQ(stand_in->requests().back().target, "/api//packages/my%20pkg");
  ctx.registry = "";
  auto relative = registry::get_package_info(ctx, "pkg", "stable");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "relative URL without a base");
}

TEST_F(Cycle, TwoHangingProxiesThenTheSystemRoute) {
  net::testing::ConnectProxy first(false, true), second(false, true);
  const std::string p1 = "http://127.0.0.1:" + std::to_string(first.port());
  const std::string p2 = "http://127.0.0.1:" + std::to_string(second.port());
  auto ctx = make_context({{proxy_manager::ProxyKind::AllTargets, p1}, {proxy_manager::ProxyKind::AllTargets, p2}});
  publish("app");
  {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  const auto started = std::chrono::steady_clock::now();
  auto info = registry::get_package_info(ctx, "app", "stable");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  auto log = texts("updater::registry");
  ASSERT_EQ(log.size(), 8u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "Requesting GET " + stand_in->base_url() + "/packages/app");
  EXPECT_EQ(log[1], "Attempting request through 2 configured proxy(ies)");
  EXPECT_EQ(log[2], "Trying proxy 1/2: " + p1);
  EXPECT_TRUE(log[3].starts_with("Proxy " + p1 + " failed: ")) << log[3];
  EXPECT_EQ(log[4], "Trying proxy 2/2: " + p2);
  EXPECT_TRUE(log[5].starts_with("Proxy " + p2 + " failed: ")) << log[5];
  EXPECT_EQ(log[6], "All proxies failed, trying direct connection (with system proxy)");
  EXPECT_EQ(log[7], "Request succeeded via direct connection (system proxy)");
}

TEST_F(Cycle, AProxyThatAnswersEndsTheChainAndItsCredentialsStayOutOfTheLog) {
  net::testing::ConnectProxy proxy(false);
  const std::string with_credentials = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
  const std::string shown = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto ctx = make_context({{proxy_manager::ProxyKind::AllTargets, with_credentials}});
  auto app = publish("app");
  auto info = registry::get_package_info(ctx, "app", "stable");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_TRUE(logged("Request succeeded via proxy: " + shown));
  auto archive = registry::download_archive(ctx, app.link + "?sig=secret");
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(*archive, app.archive);
  for (const auto& text : texts("updater::registry")) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(Cycle, AnOversizedPackageAnswerIsAFailure) {
  auto ctx = make_context();
  stand_in->set_reply("app", "stable", 200, std::string(registry::kMaxPackageInfoBytes + 1, ' '));
  auto info = registry::get_package_info(ctx, "app", "stable");
  ASSERT_FALSE(info);
  EXPECT_TRUE(logged("Final fallback: direct connection with no_proxy"));
}

TEST_F(Cycle, PlainHttpReachesOnlyTheLoopbackStandIn) {
  auto ctx = make_context();
  publish("app");
  const std::string base = stand_in->base_url();
  ctx.registry = "http://localhost" + base.substr(base.rfind(':'));
  EXPECT_FALSE(registry::get_package_info(ctx, "app", "stable"));
  EXPECT_TRUE(stand_in->requests().empty());
}

}  // namespace
}  // namespace zx::updater::daemon::misc
