#include "drive/filesync_daemon/util/config.hpp"
#include "platform/fs/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "drive/filesync_daemon/logging/test_support.hpp"
#include "drive/filesync_daemon/util/test_config.hpp"

namespace zx::util {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A working folder holding the prod module file, with every variable the constructor reads
// cleared.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : cd_(dir_.path) { std::ofstream(dir_.path / "module_config.yaml") << testing::kProdModuleConfigYaml; }

  zx::Result<std::unique_ptr<Config>> Build(const std::string& mode, std::string_view port = "",
                                            std::string_view backend = "", std::string_view ws = "") {
    return BuildConfig(Mode{mode, false, false}, port, backend, ws, "", "", "", "", false, "");
  }

  logging::testing::TempDir dir_;
  testing::ScopedChdir cd_;
  ScopedEnv mode_{"MODE", std::nullopt};
  ScopedEnv uks_{"UKS", std::nullopt};
  ScopedEnv backend_{"BACKEND_SERVER_ADDRESS", std::nullopt};
  ScopedEnv ws_{"BACKEND_WS_ADDRESS", std::nullopt};
  ScopedEnv crypto_{"CRYPTO_DAEMON_ADDRESS", std::nullopt};
  ScopedEnv web_{"LOCAL_WEBAPP_ADDRESS", std::nullopt};
};

TEST_F(ConfigTest, EveryModeSelectsItsAddressesAndPorts) {
  struct Case {
    std::string mode, crypto, web, daemon, http, ws;
  };
  const std::vector<Case> cases = {
      {"dev", "http://127.0.0.1:2002", "http://127.0.0.1:2003", "127.0.0.1:2420", "http://127.0.0.1:2121",
       "ws://127.0.0.1:2121"},
      {"test", "http://127.0.0.1:2002", "http://127.0.0.1:2003", "127.0.0.1:2420", "http://127.0.0.1:2121",
       "ws://127.0.0.1:2121"},
      {"dev2", "http://127.0.0.1:2012", "http://127.0.0.1:2013", "127.0.0.1:2400", "http://127.0.0.1:2121",
       "ws://127.0.0.1:2121"},
      {"nla", "http://127.0.0.1:2002", "http://127.0.0.1:2003", "127.0.0.1:2420", "https://cs-nla.staging.zembrix.com",
       "wss://cs-nla.staging.zembrix.com"},
      {"ansible_local_test", "http://127.0.0.1:2002", "http://127.0.0.1:2003", "127.0.0.1:2420",
       "http://cs.zembrix-test.local:8080", "ws://cs.zembrix-test.local:8080"},
      {"prod", "http://127.0.0.1:4002", "http://127.0.0.1:4003", "127.0.0.1:4420", "https://cs.zembrix.com",
       "wss://cs.zembrix.com"},
      {"docker_prod", "http://0.0.0.0:4002", "http://0.0.0.0:4003", "0.0.0.0:4420", "https://cs.zembrix.com",
       "wss://cs.zembrix.com"},
      {"bleed", "http://127.0.0.1:5002", "http://127.0.0.1:5003", "127.0.0.1:5420", "https://cs.zembrix.com:443",
       "wss://cs.zembrix.com:443"},
      {"staging", "http://127.0.0.1:6002", "http://127.0.0.1:6003", "127.0.0.1:6220",
       "https://cs.staging.zembrix.com", "wss://cs.staging.zembrix.com"},
      {"staging_qa", "http://127.0.0.1:6102", "http://127.0.0.1:6103", "127.0.0.1:6320",
       "https://cs-qa.staging.zembrix.com", "wss://ws-qa.staging.zembrix.com"},
      {"qa", "", "", ":0", "", ""},
      {"Prod", "", "", ":0", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto cfg = Build(c.mode);
    ASSERT_TRUE(cfg) << cfg.error().message();
    const Config& k = **cfg;
    EXPECT_EQ(k.CryptoAddress(), c.crypto);
    EXPECT_EQ(k.LocalWebAddress(), c.web);
    EXPECT_EQ(k.DaemonAddress(), c.daemon);
    EXPECT_EQ(k.BackendHTTPAddress(), c.http);
    EXPECT_EQ(k.BackendWSAddress(), c.ws);
    EXPECT_EQ(k.Mode().ZembrixMode(), c.mode);
    EXPECT_EQ(k.UKS(), "cryptoServer");
    EXPECT_EQ(k.ZXName(), "Zembrix_Test");
    EXPECT_TRUE(k.Proxies().empty());
    EXPECT_FALSE(k.LocalSync());
  }
}

TEST_F(ConfigTest, ServerAddressOverridesApplyOnlyInLocalModesAndFlagsWin) {
  ScopedEnv backend("BACKEND_SERVER_ADDRESS", "http://127.0.0.1:9999");
  ScopedEnv ws("BACKEND_WS_ADDRESS", "ws://127.0.0.1:9999");
  ScopedEnv crypto("CRYPTO_DAEMON_ADDRESS", "http://127.0.0.1:9998");
  ScopedEnv web("LOCAL_WEBAPP_ADDRESS", "http://127.0.0.1:9997");
  for (const char* mode : {"dev", "dev2", "test"}) {
    auto cfg = Build(mode);
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->BackendHTTPAddress(), "http://127.0.0.1:9999") << mode;
    EXPECT_EQ((*cfg)->BackendWSAddress(), "ws://127.0.0.1:9999") << mode;
    EXPECT_EQ((*cfg)->CryptoAddress(), "http://127.0.0.1:9998") << mode;
    EXPECT_EQ((*cfg)->LocalWebAddress(), "http://127.0.0.1:9997") << mode;
  }
  for (const char* mode : {"prod", "staging", "nla"}) {
    auto cfg = Build(mode);
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->BackendHTTPAddress(), LookupModeAddresses(mode)->backendServerAddress) << mode;
    EXPECT_EQ((*cfg)->CryptoAddress(), LookupModeAddresses(mode)->cryptoDaemonAddress) << mode;
    EXPECT_EQ((*cfg)->LocalWebAddress(), LookupModeAddresses(mode)->localWebappAddress) << mode;
  }
  auto flags = Build("dev2", "", "http://127.0.0.1:1111", "ws://127.0.0.1:2222");
  ASSERT_TRUE(flags);
  EXPECT_EQ((*flags)->BackendHTTPAddress(), "http://127.0.0.1:1111");
  EXPECT_EQ((*flags)->BackendWSAddress(), "ws://127.0.0.1:2222");
  auto prodFlag = Build("prod", "", "https://other.example");
  EXPECT_EQ((*prodFlag)->BackendHTTPAddress(), "https://other.example");
}

TEST_F(ConfigTest, ModeVariableReplacesTheNameButKeepsTestFlags) {
  // A module file that prod refuses but other modes accept, in the working folder and (for
  // the integration-test flag) in its parent.
  std::string yaml = testing::kProdModuleConfigYaml;
  yaml.replace(yaml.find("maxJobRunners: 4"), 16, "maxJobRunners: 3");
  fs::create_directories(dir_.path / "w");
  std::ofstream(dir_.path / "module_config.yaml") << yaml;
  std::ofstream(dir_.path / "w" / "module_config.yaml") << yaml;
  testing::ScopedChdir cd(dir_.path / "w");
  EXPECT_FALSE(Build("prod"));
  {
    ScopedEnv mode("MODE", "staging");
    auto cfg = BuildConfig(Mode{"prod", false, true}, "", "", "", "", "", "", "", false, "");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ((*cfg)->Mode().ZembrixMode(), "staging");
    EXPECT_TRUE((*cfg)->Mode().isIntegrationTest);
    EXPECT_EQ((*cfg)->DaemonAddress(), "127.0.0.1:6220");
  }
  ScopedEnv empty("MODE", "");
  auto cfg = Build("dev");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Mode().ZembrixMode(), "dev");
}

TEST_F(ConfigTest, UserKeySourceVariableIsRefusedInProd) {
  ScopedEnv uks("UKS", "testUserKeys");
  auto dev = Build("dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ((*dev)->UKS(), "testUserKeys");
  auto prod = Build("prod");
  ASSERT_FALSE(prod);
  EXPECT_NE(prod.error().message().find("not allowed in prod"), std::string::npos);
  ScopedEnv mode("MODE", "prod");
  EXPECT_FALSE(Build("dev"));
}

TEST_F(ConfigTest, PortFlagReplacesThePort) {
  struct Case {
    std::string mode, port, want;
  };
  for (const Case& c : std::vector<Case>{{"prod", "6001", "127.0.0.1:6001"},
                                         {"docker_prod", "0", "0.0.0.0:0"},
                                         {"qa", "7000", ":7000"},
                                         {"qa", "", ":0"}}) {
    auto cfg = Build(c.mode, c.port);
    ASSERT_TRUE(cfg) << c.mode << " " << c.port;
    EXPECT_EQ((*cfg)->DaemonAddress(), c.want);
  }
  for (const char* bad : {"abc", "60x", "99999", "-1", "+"}) {
    auto cfg = Build("prod", bad);
    EXPECT_FALSE(cfg) << bad;
  }
  EXPECT_EQ(Build("prod", "abc").error().message(), "strconv.Atoi: parsing \"abc\": invalid syntax");
}

TEST_F(ConfigTest, FoldersOptionsAndProxies) {
  fs::create_directories(dir_.path / "real");
  fs::create_symlink(dir_.path / "real", dir_.path / "link");
  auto cfg = BuildConfig(Mode{"dev", false, false}, "", "", "", (dir_.path / "link").string(), "Zembrix",
                         "/data", "/tmp/zx", true, "/logs", {WithLocalSync(true)});
  ASSERT_TRUE(cfg) << cfg.error().message();
  Config& k = **cfg;
  EXPECT_EQ(fs::path(k.DaemonDir()), fs::canonical(dir_.path / "real"));
  EXPECT_EQ(k.ZXName(), "Zembrix");
  EXPECT_EQ(k.DataDir(), "/data");
  EXPECT_EQ(k.EditDir(), "/data/.edit");
  EXPECT_EQ(k.TempDir(), "/tmp/zx");
  EXPECT_EQ(k.LogDir(), "/logs");
  EXPECT_TRUE(k.LogFetch());
  EXPECT_TRUE(k.LocalSync());
  EXPECT_TRUE(GetModuleConfig<CsclientConfigYaml>(k.ModuleConfigMap(), kModuleCsclient));

  auto missing = BuildConfig(Mode{"dev", false, false}, "", "", "", (dir_.path / "nope").string(), "", "", "",
                             false, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Unable to evaluate directory " + (dir_.path / "nope").string() + ": "));
  // A folder of a mapped volume keeps its Windows form, which users' root folders are made from.
  fs::create_directories(dir_.path / "drive");
  platform::fs::MapVolume("Y:", dir_.path.string());
  auto windows = BuildConfig(Mode{"dev", false, false}, "", "", "", "Y:\\drive\\", "", "", "", false, "");
  ASSERT_TRUE(windows) << windows.error().message();
  EXPECT_EQ((*windows)->DaemonDir(), "Y:\\drive");
  EXPECT_FALSE(BuildConfig(Mode{"dev", false, false}, "", "", "", "Y:\\nope", "", "", "", false, ""));
  platform::fs::UnmapVolume("Y:");

  // Readers get the list as it stood; a replaced list is never changed under them.
  std::vector<Proxies> first{{"http://p1:80", "http://p1:443"}};
  k.SetProxies(first);
  auto held = k.Proxies();
  std::thread writer([&] { k.SetProxies({{"", "http://p2:443"}, {"", ""}}); });
  writer.join();
  EXPECT_EQ(held, first);
  EXPECT_EQ(k.Proxies().size(), 2u);
}

TEST_F(ConfigTest, MissingModuleFileEndsTheProcess) {
  fs::remove(dir_.path / "module_config.yaml");
  for (const char* mode : {"prod", "dev", "qa"}) EXPECT_FALSE(Build(mode)) << mode;
  EXPECT_EXIT(NewConfig(Mode{"prod", false, false}, "", "", "", "", "", "", "", false, ""),
              ::testing::ExitedWithCode(1), "module_config.yaml");
}

TEST(Mode, DrivePortOfTheKnownModes) {
  EXPECT_EQ(Mode{"prod"}.GetDriveDaemonPortFromMode().value(), 4420);
  EXPECT_EQ(Mode{"staging"}.GetDriveDaemonPortFromMode().value(), 6220);
  EXPECT_EQ(Mode{"dev"}.GetDriveDaemonPortFromMode().value(), 2420);
  auto other = Mode{"dev2"}.GetDriveDaemonPortFromMode();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unknown Zembrix mode: dev2");
  EXPECT_TRUE((Mode{"x", false, true}.IsTest()));
  EXPECT_FALSE((Mode{"x", false, false}.IsTest()));
}

TEST(ProxiesURL, ParsesTheHTTPSEntryOnly) {
  auto none = Proxies{"http://p:3128", ""}.HTTPSProxyURL("u@x.y");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto withCreds = Proxies{"", "http://joe:secret@proxy.local:3128"}.HTTPSProxyURL("u@x.y");
  ASSERT_TRUE(withCreds && withCreds->has_value());
  EXPECT_EQ((*withCreds)->host, "proxy.local");
  EXPECT_EQ((*withCreds)->port, "3128");
  EXPECT_EQ((*withCreds)->user, "joe");
  EXPECT_EQ((*withCreds)->Redacted(), "http://proxy.local:3128");
  auto bad = Proxies{"", "http://[::1"}.HTTPSProxyURL("u@x.y");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace zx::util
