#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/net/http_server.hpp"
#include "common/test_wait.hpp"
#include "updater/proxy_manager/proxy_manager.hpp"
#include "updater/src/context/log_facade.hpp"

namespace zx::updater::proxy_manager {
namespace {

using K = ProxyKind;

std::string answering(std::string_view answer) {
  return "function FindProxyForURL(url, host) { return '" + std::string(answer) + "'; }";
}

// Serves PAC scripts by name over loopback and counts the fetches.
class SystemProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("GET", "/{name}", [this](const net::HttpRequest& req) {
      ++fetches_;
      std::lock_guard lock(mu_);
      auto it = scripts_.find(std::string(req.param("name")));
      if (it == scripts_.end()) return net::HttpResponse::Text(404, "function FindProxyForURL() { return 'PROXY nf:1'; }");
      return net::HttpResponse::Text(200, it->second);
    });
    ASSERT_TRUE(server_.Start());
    PacLimits limits;
    limits.helper = ZX_UPDATER_PAC;
    limits.evaluation = std::chrono::milliseconds(1500);
    set_pac_limits(limits);
    previous_ = context::set_log_sink([this](const context::LogRecord& r) {
      std::lock_guard lock(mu_);
      if (r.level == context::LogLevel::Warn) warnings_.push_back(r.text);
      if (r.level == context::LogLevel::Debug && r.target == "proxy_manager") debug_.push_back(r.text);
    });
  }
  void TearDown() override {
    context::set_log_sink(std::move(previous_));
    set_pac_limits({});
  }
  std::string serve(const std::string& name, std::string script) {
    std::lock_guard lock(mu_);
    scripts_[name] = std::move(script);
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + name;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return std::exchange(warnings_, {});
  }
  std::vector<std::string> debug() {
    std::lock_guard lock(mu_);
    return std::exchange(debug_, {});
  }

  net::HttpServer server_;
  std::atomic<int> fetches_{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> scripts_;
  std::vector<std::string> warnings_, debug_;
  context::LogSink previous_;
};

TEST_F(SystemProxies, EachRuleOfTheAnswerBecomesAProxyOrAWarning) {
  struct Case {
    std::string_view answer;
    std::vector<std::string> want;
    std::vector<std::string> warnings;
  } cases[] = {
      {"PROXY a.example:1; DIRECT", {"http://a.example:1/"}, {}},
      {"PROXY a.example:1;PROXY b.example:2", {"http://a.example:1/", "http://b.example:2/"}, {}},
      {"DIRECT", {}, {}},
      {"HTTP h.example:8080; HTTPS s.example:443", {"http://h.example:8080/", "https://s.example/"}, {}},
      {"SOCKS s.example:1080; SOCKS5 t.example:1", {}, {"invalid rule SOCKS s.example:1080", "invalid rule SOCKS5 t.example:1"}},
      {"proxy a.example:1; direct", {}, {"invalid rule proxy a.example:1", "invalid rule direct"}},
      {"PROXY", {}, {"invalid rule PROXY"}},
      {"PROXY a.example:1;", {"http://a.example:1/"}, {"invalid rule "}},
      {"PROXY a.example:bad; PROXY b.example:2", {"http://b.example:2/"},
       {"Error invalid port number for url a.example:bad at rule PROXY a.example:bad"}},
      {"PROXY\ta.example:1", {}, {"invalid rule PROXY\ta.example:1"}},
  };
  for (const auto& c : cases) {
    const std::string script = answering(c.answer);
    const auto pac = serve("rules.pac", script);
    EXPECT_EQ(get_system_proxies({{K::AutoConfigScript, pac}}, "https://registry.example/packages/a"), c.want)
        << c.answer;
    EXPECT_EQ(warnings(), c.warnings) << c.answer;
    EXPECT_EQ(debug(), std::vector<std::string>{script}) << "the script is recorded whole";
  }
}

TEST_F(SystemProxies, ScriptsComeFirstThenTheManualProxiesOfTheScheme) {
  const auto pac = serve("first.pac", answering("PROXY pac.example:1"));
  const std::vector<ProxyConfiguration> settings = {{K::AllTargets, "http://all.example:3/"},
                                                    {K::HttpTargets, "http://plain.example:4/"},
                                                    {K::HttpsTargets, "http://secure.example:5/"},
                                                    {K::AutoConfigScript, pac}};
  EXPECT_EQ(get_system_proxies(settings, "https://registry.example/"),
            (std::vector<std::string>{"http://pac.example:1/", "http://all.example:3/", "http://secure.example:5/"}));
  EXPECT_EQ(get_system_proxies(settings, "http://registry.example/"),
            (std::vector<std::string>{"http://pac.example:1/", "http://all.example:3/", "http://plain.example:4/"}));
  EXPECT_EQ(fetches_.load(), 2) << "the script is fetched anew for every request";
  EXPECT_TRUE(get_system_proxies({}, "https://registry.example/").empty());
}

TEST_F(SystemProxies, TheScriptSeesTheRequestURLAsParsed) {
  const auto pac = serve("echo.pac",
                         "function FindProxyForURL(url, host) { return host == 'registry.example' && "
                         "url == 'https://registry.example/packages/a' ? 'PROXY yes.example:1' : 'PROXY no.example:1'; }");
  EXPECT_EQ(get_system_proxies({{K::AutoConfigScript, pac}}, "https://registry.example/packages/a"),
            std::vector<std::string>{"http://yes.example:1/"});
}

TEST_F(SystemProxies, AScriptThatCannotBeUsedCostsOnlyItself) {
  PacLimits limits = pac_limits();
  limits.max_script = 64 * 1024;
  set_pac_limits(limits);
  const auto good = serve("good.pac", answering("PROXY good.example:1"));
  struct Case {
    std::string what, url, warning_start;
  } cases[] = {
      {"syntax error", serve("broken.pac", "function FindProxyForURL(url, host) {"), "pac parse failed!"},
      {"no function", serve("empty.pac", "var x = 1;"), "pac script gave no answer!"},
      {"throws", serve("throws.pac", "function FindProxyForURL() { throw 'no'; }"), "pac script gave no answer!"},
      {"loops", serve("loop.pac", "function FindProxyForURL() { while (true) {} }"),
       "pac script evaluation stopped after 1500 ms"},
      {"too large", serve("large.pac", answering("DIRECT") + "//" + std::string(100 * 1024, 'x')),
       "failed to fetch pac script: Get \""},
      {"answer too large",
       serve("chatty.pac", "function FindProxyForURL() { var s = 'PROXY a:1'; while (s.length < 70000) s += s; return s; }"),
       "pac script answer longer than 65536 bytes"},
      {"not the web", "file:///etc/passwd", "failed to fetch pac script file:///etc/passwd: only http and https"},
      {"no server", "http://127.0.0.1:1/proxy.pac", "failed to fetch pac script: Get \""},
      {"password kept out", "ftp://me:secret@127.0.0.1/x.pac", "failed to fetch pac script ftp://127.0.0.1/x.pac: only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_system_proxies({{K::AutoConfigScript, c.url}, {K::AutoConfigScript, good}, {K::AllTargets, "http://m:1/"}},
                                 "http://registry.example/"),
              (std::vector<std::string>{"http://good.example:1/", "http://m:1/"}))
        << c.what;
    auto seen = warnings();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_TRUE(seen[0].starts_with(c.warning_start)) << c.what << ": " << seen[0];
  }
}

TEST_F(SystemProxies, AScriptThatAllocatesWithoutEndFailsWithinItsMemoryAndTheRequestGoesDirect) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime leaves no way to bound the helper's memory";
#endif
  // Each turn a new string of a MiB: without a limit, gigabytes within the time limit.
  const auto hog = serve("hog.pac",
                         "function FindProxyForURL() { var a = []; var s = 'x'; for (var i = 0; i < 20; i++) s += s;"
                         " while (true) a.push(s + a.length); }");
  PacLimits limits = pac_limits();
  limits.evaluation = std::chrono::seconds(60);  // it ends by its memory, long before
  set_pac_limits(limits);
  EXPECT_EQ(get_system_proxies({{K::AutoConfigScript, hog}}, "http://registry.example/"), std::vector<std::string>{});
  auto seen = warnings();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0] == "pac script gave no answer!" || seen[0].starts_with("pac helper ended with status"))
      << "\"" << seen[0] << "\"";
  rusage children{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 256 * 1024) << "kB at the helper's peak";
}

bool helper_running(pid_t main) {
  std::ifstream children(fmt::format("/proc/{}/task/{}/children", main, main));
  for (pid_t child; children >> child;) {
    std::ifstream comm(fmt::format("/proc/{}/comm", child));
    std::string name;
    if (std::getline(comm, name) && name == "updater_pac") return true;
  }
  return false;
}

TEST_F(SystemProxies, TheServiceStoppingCutsOffAnEvaluationInFlight) {
  PacLimits limits = pac_limits();
  limits.evaluation = std::chrono::seconds(60);
  set_pac_limits(limits);
  const auto loops = serve("loop.pac", "function FindProxyForURL() { while (true) {} }");
  auto [stopping, stop] = with_cancel(Context::background());
  // Once the helper runs: it is a child of this test's main thread.
  std::thread stopper([stop = stop, main = ::getpid()] {
    EXPECT_TRUE(zx::testing::WaitFor([&] { return helper_running(main); }, std::chrono::seconds(30)));
    stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get_system_proxies({{K::AutoConfigScript, loops}}, "http://registry.example/", stopping),
            std::vector<std::string>{});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  stopper.join();
  auto seen = warnings();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "pac script evaluation stopped: the service is stopping");
}

TEST_F(SystemProxies, ABodyIsTheScriptWhateverTheStatus) {
  EXPECT_EQ(get_system_proxies({{K::AutoConfigScript, serve("x", "") + "missing.pac"}}, "http://registry.example/"),
            std::vector<std::string>{"http://nf:1/"});
}

}  // namespace
}  // namespace zx::updater::proxy_manager
