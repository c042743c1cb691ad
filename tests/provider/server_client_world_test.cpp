// The command line's client of the provider's server, against the loopback interface serving
// the demo user: replies decoded into their records, the server's refusals in the errors.

#include <gtest/gtest.h>

#include "provider/cli/server_client.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"
#include "tests/provider/http_server_world.hpp"

namespace zx::skyfold::testing {
namespace {

// Runs the command line's calls end to end: a test prepares files, pins, locks or job entries in
// the fixture's world, sends a call to the running server's port, and checks the decoded record or
// the error text. Results are asserted before they are dereferenced, so a refused call ends the
// test with its message. The second and third tests also pin down how the call helpers word their
// failures, which differs from one helper to another.
class ServerClientInTheWorld : public HttpServerInTheWorld {
 protected:
  // Asked of the running server on each use, so no test depends on a fixed port number.
  int port() const { return server->Port(); }
};

TEST_F(ServerClientInTheWorld, TheTypedCallsDecodeTheirRecordsThroughLocalhost) {
  auto root = cli::PlaceholderInfo(Context(), kDemoUser, syncRoot(), port());
  ASSERT_TRUE(root) << root.error().message();
  // The record carries the UUID as text, so the expected bytes are formatted before comparing.
  EXPECT_EQ(root->EntryUUID, uuid::format(userInfo->RootDirUUID));
  EXPECT_EQ(root->DriveFSType, "DIR");
  EXPECT_EQ(root->HasBeenCreatedOnServer, "1");

  const auto e = serverFile("report.txt", "quarterly figures");
  // Pinned before the call, so the reply has to reflect the placeholder's current state.
  ASSERT_TRUE(placeholder::SetPinStateFromPath(path("report.txt"), platform::cfapi::CF_PIN_STATE_PINNED, 0));
  auto standard = cli::PlaceholderStandardInfo(Context(), kDemoUser, path("report.txt"), port());
  ASSERT_TRUE(standard) << standard.error().message();
  EXPECT_EQ(standard->PinState, "CF_PIN_STATE_PINNED");
  // Zero although the server's file has 17 bytes of content: pinning alone has not brought the
  // data to disk here.
  EXPECT_EQ(standard->OnDiskDataSize, 0);
  EXPECT_GT(standard->FileIdentityLength, 0u);

  // The lock as the drive client reports it at the time of each call.
  auto links = cli::PlaceholderURLInfo(Context(), kDemoUser, path("report.txt"), port());
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_FALSE(links->IsLocked);
  EXPECT_EQ(links->FSType, "FILE");
  // The @ of the user ID arrives percent-encoded as %40. Only the tail is compared, which leaves
  // the rest of the link open.
  EXPECT_TRUE(links->ViewURL.ends_with("/f?user_id=demo%40zembrix.test")) << links->ViewURL;
  ASSERT_TRUE(lockAs(e, "bob@zembrix.test"));
  links = cli::PlaceholderURLInfo(Context(), kDemoUser, path("report.txt"), port());
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_TRUE(links->IsLocked);
  EXPECT_EQ(links->LockedBy, "bob@zembrix.test");

  // An ordinary file in the sync root gives a successful answer of false, unlike a missing path,
  // which is an error.
  ASSERT_TRUE(platform::fs::WriteFile(path("plain.txt"), "plain"));
  auto plain = cli::IsPlaceholder(Context(), kDemoUser, path("plain.txt"), port());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(*plain);
  // An error counts as false here, so a failed call fails the check too.
  EXPECT_TRUE(cli::IsPlaceholder(Context(), kDemoUser, path("report.txt"), port()).value_or(false));
}

TEST_F(ServerClientInTheWorld, RefusalsCarryTheStatusAndTheServersText) {
  const std::string missing = path("missing.txt");
  auto absent = cli::IsPlaceholder(Context(), kDemoUser, missing, port());
  ASSERT_FALSE(absent);
  const std::string text = absent.error().message();
  // Only the start is compared; what follows the last colon, the underlying cause, is left open.
  EXPECT_TRUE(text.starts_with("httpIsPlaceholder failed for path " + missing +
                               ": failed to call HTTP endpoint: endpoint /is_placeholder call failed with status 500 "
                               "Internal Server Error. Body: failed to check if path is placeholder: " +
                               missing + ": "))
      << text;

  // A path outside the sync root is refused with 400 rather than 500. The whole message is
  // compared, including the newline that ends the body.
  auto info = cli::PlaceholderInfo(Context(), kDemoUser, "C:\\Users\\demo\\x.txt", port());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "httpPlaceholderInfo failed for path C:\\Users\\demo\\x.txt: failed to call HTTP endpoint: endpoint "
            "/placeholder/info call failed with status 400 Bad Request. Body: path C:\\Users\\demo\\x.txt is outside "
            "the user's sync root\n");

  auto refused = cli::Call(Context(), {{"path", path("missing.txt")}}, port(), "/placeholder/dehydrate");
  ASSERT_FALSE(refused);
  // Through Call the status is the bare number, "500.", where the typed calls above add the reason
  // phrase.
  EXPECT_TRUE(refused.error().message().starts_with(
      "HTTP call failed: endpoint /placeholder/dehydrate call failed with status 500. Body: Failed to dehydrate file"))
      << refused.error().message();
  // The same route succeeds for an existing placeholder, which ties the refusal above to the
  // missing path.
  placeholderOf("kept.txt", fileEntry(), 0);
  auto done = cli::Call(Context(), {{"path", path("kept.txt")}}, port(), "/placeholder/dehydrate");
  EXPECT_TRUE(done) << done.error().message();

  // Something that answers but not with the record's JSON.
  auto pong = cli::HTTPReturn<httptype::RestoreResponse>(Context(), {}, cli::kServerBaseAddress, port(), "/ping");
  ASSERT_FALSE(pong);
  // The reply got past the status check and failed only in decoding.
  EXPECT_TRUE(pong.error().message().starts_with("failed to Unmarshal: ")) << pong.error().message();

  // No provider on the port: the connection error, wrapped.
  auto nobody = cli::Call(Context(), {}, 1, "/user/rescan");
  ASSERT_FALSE(nobody);
  // No route or status appears in this text, unlike the refusals that a server answered.
  EXPECT_TRUE(nobody.error().message().starts_with("HTTP call failed: endpoint call failed")) << nobody.error().message();
}

TEST_F(ServerClientInTheWorld, ARestoreRefusedWhileAnotherRunsNamesTheStatusLine) {
  const std::string held = path("held.txt");
  ASSERT_TRUE(platform::fs::WriteFile(held, "being restored"));
  // Stands in for a running restore: an entry under the pair of job name and path makes the server
  // refuse the request.
  ASSERT_TRUE(user->DashboardJobTracker.StoreIfAbsent({"restore", held}, {}));
  auto refused = cli::HTTPReturn<httptype::RestoreResponse>(Context(), {{"path", held}, {"user_id", kDemoUser}},
                                                            cli::kServerBaseAddress, port(), "/placeholder/restore");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to call HTTP endpoint: endpoint /placeholder/restore call failed with status 400 Bad Request. "
            "Body: Restore already in progress for this path\n");
  // The entry was stored by hand, so it is removed by hand; left in place, it would have the next
  // restore refused as well.
  user->DashboardJobTracker.Delete({"restore", held});

  auto restored = cli::HTTPReturn<httptype::RestoreResponse>(Context(), {{"path", held}, {"user_id", kDemoUser}},
                                                             cli::kServerBaseAddress, port(), "/placeholder/restore");
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->HTTPStatus, 200);
  EXPECT_EQ(restored->ErrorMessage, "");
  // The backup is found through the path in the reply and must hold the content the file had
  // before the restore.
  EXPECT_EQ(platform::fs::ReadFile(restored->BackUpPath).value_or(""), "being restored");
}

}  // namespace
}  // namespace zx::skyfold::testing
