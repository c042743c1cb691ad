#include "shell_extension/client/skyfold_http_client.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net/test_ports.hpp"
#include "common/test_hooks.hpp"
#include "platform/shell/debug_output.hpp"
#include "platform/win32/testing.hpp"
#include "platform/winhttp/winhttp.hpp"
#include "shell_extension/client/debug_line.hpp"
#include "shell_extension/client/form_body.hpp"
#include "shell_extension/client/testing.hpp"

namespace zx::shell_extension {
namespace {

using platform::shell::testing::DebugLines;
using testing::RouteServer;


class SkyfoldClient : public ::testing::Test {
 protected:
  void SetUp() override { ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS"); }
  void ProbeOn(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    ::setenv("ZX_SKYFOLD_PROBE_PORTS", fmt::format("{},{},{}", a, b, c).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZX_SKYFOLD_PROBE_PORTS");
    EXPECT_EQ(platform::winhttp::testing::OpenHandles(), 0);
  }
  bool Logged(std::string_view text) {
    for (const auto& line : DebugLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  platform::win32::testing::TempWindows win;
};

std::u16string Url(std::uint16_t port) { return WideOf(fmt::format("http://127.0.0.1:{}", port)); }

TEST_F(SkyfoldClient, TheSearchPassesOverAnswersThatAreNotExactlyPong) {
  struct Case {
    const char* name;
    net::HttpResponse first;
  };
  const Case cases[] = {
      {"capitals", net::HttpResponse::Text(200, "PONG")},
      {"line break", net::HttpResponse::Text(200, "pong\n")},
      {"error page", net::HttpResponse::Text(404, "<html>not found</html>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteServer first(c.first), second(net::HttpResponse::Text(200, "pong")), third;
    ProbeOn(first.port(), second.port(), third.port());
    SkyfoldHttpClient client;
    ASSERT_TRUE(client.Initialize());
    EXPECT_EQ(client.serviceUrl(), Url(second.port()));
    EXPECT_EQ(first.seen().size(), 1u);
    EXPECT_TRUE(third.seen().empty()) << "the search stops at the first pong";
    EXPECT_TRUE(Logged(fmt::format("Port {} open but service not available", first.port())));
    EXPECT_TRUE(Logged(fmt::format("Service found on port {}", second.port())));
  }
}

TEST_F(SkyfoldClient, OnlyTheThirdPortAnsweringIsFoundAndLaterRequestsGoThere) {
  RouteServer third;
  ProbeOn(net::testing::ClosedLoopbackPort(), net::testing::ClosedLoopbackPort(), third.port());
  SkyfoldHttpClient client;
  ASSERT_TRUE(client.Initialize());
  EXPECT_EQ(client.serviceUrl(), Url(third.port()));
  PlaceholderInfo info;
  EXPECT_TRUE(client.GetPlaceholderInfo(u"C:\\sync\\Zembrix-a@b.io\\f.txt", info));
  auto seen = third.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].route, "/shellextension/placeholder/info/get");
  // Both the probe and the request as the provider's Host and Origin checks want them.
  for (const auto& s : seen) {
    EXPECT_FALSE(s.origin);
    EXPECT_EQ(s.host, fmt::format("127.0.0.1:{}", third.port()));
    EXPECT_EQ(s.agent, "ZembrixShellExtension/1.0");
    EXPECT_EQ(s.contentType, "application/x-www-form-urlencoded; charset=utf-8");
  }
  EXPECT_EQ(seen[0].contentLength, "0");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(SkyfoldClient, WithNothingAnsweringInitializeFailsAndRequestsAreRefused) {
  ProbeOn(net::testing::ClosedLoopbackPort(), net::testing::ClosedLoopbackPort(), net::testing::ClosedLoopbackPort());
  SkyfoldHttpClient client;
  EXPECT_FALSE(client.Initialize());
  EXPECT_TRUE(Logged("No active service found on any port"));
  EXPECT_TRUE(Logged("FindActiveServiceUrl returned empty"));
  PlaceholderInfo info;
  EXPECT_FALSE(client.GetPlaceholderInfo(u"C:\\x", info));
  EXPECT_FALSE(client.LockFile(u"C:\\x"));
  EXPECT_FALSE(client.Ping());
}

TEST_F(SkyfoldClient, TheReplyEndsAtItsFirstZeroByte) {
  RouteServer first(net::HttpResponse::Text(200, std::string("pong\0tail", 9)));
  ProbeOn(first.port(), net::testing::ClosedLoopbackPort(), net::testing::ClosedLoopbackPort());
  SkyfoldHttpClient client;
  EXPECT_TRUE(client.Initialize());
  EXPECT_EQ(client.serviceUrl(), Url(first.port()));
}

std::size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(SkyfoldClient, AnAnswerWithoutEndIsCutOffAndTheNextCallIsAnsweredAsEver) {
  RouteServer server;
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  net::HttpResponse endless{200, {}, {}, {}, {}};
  endless.headers.set("Content-Type", "application/json");
  endless.stream = [produced](char* buffer, std::size_t n) -> Result<std::size_t> {
    std::memset(buffer, '[', n);
    *produced += n;
    return n;
  };
  server.Answer(endless);
  ProbeOn(server.port(), net::testing::ClosedLoopbackPort(), net::testing::ClosedLoopbackPort());
  SkyfoldHttpClient client;
  ASSERT_TRUE(client.Initialize());
  PlaceholderInfo info;
  EXPECT_FALSE(client.GetPlaceholderInfo(u"C:\\sync\\Zembrix-a@b.io\\f.txt", info));
  EXPECT_TRUE(Logged("[Zembrix] HTTP Response longer than 65536 bytes: not read\n"));
  EXPECT_LT(PeakResidentBytes(), std::size_t{256} << 20);

  server.Answer(net::HttpResponse::Json(200, R"({"ViewURL":"https://v/f"})"));
  EXPECT_TRUE(client.GetPlaceholderInfo(u"C:\\sync\\Zembrix-a@b.io\\f.txt", info));
  EXPECT_EQ(info.ViewURL, u"https://v/f");
  EXPECT_LT(produced->load(), std::size_t{256} << 20);
}

TEST_F(SkyfoldClient, TheFormCarriesTheUserIdAndThePathEncodedAsUtf8) {
  RouteServer server;
  ProbeOn(server.port(), net::testing::ClosedLoopbackPort(), net::testing::ClosedLoopbackPort());
  SkyfoldHttpClient client;
  ASSERT_TRUE(client.Initialize());
  EXPECT_TRUE(client.LockFile(u"C:\\sync\\Zembrix-jo-ann@example.com\\a b&\u00e9\U0001F600.txt"));
  EXPECT_TRUE(client.UnlockFile(u"C:\\elsewhere\\f.txt"));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].route, "/shellextension/placeholder/file/lock");
  EXPECT_EQ(seen[1].body,
            "user_id=jo-ann%40example.com&path=C%3A%5Csync%5CZembrix-jo-ann%40example.com%5Ca+b%26%C3%A9%F0%9F%98%80.txt");
  EXPECT_EQ(seen[1].contentLength, std::to_string(seen[1].body.size()));
  EXPECT_EQ(seen[2].route, "/shellextension/placeholder/file/unlock");
  EXPECT_EQ(seen[2].body, "user_id=&path=C%3A%5Celsewhere%5Cf.txt");
}

TEST_F(SkyfoldClient, ErrorAnswersCountAsRepliesButOnlyAnObjectIsPlaceholderInfo) {
  RouteServer server;
  ProbeOn(server.port(), net::testing::ClosedLoopbackPort(), net::testing::ClosedLoopbackPort());
  SkyfoldHttpClient client;
  ASSERT_TRUE(client.Initialize());
  server.Answer(net::HttpResponse::Text(500, "failed to lock or unlock file x"));
  EXPECT_TRUE(client.LockFile(u"C:\\sync\\Zembrix-a@b.io\\f.txt"));
  server.Answer(net::HttpResponse::Text(404, "not found"));
  PlaceholderInfo info;
  EXPECT_FALSE(client.GetPlaceholderInfo(u"C:\\sync\\Zembrix-a@b.io\\f.txt", info));
  EXPECT_TRUE(Logged("Zembrix Shell Extension: JSON parse error failed with "));
  server.Answer(net::HttpResponse::Json(
      200, R"({"ViewURL":"https://v/1","ShareURL":"","CopyLinkURL":"https://c/1","IsLocked":true,"LockedBy":"u2","FSType":"file"})"
           "\n"));
  ASSERT_TRUE(client.GetPlaceholderInfo(u"C:\\sync\\Zembrix-a@b.io\\f.txt", info));
  EXPECT_EQ(info, (PlaceholderInfo{u"https://v/1", u"", u"https://c/1", true, u"u2"}));
}

TEST(ExtractUserId, TakesTheFirstEmailLikeTextAfterItsFirstDash) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"C:\\Users\\x\\Zembrix-alice@example.com\\docs\\f.txt", u"alice@example.com"},
      {u"C:\\sync\\Zembrix-jo-ann@example.co.uk\\f", u"jo-ann@example.co.uk"},
      {u"C:\\bob@host.org\\Zembrix-alice@example.com\\f", u"bob@host.org"},
      {u"C:\\sync\\plain\\f.txt", u""},
      {u"C:\\sync\\Zembrix-a@b.c\\f", u""},  // a one-letter top-level part is not an address
      {u"C:\\x\\caf\u00e9-anne@x.io\\f", u"anne@x.io"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(ExtractUserId(path), id) << Utf8Of(path);
}

TEST(ParsePlaceholderInfo, ReadsTheKeysWithDefaultsAndRefusesOtherShapes) {
  platform::win32::testing::TempWindows win;
  struct Case {
    const char* reply;
    bool ok;
    const char* logged;  // the debug line's start, when one is expected
  };
  const Case cases[] = {
      {"{}", true, nullptr},
      {R"({"IsLocked":"yes"})", false, "JSON error"},
      {R"({"ViewURL":null})", false, "JSON error"},
      {"[]", false, "JSON error"},
      {"not found", false, "JSON parse error"},
      {"{} {}", false, "JSON parse error"},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto before = DebugLines().size();
    PlaceholderInfo info{u"x", u"y", u"z", true, u"w"};
    EXPECT_EQ(ParsePlaceholderInfo(WideOf(c.reply), info), c.ok);
    if (c.ok) {
      EXPECT_EQ(info, PlaceholderInfo{});
    }
    auto lines = DebugLines();
    if (c.logged == nullptr) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back().rfind(fmt::format("Zembrix Shell Extension: {} failed with ", c.logged), 0), 0u);
    }
  }
}

TEST(DebugLines, LongLinesAreCutToTheirBuffers) {
  platform::win32::testing::TempWindows win;
  DebugLine(std::u16string(300, u'x'));
  DebugLine(u"[Zembrix] " + std::u16string(600, u'y'), kLongLine);
  // A pair cut in half would leave a lone surrogate: the cut goes before it.
  DebugLine(std::u16string(254, u'z') + u"\U0001F600");
  DebugFailure("LockFile", std::string(2000, 'w'));
  auto lines = DebugLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(255, 'x'));
  EXPECT_EQ(lines[1].size(), 511u);
  EXPECT_EQ(lines[2], std::string(254, 'z'));
  EXPECT_EQ(lines[3].size(), 511u);
  EXPECT_EQ(lines[3].rfind("Zembrix Shell Extension: LockFile failed with www", 0), 0u);
}

}  // namespace
}  // namespace zx::shell_extension
