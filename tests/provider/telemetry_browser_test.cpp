// The diagnostics page as a person sees it: headless Chromium driven over WebDriver, against the
// provider's loopback server with users that start and stop while the page is open.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "common/http/http_client.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "common/zip/zip_reading.hpp"
#include "provider/drive_interface/drivehttp/funcs.hpp"
#include "provider/shell_extension_interface/httpserver/server.hpp"
#include "provider/telemetry/collector.hpp"
#include "provider/usercontext/hydrate_jobs.hpp"

namespace zx::skyfold::testing {
namespace telemetry_browser_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Generous deadlines: CI may be a loaded 2-core machine, where the browser starts slowly.
constexpr auto kDeadline = 30s;

// One browser session of chromedriver's WebDriver interface.
class Browser {
 public:
  // Downloads are saved into downloadDir without asking.
  Browser(const std::string& profileDir, const std::string& downloadDir) {
    // chromedriver takes a free port on ::1 and then the same number on 127.0.0.1, and ends with
    // "IPv4 port not available" when another program holds that one there, as on a busy machine
    // it may: it is started again, to choose another.
    std::string printed, port;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (int attempt = 0; attempt < 5 && port.empty(); ++attempt) {
      auto driver = ChildProcess::Start({"/usr/bin/chromedriver", "--port=0"},
                                        // The browser it starts stays in its group and ends with it.
                                        {.mergeStderr = true, .ownProcessGroup = true});
      if (!driver) {
        error_ = "chromedriver does not start (scripts/setup installs chromium-driver): " + driver.error().message();
        return;
      }
      driver_ = std::move(*driver);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = driver_->NextLine(std::max(left, std::chrono::milliseconds(1)));
        if (!line) {
          printed += "(" + line.error().message() + ")\n";
          break;
        }
        printed += *line + "\n";
        std::smatch found;
        if (std::regex_search(*line, found, std::regex("was started successfully on port (\\d+)"))) {
          port = found[1].str();
          break;
        }
      }
    }
    if (port.empty()) {
      error_ = "chromedriver reported no port; it printed:\n" + printed;
      return;
    }
    base_ = "http://127.0.0.1:" + port;
    const json capabilities = {{"capabilities",
                                {{"alwaysMatch",
                                  {{"browserName", "chrome"},
                                   {"goog:loggingPrefs", {{"performance", "ALL"}}},
                                   {"goog:chromeOptions",
                                    {{"binary", "/usr/bin/chromium"},
                                     {"prefs",
                                      {{"download.default_directory", downloadDir},
                                       {"download.prompt_for_download", false}}},
                                     {"args",
                                      {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                       "--no-first-run", "--user-data-dir=" + profileDir}}}}}}}}};
    auto session = call("POST", base_ + "/session", capabilities);
    if (!session || !(*session)["value"].contains("sessionId")) {
      error_ = "no browser session: " + (session ? session->dump() : session.error().message());
      return;
    }
    session_ = base_ + "/session/" + (*session)["value"]["sessionId"].get<std::string>();
    // Headless Chromium saves downloads only where the page's session is told to.
    (void)call("POST", session_ + "/chromium/send_command",
               {{"cmd", "Page.setDownloadBehavior"}, {"params", {{"behavior", "allow"}, {"downloadPath", downloadDir}}}});
  }
  ~Browser() {
    if (!session_.empty()) (void)call("DELETE", session_, nullptr);
  }

  const std::string& error() const { return error_; }

  void open(const std::string& url) { ASSERT_TRUE(call("POST", session_ + "/url", {{"url", url}})); }
  // The script's return value.
  json run(const std::string& script) {
    auto reply = call("POST", session_ + "/execute/sync", {{"script", script}, {"args", json::array()}});
    return reply ? (*reply)["value"] : json();
  }
  // A real click on the first element the CSS selector finds.
  void click(const std::string& selector) {
    auto found = call("POST", session_ + "/element", {{"using", "css selector"}, {"value", selector}});
    ASSERT_TRUE(found && (*found)["value"].is_object()) << selector;
    const std::string id = (*found)["value"].begin().value();
    ASSERT_TRUE(call("POST", session_ + "/element/" + id + "/click", json::object())) << selector;
  }
  // Every address the browser has asked for since the last call.
  std::vector<std::string> requestedURLs() {
    std::vector<std::string> urls;
    auto log = call("POST", session_ + "/se/log", {{"type", "performance"}});
    if (!log) return urls;
    for (const auto& entry : (*log)["value"]) {
      auto message = json::parse(entry["message"].get<std::string>(), nullptr, false);
      if (message.is_discarded()) continue;
      const auto& inner = message["message"];
      if (inner["method"] == "Network.requestWillBeSent") urls.push_back(inner["params"]["request"]["url"]);
    }
    return urls;
  }

  // Waits until the script returns true.
  bool waitUntil(const std::string& script, std::chrono::milliseconds deadline = kDeadline) {
    return zx::testing::WaitFor([&] { return run("return Boolean(" + script + ");") == true; }, deadline);
  }

 private:
  Result<json> call(const std::string& method, const std::string& url, const json& body) {
    const std::string text = body.is_null() ? "" : body.dump();
    http::Request request{.method = method, .url = url, .headers = {{"Content-Type", "application/json"}}};
    if (!body.is_null()) request.body = text;
    auto reply = client_.Do(request);
    if (!reply) return fail(reply.error());
    auto parsed = json::parse(reply->body, nullptr, false);
    if (reply->status != 200 || parsed.is_discarded()) return fail(std::to_string(reply->status) + " " + reply->body);
    return parsed;
  }

  http::HTTPClient client_{http::DialAndOverallLimits(5s, 60s)};
  std::unique_ptr<ChildProcess> driver_;
  std::string base_, session_, error_;
};

class TelemetryPageInABrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SKYFOLD_PORT", "0", 1);
    auto running = httpserver::RunHTTPServer("dev", users);
    ::unsetenv("SKYFOLD_PORT");
    ASSERT_TRUE(running) << running.error().message();
    server = std::move(*running);
    origin = "http://127.0.0.1:" + std::to_string(server->Port());
    browser = std::make_unique<Browser>(profile.path(), downloads.path());
    ASSERT_EQ(browser->error(), "");
  }
  void TearDown() override {
    browser.reset();
    if (server) server->Shutdown();
  }

  // A running user as the start-up brings one up, without a sync root behind it.
  std::shared_ptr<usercontext::UserContext> start(const std::string& id) {
    auto info = std::make_shared<usercontext::UserInfo>();
    info->UserID = id;
    info->SyncRootPath = "C:\\Users\\" + id + "\\Zembrix";
    auto user = usercontext::NewUserContext(
        {.Ctx = Context::background(), .UserInfo = info, .DriveFuncs = drivehttp::NewDriveInterfaceFuncs()});
    users.Store(id, user);
    return user;
  }

  void openPage() {
    browser->open(origin + "/telemetry");
    ASSERT_TRUE(browser->waitUntil("window.htmx && document.readyState === 'complete'"));
  }

  // The text of the panel.
  std::string panel() { return browser->run("return document.querySelector('#tab-panel').innerText;").get<std::string>(); }
  void openTab(const std::string& view, const std::string& shows) {
    browser->click(".tab[data-tab-name=\"" + view + "\"]");
    ASSERT_TRUE(browser->waitUntil("document.querySelector('#tab-panel').innerText.includes(" + json(shows).dump() + ")"))
        << view << ": " << panel();
  }
  zx::testing::TestDir profile{"zx-chromium"};
  zx::testing::TestDir downloads{"zx-downloads"};
  usercontext::UserContextMap users;
  std::unique_ptr<httpserver::Server> server;
  std::string origin;
  std::unique_ptr<Browser> browser;
};

TEST_F(TelemetryPageInABrowser, UsersTabsRefreshAndCollapseStatesWorkAsAPersonUsesThem) {
  // No user yet: the waiting bar, disabled tabs, the panel's hint.
  openPage();
  EXPECT_EQ(browser->run("return document.querySelector('#user-list').innerText.trim();"),
            "No users connected - waiting...");
  EXPECT_EQ(browser->run("return [...document.querySelectorAll('.tab')].every(t => t.disabled);"), true);
  EXPECT_EQ(browser->run("return document.querySelector('#tab-panel').innerText.trim();"),
            "Select a user to view telemetry data");

  // A user started now shows up without a reload; a click selects it.
  start("b");
  ASSERT_TRUE(browser->waitUntil("document.querySelector('#user-list [data-user-id=\"b\"]')", 15s));
  browser->click("#user-list [data-user-id=\"b\"]");
  ASSERT_TRUE(browser->waitUntil("document.querySelector('#tab-panel').innerText.includes('File States')"));
  EXPECT_EQ(browser->run("return [...document.querySelectorAll('.tab')].some(t => t.disabled);"), false);
  EXPECT_EQ(browser->run("return document.querySelector('.tab.active').dataset.tabName;"), "overview");
  EXPECT_EQ(browser->run("return document.querySelector('.user-list-item.selected').dataset.userId;"), "b");

  // A second user: the page lists both by id and opens on the first.
  auto a = start("a");
  osutil::WriteBlockedTrackerItem item;
  item.WriteBlockCauses = {osutil::WriteBlockCause::ZembrixLock};
  a->WriteBlockTracker->BlockedMap->Store("C:\\Users\\a\\Zembrix\\locked.docx", item);
  openPage();
  EXPECT_EQ(browser->run("return [...document.querySelectorAll('.user-list-item')].map(i => i.dataset.userId);"),
            json::array({"a", "b"}));
  EXPECT_EQ(browser->run("return document.querySelector('main').dataset.selectedUser;"), "a");
  EXPECT_EQ(browser->run("return document.querySelector('.user-list-item.selected').dataset.userId;"), "a");
  EXPECT_EQ(browser->run("return [...document.querySelectorAll('.tab')].map(t => [t.innerText, t.dataset.tabName, "
                         "t.dataset.autoRefresh]);"),
            json::parse(R"([["System Info","system-info","true"],["Overview","overview","true"],
              ["Hydration Progress","hydration","true"],["Events","events","true"],["Metrics","metrics","true"],
              ["Dry Run","dry-run","false"],["Query","query","false"],["Restore","restore","false"],
              ["Export Logs","export-logs","false"]])"));
  EXPECT_TRUE(browser->waitUntil("document.querySelector('#refresh-time').innerText !== 'just now'", 6s));

  // A section opened or closed stays so across a reload.
  const std::string section = "document.querySelector('[data-collapse-id=\"files-write-blocked\"]')";
  ASSERT_EQ(browser->run("return " + section + ".open;"), false);
  browser->click("[data-collapse-id=\"files-write-blocked\"] > summary");
  ASSERT_TRUE(browser->waitUntil(section + ".open"));
  openPage();
  EXPECT_EQ(browser->run("return " + section + ".open;"), true);
  browser->click("[data-collapse-id=\"files-write-blocked\"] > summary");
  ASSERT_TRUE(browser->waitUntil("!" + section + ".open"));
  openPage();
  EXPECT_EQ(browser->run("return " + section + ".open;"), false);
  EXPECT_EQ(browser->run("return JSON.parse(localStorage.getItem('telemetry-collapse-state'))['files-write-blocked'];"),
            false);

  // Nothing was fetched from off the machine: every request that goes over a network (not the
  // browser's own chrome:// pages or data: addresses) went to the provider.
  const auto urls = browser->requestedURLs();
  EXPECT_NE(std::find(urls.begin(), urls.end(), origin + "/telemetry/static/htmx.min.js"), urls.end());
  for (const auto& url : urls) {
    if (std::regex_search(url, std::regex("^(https?|wss?|ftp):", std::regex::icase))) {
      EXPECT_TRUE(url.starts_with(origin + "/")) << url;
    }
  }
}

// The tabs that show state reload themselves every 5 seconds; the forms keep what was typed.
TEST_F(TelemetryPageInABrowser, StateTabsRefreshThemselvesAndFormsKeepTheirText) {
  auto a = start("a");
  a->Telemetry = telemetry::NewCollector(true);
  openPage();

  openTab("events", "No callback events recorded");
  a->Telemetry->RecordCallbackEvent("FetchData", 3, "a", "C:\\Users\\a\\Zembrix\\new.txt", "t-1");
  EXPECT_TRUE(browser->waitUntil("document.querySelector('#tab-panel').innerText.includes('new.txt')", 12s)) << panel();

  openTab("hydration", "No active downloads.");
  auto job = usercontext::NewHydrateJob(a->Ctx);
  job->FullPath = "C:\\Users\\a\\Zembrix\\big.iso";
  job->RequestID = "req-1";
  a->OnGoingDownloading->Store(job->FullPath, job);
  EXPECT_TRUE(browser->waitUntil("document.querySelector('#tab-panel').innerText.includes('big.iso')", 12s)) << panel();

  openTab("metrics", "Callbacks");
  a->Telemetry->RecordCallbackEvent("RenameCompletion", 4, "a", "C:\\Users\\a\\Zembrix\\x", "t-2");
  EXPECT_TRUE(browser->waitUntil("document.querySelector('#tab-panel').innerText.includes('RenameCompletion')", 12s))
      << panel();

  openTab("system-info", "Uptime");
  const std::string uptime = "[...document.querySelectorAll('#tab-panel .row')].find(r => r.innerText.includes('Uptime'))"
                             ".querySelector('.value').innerText";
  const std::string first = browser->run("return " + uptime + ";").get<std::string>();
  EXPECT_TRUE(browser->waitUntil(uptime + " !== " + json(first).dump(), 12s)) << first;

  // A refresh period of the page's own clock passes over each form: the field typed into is
  // still the page's, with its text.
  for (const std::string view : {"query", "restore"}) {
    openTab(view, view == "query" ? "Query entry events and state" : "Restore Placeholder");
    browser->run("window.typed = document.querySelector('#tab-panel input[name=\"path\"]');"
                 "window.typed.value = 'C:\\\\typed\\\\by hand'; window.typedAt = performance.now();");
    ASSERT_TRUE(browser->waitUntil("performance.now() - window.typedAt > 5500", 20s));
    EXPECT_EQ(browser->run("return document.querySelector('#tab-panel').contains(window.typed);"), true) << view;
    EXPECT_EQ(browser->run("return window.typed.value;"), "C:\\typed\\by hand") << view;
  }
}

// The dry run shows that it runs and then its result by itself; the export link saves the archive.
TEST_F(TelemetryPageInABrowser, TheDryRunReportsByItselfAndTheLogsDownloadAsOneArchive) {
  zx::testing::TestDir volume{"zx-volume-c"};
  ::setenv("ZX_VOLUME_C", volume.path().c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(volume.path()) / "Users" / "a" / "Zembrix");
  auto a = start("a");
  openPage();

  // Held by a rescan in progress, the run waits, and the page says so.
  std::unique_lock rescan(*a->RescanMutex);
  openTab("dry-run", "Check for drift");
  browser->click("#tab-panel button");
  EXPECT_TRUE(browser->waitUntil("document.querySelector('#dry-run-result').innerText.includes('running in the background')"))
      << panel();
  rescan.unlock();
  EXPECT_TRUE(browser->waitUntil("document.querySelector('#dry-run-result').innerText.includes('drifted item(s) found')"))
      << panel();

  zx::testing::TestDir appData{"zx-localappdata"};
  const auto logs = std::filesystem::path(appData.path()) / "Zembrix" / "drive" / "logs";
  std::filesystem::create_directories(logs);
  std::ofstream(logs / "navwatch.log") << "navigations\n";
  std::ofstream(logs / "Skyfold_dev_a.json") << "{\"msg\":\"mine\"}\n";
  ::setenv("LOCALAPPDATA", appData.path().c_str(), 1);
  openTab("export-logs", "Download Logs");
  browser->click("#tab-panel a[download]");
  const auto saved = std::filesystem::path(downloads.path()) / "logs_a.zip";
  // The browser reserves the name with an empty file while the download is still running.
  std::vector<zip::testing::ZipEntry> entries;
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] {
        entries = zip::testing::ReadZip(saved.string());
        return !entries.empty();
      },
      kDeadline));
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(zip::testing::Names(entries), (std::vector<std::string>{"navwatch.log", "Skyfold_dev_a.json"}));
  ::unsetenv("ZX_VOLUME_C");
}

}  // namespace telemetry_browser_test
}  // namespace zx::skyfold::testing
