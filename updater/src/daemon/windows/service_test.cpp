// The test-keyed program run as the service by the scm driver, on a temporary PROGRAMDATA and
// volume C:, as an operator would run it.

#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/net/http_server.hpp"
#include "common/net/test_connect_proxy.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "platform/certstore/testing.hpp"
#include "platform/registry/identity.hpp"
#include "platform/security/accounts.hpp"
#include "standins/update_registry/registry_stand_in.hpp"
#include "updater/proxy_manager/testing.hpp"
#include "updater/src/context/store.hpp"

namespace zx::updater::daemon::windows {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(c_drive / "ProgramData"); }
  void TearDown() override {
    if (stdfs::exists(status_file) && !stdfs::exists(status_file.string() + ".exit")) scm("stop");
  }

  // One command line through the shell, with the machine's environment of this test.
  Outcome shell(const std::string& command) {
    const std::string line = "env PROGRAMDATA='C:\\ProgramData' ZX_VOLUME_C=" + c_drive.string() +
                             " ZX_CONSOLE_STATE=" + (root / "console").string() + " ZX_SYSTEM_ROOT=" +
                             ZX_BUILD_SYSTEM_ROOT + " " + command + " >" + (root / "out").string() + " 2>" +
                             (root / "err").string();
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(root / "out"), read(root / "err")};
  }
  Outcome updater(const std::string& args) { return shell(std::string(ZX_TEST_KEYED_UPDATER) + " " + args); }
  Outcome scm(const std::string& command) {
    std::string line = std::string(ZX_SCM) + " " + command + " --status " + status_file.string();
    if (command == "start") line += " --name zembrix.updater.sys.prod -- " + std::string(ZX_TEST_KEYED_UPDATER) + " run -d";
    return shell(line);
  }
  std::string log() const { return read(data / "logs" / "updater_rCURRENT.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  zx::testing::TestDir dir{"zx-updater-service"};
  stdfs::path root = dir.path();
  stdfs::path c_drive = root / "c";
  stdfs::path data = c_drive / "ProgramData" / "ZembrixData" / "updater";
  stdfs::path status_file = root / "status";
};

TEST_F(Service, RunFromAShellIsRefusedByTheServiceControlManager) {
  Outcome run = updater("run -d");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: IO error in winapi call\n");
}

TEST_F(Service, RunsItsChecksUntilStopped) {
  ASSERT_EQ(updater("config --frequency 0").status, 0);
  Outcome started = scm("start");
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_EQ(started.out, "RUNNING accepts=1 win32=0 specific=0\n");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("check for update success"); }, 30s)) << log();
  EXPECT_TRUE(logged("Windows service loop starting..."));
  EXPECT_TRUE(logged("Checking for update!"));

  EXPECT_EQ(scm("interrogate").out, "RUNNING accepts=1 win32=0 specific=0\n");
  Outcome stopped = scm("stop");
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_EQ(stopped.out, "STOPPED accepts=0 win32=0 specific=0\nexited 0\n");
  EXPECT_TRUE(logged("Received stop signal"));
  EXPECT_TRUE(logged("stopping service!"));
}

TEST_F(Service, UnreadablePreferencesStopItWithItsOwnExitCode) {
  ASSERT_EQ(updater("config --disable-autoupdate").status, 0);
  ASSERT_EQ(scm("start").status, 0);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("Windows service loop starting..."); }, 30s)) << log();

  std::ofstream(data / "store" / "preferences", std::ios::trunc) << "{ not json";
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stdfs::exists(status_file.string() + ".exit"); }, 30s));
  EXPECT_EQ(scm("query").out, "STOPPED accepts=0 win32=1066 specific=2\nexited 0\n");
  EXPECT_TRUE(logged("service stopped on a failure"));
}

TEST_F(Service, AStopDuringARegistryRequestThatHangsCutsItOffAndIsAnsweredInTime) {
  // A registry that takes every request and answers none while the test runs.
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> asked{0};
  net::HttpServer hanging;
  hanging.Handle("*", "/*", [&](const net::HttpRequest&) {
    ++asked;
    std::unique_lock lock(mu);
    released_cv.wait_for(lock, 120s, [&] { return released; });
    return net::HttpResponse::Text(503, "late");
  });
  ASSERT_TRUE(hanging.Start());
  const auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    released_cv.notify_all();
  };
  ASSERT_EQ(updater("config -r " + hanging.base_url() + " --frequency 0").status, 0);
  ASSERT_TRUE(context::save_packages(context::UpdaterContext::with_data_dir(data), {context::Package{"app", std::nullopt}}));
  ASSERT_EQ(scm("start").status, 0);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return asked.load() > 0; }, 30s)) << log();

  const auto asked_to_stop = std::chrono::steady_clock::now();
  Outcome stopped = scm("stop");
  const auto took = std::chrono::steady_clock::now() - asked_to_stop;
  release();
  EXPECT_EQ(stopped.out, "STOPPED accepts=0 win32=0 specific=0\nexited 0\n") << log();
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(logged("stopping service!"));
  EXPECT_EQ(asked.load(), 1) << "no other route is tried once the stop came";
  hanging.Stop();
}

// The registry stand-in on loopback with app 1.5.0 published, and alice at the console.
class Operator : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    std::ofstream(root / "console") << R"({"session": 1, "user": "alice"})";
    std::ifstream seed_file(ZX_TEST_SIGNING_SEED);
    std::string seed;
    seed_file >> seed;
    auto started = standins::update_registry::RegistryStandIn::Start(seed);
    ASSERT_TRUE(started) << started.error().message();
    registry = std::move(*started);
    publish("1.5.0");
  }
  standins::update_registry::Published publish(const std::string& version) {
    const std::string script = "touch '" + (root / ("installed-" + version)).string() + "'\n";
    auto published = registry->publish("app", version, "stable",
                                       {{"install.ps1", standins::update_registry::TarEntry::Type::File, script}},
                                       "install.ps1");
    EXPECT_TRUE(published) << published.error().message();
    return published.value_or(standins::update_registry::Published{});
  }
  std::vector<std::string> journal() const {
    std::vector<std::string> out;
    auto ctx = context::UpdaterContext::with_data_dir(data);
    for (const auto& a : context::load_history(ctx).value_or(std::vector<context::Action>{})) {
      const char* kind = a.kind == context::Action::Kind::Success   ? "Success"
                         : a.kind == context::Action::Kind::Attempt ? "Attempt"
                                                                    : "Failure";
      out.push_back(std::string(kind) + " " + a.package.version.to_string());
    }
    return out;
  }

  // The updater on a terminal of its own, answering its question with `key` once it is asked.
  Outcome on_terminal(const std::string& args, char key) {
    const std::string line = "exec env PROGRAMDATA='C:\\ProgramData' ZX_VOLUME_C=" + c_drive.string() +
                             " ZX_CONSOLE_STATE=" + (root / "console").string() + " ZX_SYSTEM_ROOT=" +
                             ZX_BUILD_SYSTEM_ROOT + " ZX_SERVICE_ACCOUNT=LocalSystem " + ZX_TEST_KEYED_UPDATER + " " + args;
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    Outcome result;
    bool answered = false;
    char buffer[512];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) {
      result.err.append(buffer, static_cast<std::size_t>(n));
      if (!answered && result.err.find("[y/n]") != std::string::npos) {
        answered = ::write(terminal, &key, 1) == 1;
      }
    }
    ::close(terminal);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
  }
  bool downloaded() const {
    for (const auto& r : registry->requests()) {
      if (r.target.find("/blobs/") != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<standins::update_registry::RegistryStandIn> registry;
};

TEST_F(Operator, SubscribesChecksAndLetsTheServiceUpgradeOnlySignedPackages) {
  ASSERT_EQ(updater("config -r " + registry->base_url() + " --frequency 1").status, 0);
  Outcome subscribed = updater("packages subscribe app -v 1.4.0");
  ASSERT_EQ(subscribed.status, 0) << subscribed.err;
  EXPECT_EQ(subscribed.out, "");
  EXPECT_EQ(updater("packages").out, "[Package { name: \"app\", channel: None }]\n");
  EXPECT_EQ(updater("packages subscribe app -v 1.4").status, 1) << "not a full version";
  Outcome checked = updater("packages check app nothing app");
  // Every name is asked; the one the registry does not know fails the command.
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.err,
            "Error: failed to check nothing\n\nCaused by:\n    0: failed deserialize response as PackageInfo\n"
            "    1: expected ident at line 1 column 2\n");
  EXPECT_TRUE(checked.out.starts_with(
      "Ok(PackageInfo { name: \"app\", version: Version { major: 1, minor: 5, patch: 0 }, "))
      << checked.out;
  const auto second = checked.out.find("\nErr(");
  EXPECT_NE(second, std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("\nOk(PackageInfo { name: \"app\"", second), std::string::npos) << "repeats are asked again";
  EXPECT_EQ(journal(), std::vector<std::string>{"Success 1.4.0"});

  ASSERT_EQ(scm("start").status, 0);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return journal().size() == 3; }, 60s)) << log();
  EXPECT_EQ(journal(), (std::vector<std::string>{"Success 1.4.0", "Attempt 1.5.0", "Success 1.5.0"}));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("check for update success"); }, 30s)) << log();
  EXPECT_TRUE(stdfs::exists(root / "installed-1.5.0"));
  EXPECT_TRUE(logged("Windows service loop starting..."));
  EXPECT_TRUE(logged("Signature verified successfully"));

  auto tampered = publish("1.6.0");
  registry->flip_blob_byte(tampered.link, 10);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("Invalid signature for app v1.6.0! Skipping update."); }, 30s))
      << log();
  EXPECT_EQ(journal().size(), 3u);
  EXPECT_FALSE(stdfs::exists(root / "installed-1.6.0"));

  Outcome stopped = scm("stop");
  EXPECT_EQ(stopped.out, "STOPPED accepts=0 win32=0 specific=0\nexited 0\n");
  EXPECT_TRUE(logged("Received stop signal"));
  EXPECT_TRUE(logged("stopping service!"));

  Outcome forced = shell(std::string(ZX_SCM) + " exec --system -- " + ZX_TEST_KEYED_UPDATER + " packages upgrade app");
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.err, "Error: invalid signature!\n");
  EXPECT_EQ(journal().size(), 3u);
}

TEST_F(Operator, AnUpgradeByHandRefusesAnInstalledArchiveOfferedAsANewerVersion) {
  ASSERT_EQ(updater("config -r " + registry->base_url() + " --frequency 60").status, 0);
  const std::string upgrade = std::string(ZX_SCM) + " exec --system -- " + ZX_TEST_KEYED_UPDATER + " packages upgrade app";
  auto old = publish("1.5.0");
  ASSERT_EQ(shell(upgrade).status, 0);
  ASSERT_EQ(journal(), (std::vector<std::string>{"Attempt 1.5.0", "Success 1.5.0"}));

  auto replay = nlohmann::json::parse(publish("1.6.0").info_json);
  replay["link"] = old.link;
  replay["metadata"]["signature"] = old.signature;
  registry->set_reply("app", "stable", 200, replay.dump());
  Outcome refused = shell(upgrade);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: Refusing app v1.6.0: its archive (SHA-256 ")) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(") is the one installed as app v1.5.0\n")) << refused.err;
  EXPECT_EQ(journal().size(), 2u);
  EXPECT_FALSE(stdfs::exists(root / "installed-1.6.0"));
}

TEST_F(Operator, UpgradesByHandOnlyToTheVersionAskedFor) {
  ASSERT_EQ(updater("config -r " + registry->base_url() + " --frequency 60").status, 0);
  const std::string preferences = read(data / "store" / "preferences");

  Outcome unasked = updater("packages upgrade app -v 2.0.0");
  EXPECT_EQ(unasked.status, 1);
  EXPECT_NE(unasked.err.find("not a terminal"), std::string::npos) << unasked.err;
  EXPECT_EQ(read(data / "store" / "preferences"), preferences);

  Outcome declined = on_terminal("packages upgrade app -v 1.5.0", 'n');
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_NE(declined.err.find("Specifying a specific version disables autoupdate. Do you want to continue?"),
            std::string::npos)
      << declined.err;
  EXPECT_EQ(read(data / "store" / "preferences"), preferences);

  Outcome other = on_terminal("packages upgrade app -v 2.0.0", 'y');
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("1.5.0"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("2.0.0"), std::string::npos) << other.err;
  EXPECT_NE(read(data / "store" / "preferences").find(R"("update":null)"), std::string::npos) << "auto-update is off";
  EXPECT_FALSE(downloaded());
  EXPECT_TRUE(journal().empty());

  Outcome asked = on_terminal("packages upgrade app -v 1.5.0", 'y');
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(journal(), (std::vector<std::string>{"Attempt 1.5.0", "Success 1.5.0"}));

  ASSERT_EQ(updater("config --frequency 60").status, 0);
  const std::string upgrade = std::string(ZX_SCM) + " exec --system -- " + ZX_TEST_KEYED_UPDATER + " packages upgrade app";
  Outcome plain = shell(upgrade);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(journal(), (std::vector<std::string>{"Attempt 1.5.0", "Success 1.5.0", "Attempt 1.5.0", "Success 1.5.0"}))
      << "the same version again: the decision is not consulted";
  EXPECT_EQ(read(data / "store" / "preferences"), preferences) << "a plain upgrade leaves auto-update on";
}

// The service and its commands with Internet Settings and certificate stores per identity, both
// shared with the test through their files, and PAC scripts served on loopback.
class ConsoleSettings : public Operator {
 protected:
  void SetUp() override {
    ::setenv("ZX_REGISTRY_FILE", (root / "registry.json").c_str(), 1);
    ::setenv("ZX_CERTSTORE_DIR", stores.c_str(), 1);
    ::setenv("UPDATER_LOG", "updater=debug,proxy_manager=debug", 1);
    Operator::SetUp();
    pac.Handle("GET", "/proxy.pac", [this](const net::HttpRequest&) {
      std::lock_guard lock(mu);
      return net::HttpResponse::Text(200, script);
    });
    ASSERT_TRUE(pac.Start());
    ASSERT_EQ(updater("config -r " + registry->base_url() + " --frequency 1").status, 0);
    ASSERT_EQ(updater("packages subscribe app -v 1.4.0").status, 0);
  }
  void TearDown() override {
    Operator::TearDown();
    for (const char* name : {"ZX_REGISTRY_FILE", "ZX_CERTSTORE_DIR", "UPDATER_LOG"}) ::unsetenv(name);
  }
  void serve(std::string text) {
    std::lock_guard lock(mu);
    script = std::move(text);
  }
  std::string pac_url() const { return "http://127.0.0.1:" + std::to_string(pac.port()) + "/proxy.pac"; }
  static std::u16string wide(const std::string& text) { return {text.begin(), text.end()}; }
  // A loopback port that nothing listens on.
  static int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  // Where `later` first appears after `earlier` in the log.
  bool logged_in_order(const std::string& earlier, const std::string& later) const {
    const std::string text = log();
    const auto first = text.find(earlier);
    return first != std::string::npos && text.find(later, first) != std::string::npos;
  }

  const std::string service_account = platform::security::CurrentUser().name;
  stdfs::path stores = root / "certstore";
  std::mutex mu;
  std::string script;  // guarded by mu
  // After what its handler reads, so that it stops, and its handlers end, before that goes.
  net::HttpServer pac;
};

TEST_F(ConsoleSettings, TheServiceGoesThroughTheConsoleUsersProxiesAndBundlesTheirCertificates) {
  using namespace proxy_manager::testing;
  using platform::certstore::testing::AddToStore;
  using platform::certstore::testing::MakeCertificate;
  using platform::certstore::testing::PemOf;
  net::testing::ConnectProxy recording(false);
  const std::string p1 = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  const std::string p2 = "http://127.0.0.1:" + std::to_string(recording.port()) + "/";
  serve("function FindProxyForURL(url, host) { return 'PROXY " + p1.substr(7, p1.size() - 8) + "; DIRECT'; }");
  SetInternetSettings({Text("AutoConfigURL", wide(pac_url())), Enable(DwordLe(1)),
                       Text("ProxyServer", wide(p2.substr(7, p2.size() - 8)))},
                      platform::registry::HiveOfUser("alice"));
  const std::time_t now = std::time(nullptr), day = 86400;
  const auto root_ca = MakeCertificate("Alice Root", now - day, now + 30 * day);
  const auto personal = MakeCertificate("alice@example.com", now - day, now + 30 * day, false);
  AddToStore(stores, "alice", "ROOT", "1", MakeCertificate("Expired Root", now - 30 * day, now - day));
  AddToStore(stores, "alice", "ROOT", "2", root_ca);
  AddToStore(stores, "alice", "My", "1", personal);
  AddToStore(stores, service_account, "ROOT", "1", MakeCertificate("Service Root", now - day, now + day));
  const auto bundle = data / "certificates" / "cacert.pem";
  std::ofstream(bundle) << std::string(64 * 1024, 'x');

  ASSERT_EQ(scm("start").status, 0);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("Request succeeded via proxy: " + p2); }, 60s)) << log();
  EXPECT_TRUE(logged_in_order("Trying proxy 1/2: " + p1, "Trying proxy 2/2: " + p2)) << log();
  EXPECT_NE(recording.seen().find("CONNECT 127.0.0.1:"), std::string::npos) << "the manual proxy carried the request";
  EXPECT_EQ(read(bundle), PemOf(root_ca) + PemOf(personal)) << "alice's valid certificates, the old file gone";
  EXPECT_FALSE(logged("impersonating thread paniced")) << log();
}

TEST_F(ConsoleSettings, WithoutAConsoleTokenTheServiceAccountsSettingsServe) {
  using namespace proxy_manager::testing;
  std::ofstream(root / "console") << R"({"session": 1, "user": ""})";
  net::testing::ConnectProxy recording(false);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(recording.port()) + "/";
  SetInternetSettings({Enable(DwordLe(1)), Text("ProxyServer", wide(proxy))}, platform::registry::CurrentHive());

  ASSERT_EQ(scm("start").status, 0);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("Request succeeded via proxy: " + proxy); }, 60s)) << log();
  EXPECT_TRUE(logged("impersonating thread paniced with error: failed to retrieve user token for session: 1, error: "))
      << log();
  EXPECT_TRUE(logged("Trying proxy 1/1: " + proxy)) << log();
}

TEST_F(ConsoleSettings, AScriptThatNeverAnswersIsSkippedAndTheRequestGoesOn) {
  using namespace proxy_manager::testing;
  serve("function FindProxyForURL(url, host) { while (true) {} }");
  SetInternetSettings({Text("AutoConfigURL", wide(pac_url()))}, platform::registry::HiveOfUser("alice"));

  ASSERT_EQ(scm("start").status, 0);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("Request succeeded via direct connection"); }, 60s)) << log();
  EXPECT_TRUE(logged_in_order("pac script evaluation stopped after 5000 ms", "Request succeeded via direct connection"))
      << log();
  EXPECT_FALSE(logged("Attempting request through")) << "the script gave no proxy";
}

}  // namespace
}  // namespace zx::updater::daemon::windows
