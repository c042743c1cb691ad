// The log export over real HTTP: the archive a download gets from the logs folder, in the
// running mode, and the one export per user at a time.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "common/net/http_server.hpp"
#include "common/test_dir.hpp"
#include "common/test_hooks.hpp"
#include "common/test_wait.hpp"
#include "common/zip/zip_reading.hpp"
#include "provider/shell_extension_interface/httpserver/router.hpp"
#include "tests/provider/http_server_world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace fsys = std::filesystem;
using zip::testing::CentralDirectory;
using zip::testing::Gzipped;
using zip::testing::Names;
using zip::testing::ReadZipBytes;

// LocalAppData for the test, with the logs folder beneath it.
struct LogsFolder {
  zx::testing::TestDir dir{"export_logs"};
  LogsFolder() { ::setenv("LOCALAPPDATA", dir.path().c_str(), 1); }
  ~LogsFolder() { ::unsetenv("LOCALAPPDATA"); }
  fsys::path logs() const { return fsys::path(dir.path()) / "Zembrix" / "drive" / "logs"; }
  void put(const std::string& name, const std::string& bytes) const {
    fsys::create_directories(logs());
    std::ofstream(logs() / name, std::ios::binary) << bytes;
  }
};

// Every entry Deflate, with its DOS date and time 0.
void expectDeflatedWithoutTimes(const std::string& archive) {
  auto records = CentralDirectory(archive);
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.method, 8) << r.name;
    EXPECT_EQ(r.dosTime, 0) << r.name;
    EXPECT_EQ(r.dosDate, 0) << r.name;
  }
}

std::string exportTarget(const std::string& userID) { return "/user/export-logs?user_id=" + url::query_escape(userID); }

TEST_F(HttpServerInTheWorld, TheExportTakesTheRunningModesFilesOfTheUserAndOnlyRegularOnes) {
  LogsFolder f;
  const std::string u = kDemoUser;
  f.put("navwatch.log", "navigations\n");
  f.put("skyfold_dev.log", "provider text log\n");
  f.put("skyfold_prod.log", "another mode\n");
  f.put("filesync_dev_" + u + ".json", "drive client\n");
  f.put("Skyfold_dev_" + u + ".json", "current\n");
  f.put("Skyfold_dev_" + u + "-2024-01-02T03-04-05.678.json.gz", Gzipped("rotated\n"));
  f.put("Skyfold_prod_" + u + ".json", "prod run\n");
  f.put("Skyfold_dev_x" + u + ".json", "another user\n");
  // A link in the folder's place of a fixed name, and a folder named like a user file.
  f.put("../secret.txt", "not a log\n");
  fsys::create_symlink(f.logs() / ".." / "secret.txt", f.logs() / "navwatch.stderr.log");
  fsys::create_directory(f.logs() / ("Skyfold_dev_" + u + ".log"));

  net::testing::Conn conn(server->Port());
  auto res = conn.send(boost::beast::http::verb::get, exportTarget(u));
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(res[boost::beast::http::field::content_type], "application/zip");
  EXPECT_EQ(res[boost::beast::http::field::cache_control], "no-store");
  EXPECT_EQ(res["Content-Disposition"], "attachment; filename=\"logs_" + u + ".zip\"");
  const std::string archive = res.body();
  auto entries = ReadZipBytes(archive);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"skyfold_dev.log", "navwatch.log",
                                                       "Skyfold_dev_" + u + "-2024-01-02T03-04-05.678.json",
                                                       "Skyfold_dev_" + u + ".json", "filesync_dev_" + u + ".json"}));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].content, "navigations\n");
  EXPECT_EQ(entries[2].content, "rotated\n");
  expectDeflatedWithoutTimes(archive);

  // A rotated file that is not gzip keeps its entry empty; the export goes on with the next file.
  f.put("Skyfold_dev_" + u + "-2024-01-03T03-04-05.678.json.gz", "not gzip");
  auto again = ReadZipBytes(get(exportTarget(u)).body);
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[3].name, "Skyfold_dev_" + u + "-2024-01-03T03-04-05.678.json");
  EXPECT_EQ(again[3].content, "");
  EXPECT_EQ(again.back().name, "filesync_dev_" + u + ".json");
}

// The job of an export ends before its answer does: the next export, asked as soon as the
// archive is in, is served.
TEST_F(HttpServerInTheWorld, AnExportAskedAsSoonAsTheLastOneIsInIsServed) {
  LogsFolder f;
  f.put("navwatch.log", "navigations\n");
  for (int i = 0; i < 100; ++i) {
    const auto answer = get(exportTarget(kDemoUser));
    ASSERT_EQ(answer.status, 200) << "export " << i << ": " << answer.body;
  }
}

TEST_F(HttpServerInTheWorld, AnExportThatCannotStartAnswersBeforeOrAfterItsStatus) {
  LogsFolder f;
  users.Store("a\"b\\c", user);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const Case& c : {
           Case{"/user/export-logs", 400, "failed to extract user_id from request: missing user_id argument\n"},
           Case{exportTarget("nobody"), 400, "user with ID nobody not found in users context map\n"},
           // No logs folder: the status is sent before the folder is looked at.
           Case{exportTarget(kDemoUser), 200, ""},
       }) {
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  net::testing::Conn conn(server->Port());
  auto quoted = conn.send(boost::beast::http::verb::get, exportTarget("a\"b\\c"));
  EXPECT_EQ(quoted["Content-Disposition"], "attachment; filename=\"logs_a\\\"b\\\\c.zip\"");
  users.Delete("a\"b\\c");
}

// A download whose client reads nothing keeps the export running; a second one is refused until
// the first connection goes.
TEST_F(HttpServerInTheWorld, ASecondExportOfTheUserWhileOneStreamsIsRefused) {
  LogsFolder f;
  std::string noise(24 << 20, '\0');
  std::mt19937 random(7);
  for (auto& c : noise) c = static_cast<char>(random());
  f.put("navwatch.log", noise);

  boost::asio::io_context io;
  auto slow = std::make_unique<boost::asio::ip::tcp::socket>(io);
  slow->open(boost::asio::ip::tcp::v4());
  slow->set_option(boost::asio::socket_base::receive_buffer_size(4096));
  slow->connect({boost::asio::ip::make_address("127.0.0.1"), server->Port()});
  const std::string request = "GET " + exportTarget(kDemoUser) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server->Port()) + "\r\n\r\n";
  boost::asio::write(*slow, boost::asio::buffer(request));
  boost::asio::streambuf head;
  boost::asio::read_until(*slow, head, "\r\n\r\n");
  EXPECT_NE(std::string(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()))
                .find("HTTP/1.1 200"),
            std::string::npos);

  auto refused = get(exportTarget(kDemoUser));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "a log export job is already in progress for this user\n");

  slow.reset();
  EXPECT_TRUE(zx::testing::WaitFor([&] { return get(exportTarget(kDemoUser)).status == 200; }));
}

// A writer that fails partway through leaves an archive without its listing: the download is
// cut off, never ended as a whole 200, and the export job ends with it.
TEST_F(HttpServerInTheWorld, AWriterFailureCutsTheDownloadOff) {
  ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_EXPORT_ZIP_LIMIT");
  LogsFolder f;
  std::string noise(1 << 20, '\0');
  std::mt19937 random(11);
  for (auto& c : noise) c = static_cast<char>(random());
  f.put("skyfold_dev.log", "provider text log\n");
  f.put("navwatch.log", noise);

  ::setenv("ZX_SKYFOLD_EXPORT_ZIP_LIMIT", "4096", 1);
  net::testing::Conn conn(server->Port());
  EXPECT_THROW(conn.send(boost::beast::http::verb::get, exportTarget(kDemoUser)), boost::system::system_error);
  ::unsetenv("ZX_SKYFOLD_EXPORT_ZIP_LIMIT");

  // The archive of the first export answered whole: a second one at once may still find that
  // export's job ending.
  std::string archive;
  EXPECT_TRUE(zx::testing::WaitFor([&] {
    auto answer = get(exportTarget(kDemoUser));
    if (answer.status != 200) return false;
    archive = std::move(answer.body);
    return true;
  }));
  EXPECT_EQ(ReadZipBytes(archive).size(), 2u);
}

// The prod server of the same router, on a free port: the example folder of user u1.
TEST(LogExportInProd, TheArchiveHoldsTheFixedFileAndTheRotatedFileInflated) {
  LogsFolder f;
  f.put("navwatch.log", "listener\n");
  f.put("Skyfold_prod_u1-2024-01-02T03-04-05.678.json.gz", Gzipped("{\"msg\":\"rotated\"}\n"));
  f.put("Skyfold_dev_u1.json", "dev mode\n");
  f.put("Skyfold_prod_u2.json", "another user\n");

  usercontext::UserContextMap users;
  auto info = std::make_shared<usercontext::UserInfo>();
  info->UserID = "u1";
  users.Store("u1", usercontext::NewUserContext({.Ctx = Context::background(), .UserInfo = info}));
  net::HttpServerOptions options;
  auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
  options.front = [bound](const net::HttpRequest& r) { return httpserver::frontOf(r, bound->load()); };
  net::HttpServer http(options);
  auto router = httpserver::NewRouter(http, users, zx::log::Entry(), "prod");
  ASSERT_TRUE(http.Start());
  bound->store(http.port());

  net::testing::Conn conn(http.port());
  auto res = conn.send(boost::beast::http::verb::get, exportTarget("u1"));
  ASSERT_EQ(res.result_int(), 200u);
  auto entries = ReadZipBytes(res.body());
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"navwatch.log", "Skyfold_prod_u1-2024-01-02T03-04-05.678.json"}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].content, "{\"msg\":\"rotated\"}\n");
  expectDeflatedWithoutTimes(res.body());

  auto tab = conn.send(boost::beast::http::verb::get, "/telemetry?view=export-logs&user=u1");
  EXPECT_NE(tab.body().find("skyfold_prod.log"), std::string::npos) << tab.body();
  EXPECT_NE(tab.body().find("download=\"logs_u1.zip\""), std::string::npos) << tab.body();
  EXPECT_NE(tab.body().find("href=\"/user/export-logs?user_id=u1\""), std::string::npos) << tab.body();
  http.Stop();
}

}  // namespace
}  // namespace zx::skyfold::testing
