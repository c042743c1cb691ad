/*
 * Checks the transport, the recognition of name conflicts and the configuration of the modes. The
 * transport tests each start their own FakeDaemon, send real requests to its base URL and then
 * look at the result or at the request it kept. Two of the tests change state that the whole
 * process shares, the call limit and the environment, and put it back for the tests that follow.
 */
#include "provider/drive_interface/drivehttp/transport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "provider/drive_interface/drivehttp/errors.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"

namespace zx::skyfold::drivehttp {
namespace {

// A drive client that answers every route as told and keeps what it was sent.
struct FakeDaemon {
  net::HttpServer server;
  // Guards seen and parked, which the handlers fill while the test reads on its own thread.
  std::mutex mu;
  std::vector<net::HttpRequest> seen;

  FakeDaemon() {
    server.Handle("PUT", "/status/{code}", [this](const net::HttpRequest& req) {
      keep(req);
      net::HttpResponse r;
      r.status = std::stoi(req.params.at("code"));
      // HTTP allows no body with a 204, so this reply stays empty.
      if (r.status != 204) r.body = "broken";
      return r;
    });
    server.Handle("PUT", "/echo", [this](const net::HttpRequest& req) {
      keep(req);
      return net::HttpResponse::Text(200, "fine");
    });
    server.Handle("PUT", "/create/cloud/dir", [this](const net::HttpRequest& req) {
      keep(req);
      return net::HttpResponse::Text(409, conflictBody);
    });
    server.Handle("PUT", "/upload/cloud/file/start", [this](const net::HttpRequest& req) {
      keep(req);
      return net::HttpResponse::Text(409, conflictBody);
    });
    // Holds on to the responder without answering, so the request stays open and the caller has to
    // give up by itself.
    server.HandleAsync("PUT", "/silent", [this](net::HttpRequest req, net::Responder r) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(req));
      parked.push_back(std::move(r));
    });
    EXPECT_TRUE(server.Start());
  }
  // The handlers reach mu, seen and parked through this, and those members are destroyed before
  // server, so the server is stopped first.
  ~FakeDaemon() { server.Stop(); }

  void keep(const net::HttpRequest& req) {
    std::lock_guard lock(mu);
    seen.push_back(req);
  }
  // Returns a copy, so the caller can read it without the lock. At least one request must have
  // been kept before, as back() on an empty vector is undefined.
  net::HttpRequest last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
  // Read when a request is answered, so one running server can serve a different body for each
  // case.
  std::string conflictBody;
  std::vector<net::Responder> parked;
};

// Uses 204 because it is a success in HTTP but not here, so a check for the whole 2xx range would
// fail this test.
TEST(Transport, OnlyStatus200IsSuccess) {
  FakeDaemon d;
  const Context ctx;
  auto noContent = CallHTTPNoRetBody(ctx, {}, d.server.base_url(), "/status/204");
  ASSERT_FALSE(noContent);
  auto httpErr = AsHTTPError(noContent.error());
  ASSERT_TRUE(httpErr);
  EXPECT_EQ(httpErr->StatusCode, 204);
  EXPECT_EQ(httpErr->Endpoint, "/status/204");
  EXPECT_TRUE(httpErr->Body.empty());
  EXPECT_EQ(noContent.error().message(), "endpoint /status/204 call failed with status 204. Body: ");

  auto serverError = CallHTTPEndByte(ctx, {}, d.server.base_url(), "/status/500");
  ASSERT_FALSE(serverError);
  // This text carries the reason phrase after the code, while the HTTPError text above ends its
  // status at the bare 204.
  EXPECT_EQ(serverError.error().message(),
            "endpoint /status/500 call failed with status 500 Internal Server Error. Body: broken");
  // CallHTTPEndByte fails with plain text, so callers cannot get the status code back through
  // AsHTTPError.
  EXPECT_FALSE(AsHTTPError(serverError.error()));

  auto ok = CallHTTPEndByte(ctx, {}, d.server.base_url(), "/echo");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "fine");
}

TEST(Transport, SendsEveryValueKindAsAMultipartField) {
  FakeDaemon d;
  const Context ctx;
  // An empty form must still go out as a multipart body that parses, just with no values in it.
  ASSERT_TRUE(CallHTTPNoRetBody(ctx, {}, d.server.base_url(), "/echo"));
  auto empty = d.last();
  auto emptyForm = net::ParseBodyForm(empty);
  ASSERT_TRUE(emptyForm) << emptyForm.error().message();
  EXPECT_TRUE(emptyForm->multipart);
  EXPECT_TRUE(emptyForm->values.empty());

  const Form form = {{"text", std::string("a b")}, {"signed", std::int64_t{-7}}, {"cursor", std::uint64_t{0}},
                     {"flag", true}, {"off", false}};
  ASSERT_TRUE(CallHTTPNoRetBody(ctx, form, d.server.base_url(), "/echo"));
  auto req = d.last();
  EXPECT_TRUE(req.headers.get("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  auto got = net::ParseBodyForm(req);
  ASSERT_TRUE(got);
  // Collecting the fields in a map makes the comparison independent of the order in which they
  // were sent.
  std::map<std::string, std::string> values(got->values.begin(), got->values.end());
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"text", "a b"}, {"signed", "-7"}, {"cursor", "0"}, {"flag", "true"}, {"off", "false"}}));
}

TEST(Transport, ASilentDaemonIsAbandonedAtTheLimit) {
  FakeDaemon d;
  SetCallTimeoutForTesting(std::chrono::milliseconds(300));
  auto res = CallHTTPNoRetBody(Context(), {}, d.server.base_url(), "/silent");
  // Restored before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the 300 ms limit to later tests in the same process.
  SetCallTimeoutForTesting(kCallTimeout);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("endpoint call failed: ")) << res.error().message();
  // The timeout can still be recognised after callHTTP has wrapped the error in its own text.
  EXPECT_TRUE(res.error().is(kErrTimeout)) << res.error().message();
}

TEST(Transport, ANameConflictIsRecognisedOnlyForAFolderCreation) {
  FakeDaemon d;
  LocalCreateRequest request;
  request.UserID = "demo@zembrix.test";
  request.Path = "C:\\sync\\Docs";
  request.EntryInfo.DriveFSType = "DIR";
  request.EntryInfo.Info.Version.assign(32, 7);
  request.EntryInfo.Info.LastLocalFSUpdate = std::chrono::system_clock::now();
  const auto funcs = LocalChangesFuncs{CallHTTPNoRetBody, CallHTTPNoRetBody, CallHTTPNoRetBody};
  // The same request is sent with both infos; is_dir alone makes the difference between creating a
  // folder and uploading a file.
  platform::fs::FileInfo folder{.is_dir = true}, file{};

  struct Case {
    std::string body;
    bool conflict;
  };
  // The first body has a space before and a newline after the JSON, which must not hide the
  // conflict. The other two are a body that is no JSON and a JSON error with a different message;
  // both must stay ordinary failures.
  const Case cases[] = {
      {" {\"error_message\":\"NAME_CONFLICT: taken\",\"server_last_mod_time\":\"2024-01-02T03:04:05Z\","
       "\"server_entry_uuid\":\"AAECAwQFBgcICQoLDA0ODw==\","
       "\"server_version\":\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\"}\n",
       true},
      {"not json", false},
      {"{\"error_message\":\"some other failure\"}", false},
  };
  for (const auto& c : cases) {
    d.conflictBody = c.body;
    auto dir = SendCreateRequest(folder, request, d.server.base_url(), funcs);
    ASSERT_FALSE(dir);
    auto conflict = AsCreateDirNameConflictError(dir.error());
    ASSERT_EQ(conflict.has_value(), c.conflict) << c.body;
    // Holds for the conflict case too: the richer error does not take the HTTPError away from
    // callers that look only for that.
    ASSERT_TRUE(AsHTTPError(dir.error())) << c.body;
    if (c.conflict) {
      EXPECT_EQ(dir.error().message(), "create cloud dir name conflict: NAME_CONFLICT: taken");
      // The ids are compared as raw bytes. The length 16 is given because the first byte is zero
      // and would otherwise end the string at once.
      EXPECT_EQ(conflict->ConflictInfo.ServerEntryUUID,
                std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
      EXPECT_EQ(conflict->ConflictInfo.ServerVersion, std::string(32, '\x01'));
      EXPECT_EQ(conflict->ConflictInfo.ServerLastModTime, "2024-01-02T03:04:05Z");
      EXPECT_EQ(conflict->HTTPErr.StatusCode, 409);
    }
    // A file upload answered alike is a plain HTTPError.
    auto upload = SendCreateRequest(file, request, d.server.base_url(), funcs);
    ASSERT_FALSE(upload);
    EXPECT_FALSE(AsCreateDirNameConflictError(upload.error())) << c.body;
    EXPECT_EQ(AsHTTPError(upload.error())->Endpoint, "/upload/cloud/file/start");
  }
}

// The first checks expect the built-in values, so the three variables must not be set when the
// test starts.
TEST(Modes, EachModeHasItsEndpointsAndOnlyDevelopmentModesReadTheEnvironment) {
  EXPECT_EQ(ZXConfig(ModeProd), (ZxConfig{"http://127.0.0.1:4003", "http://127.0.0.1:4420", 4420, 8765}));
  EXPECT_EQ(ZXConfig(ModeStaging), (ZxConfig{"http://127.0.0.1:6003", "http://127.0.0.1:6220", 6220, 8766}));
  EXPECT_EQ(ZXConfig(ModeDev), (ZxConfig{"http://127.0.0.1:2003", "http://127.0.0.1:2420", 2420, 8767}));
  // An unknown mode gives an empty configuration instead of falling back to one of the three known
  // ones.
  EXPECT_EQ(ZXConfig(ZembrixMode{"test"}), ZxConfig{});
  EXPECT_EQ(ZembrixMode{"test"}.GetDriveAddrFromMode(), "");
  EXPECT_EQ(ZembrixMode{"test"}.GetLocalWebAddrFromMode(), "");
  EXPECT_EQ(ModeDev.GetLocalWebAddrFromMode(), "http://127.0.0.1:2003");
  EXPECT_EQ(ModeStaging.GetDriveAddrFromMode(), "http://127.0.0.1:6220");
  EXPECT_EQ(ZXModeMap().size(), 3u);
  EXPECT_EQ(ZXModeMap().at("staging"), ModeStaging);

  ::setenv("DRIVE_DAEMON_ADDRESS", "http://127.0.0.1:39001", 1);
  ::setenv("LOCAL_WEBAPP_ADDRESS", "http://127.0.0.1:39002", 1);
  ::setenv("NAVWATCH_PORT", "39003", 1);
  // The drive port has no variable of its own: 39001 comes out of DRIVE_DAEMON_ADDRESS, while
  // 39003 is read from NAVWATCH_PORT.
  EXPECT_EQ(ZXConfig(ModeDev), (ZxConfig{"http://127.0.0.1:39002", "http://127.0.0.1:39001", 39001, 39003}));
  EXPECT_EQ(ZXConfig(ModeStaging).DriveDaemonPort, 39001);
  // The variables are still set here, and production ignores them.
  EXPECT_EQ(ZXConfig(ModeProd), (ZxConfig{"http://127.0.0.1:4003", "http://127.0.0.1:4420", 4420, 8765}));
  // A port must be a whole number from 1 to 65535 with nothing around it. 0 and 65536 lie just
  // outside that range, and "87a" and " 1" have extra characters; each of them brings back the
  // built-in 8767.
  for (const char* notAPort : {"0", "65536", "87a", "-1", " 1"}) {
    ::setenv("NAVWATCH_PORT", notAPort, 1);
    EXPECT_EQ(ZXConfig(ModeDev).NavwatchPort, 8767) << notAPort;
  }
  // The checks in this test are all EXPECT, which do not return on failure, so this clean-up is
  // reached even when one of them fails.
  for (const char* name : {"DRIVE_DAEMON_ADDRESS", "LOCAL_WEBAPP_ADDRESS", "NAVWATCH_PORT"}) ::unsetenv(name);
}

}  // namespace
}  // namespace zx::skyfold::drivehttp
