/*
 * Tests the drive client's operations at two levels. Most tests pass in a Recorder, which stands
 * in for the transport and keeps each form, address and route, so they can check the exact text of
 * a field without a network. The others start a loopback server, either to prove that a bad
 * argument is refused before any request or to see which route each function of the real interface
 * reaches. The shared ids and entryOf supply the same known values throughout, so the expected
 * texts can be written out by hand.
 */
#include "provider/drive_interface/drivehttp/operations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "common/base64.hpp"
#include "common/net/http_server.hpp"
#include "common/net/websocket.hpp"
#include "provider/drive_interface/drivehttp/funcs.hpp"
#include "provider/drive_interface/drivehttp/jobs.hpp"

namespace zx::skyfold::drivehttp {
namespace {

// The three ids differ only in their first and last bytes, so a form that mixes up collection,
// parent and entry shows it in the compared text. As UUID text this one reads
// aa010203-0405-0607-0809-0a0b0c0d0eff.
const zx::uuid::Bytes kColl = {0xaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
const zx::uuid::Bytes kParent = {0xbb, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xfe};
const zx::uuid::Bytes kEntry = {0xcc, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xfd};

// Keeps the calls it is given and succeeds.
struct Recorder {
  struct Call {
    std::string address, route;
    Form form;
  };
  std::vector<Call> calls;
  std::string reply;
  // The returned function holds a pointer to this Recorder, which must therefore outlive it and
  // stay in place.
  CallHTTPFunc call() {
    return [this](const Context&, const Form& f, std::string_view a, std::string_view r) -> Status {
      calls.push_back({std::string(a), std::string(r), f});
      return {};
    };
  }
  // Records like call(), but the reply comes from the given answer, which sees the form and can so
  // depend on its fields. The answer is copied into the returned function; whatever it captures by
  // reference must still live when the call is made.
  CallHTTPEndByteFunc endByte(std::function<std::string(const Form&)> answer) {
    return [this, answer](const Context&, const Form& f, std::string_view a, std::string_view r) -> Result<std::string> {
      calls.push_back({std::string(a), std::string(r), f});
      return answer(f);
    };
  }
  // Both at() calls throw on a missing call or field, so a form without the expected field fails
  // the test instead of comparing as empty text.
  std::string text(std::size_t i, const std::string& field) const { return FormValueText(calls.at(i).form.at(field)); }
};

// An entry with every id, a version and a time set, so a test that needs a missing value has to
// clear it itself. The type is the caller's, since the browse operations refuse the wrong one.
cldapi::EntryInfoRequest entryOf(std::string type) {
  cldapi::EntryInfoRequest e;
  e.DriveFSType = std::move(type);
  e.Info.CollUUID = kColl;
  e.Info.ParentUUID = kParent;
  e.Info.EntryUUID = kEntry;
  // The byte 0xfb is picked for its base64: three of them encode as "-_v7" in the URL alphabet and
  // "+/v7" in the standard one, so a form that uses the wrong alphabet is noticed.
  e.Info.Version.assign(32, 0xfb);
  // The time is 14:07:09.250, with a fraction of a second that the form's text is expected to
  // drop.
  e.Info.LastLocalFSUpdate = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(14) +
                             std::chrono::minutes(7) + std::chrono::milliseconds(9250);
  return e;
}

const std::string kCollURL = base64::encode(std::string_view(reinterpret_cast<const char*>(kColl.data()), 16), base64::Variant::url);
const std::string kEntryURL = base64::encode(std::string_view(reinterpret_cast<const char*>(kEntry.data()), 16), base64::Variant::url);
// Ten groups of three bytes give "-_v7" ten times; the two bytes left over give "-_s=".
const std::string kVersionURL = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s=";  // 32 bytes of 0xfb, 44 characters

// The routes do not agree on how an id is written: lock and unlock take padded base64url, while
// cancel takes UUID text. The calls are made first and then checked by their position in
// rec.calls, so a call added in between shifts the indexes below.
TEST(Operations, FormsCarryIdsInTheEncodingOfTheirRoute) {
  Recorder rec;
  const Context ctx;
  const auto entry = entryOf("FILE");
  const std::string addr = "http://127.0.0.1:1";
  ASSERT_TRUE(Lock(ctx, kColl, kEntry, "u", addr, rec.call()));
  ASSERT_TRUE(Unlock(ctx, kColl, kEntry, "u", addr, rec.call()));
  ASSERT_TRUE(Move(ctx, kParent, "b.txt", entry, "u", addr, rec.call()));
  cldapi::NotifyRenameOrMoveRequest rename;
  rename.UserID = "u";
  rename.Trace = "callback-0a1b2c";
  // The two paths differ in separator style, and the target also ends in a slash; the names
  // expected from them are still "a.txt" and "b.txt".
  rename.FullPath = "C:\\sync\\docs\\a.txt";
  rename.FullTargetPath = "C:/sync/docs/b.txt/";
  rename.EntryInfo = entry;
  ASSERT_TRUE(Rename(ctx, rename, addr, rec.call()));
  // The rename record also serves as the request context that Delete takes.
  ASSERT_TRUE(Delete(ctx, rename, addr, rec.call()));
  ASSERT_TRUE(SendCancelRequest(ctx, {"u", "UPLOAD", kColl, kEntry}, addr, rec.call()));

  // Stops the test on a wrong count, because the checks below index the calls directly.
  ASSERT_EQ(rec.calls.size(), 6u);
  EXPECT_EQ(rec.calls[0].route, "/lock");
  EXPECT_EQ(rec.calls[1].route, "/unlock");
  for (int i : {0, 1}) {
    EXPECT_EQ(rec.calls[i].form.size(), 3u);
    EXPECT_EQ(rec.text(i, "collid"), kCollURL);
    EXPECT_EQ(rec.text(i, "eid"), kEntryURL);
    EXPECT_EQ(rec.text(i, "uid"), "u");
  }
  // 16 bytes make 22 base64 characters and two of padding; the padding has to be there.
  EXPECT_EQ(kEntryURL.size(), 24u);
  EXPECT_EQ(rec.calls[2].route, "/move");
  EXPECT_EQ(rec.text(2, "name"), "b.txt");
  EXPECT_EQ(rec.text(2, "type"), "FILE");
  // The move's target and the entry's present parent are both kParent here, so the two fields must
  // carry the same text.
  EXPECT_EQ(rec.text(2, "new_parent_id"), rec.text(2, "dirid"));
  EXPECT_EQ(rec.calls[3].route, "/rename");
  EXPECT_EQ(rec.text(3, "name"), "a.txt");
  EXPECT_EQ(rec.text(3, "new_name"), "b.txt");
  EXPECT_EQ(rec.text(3, "request_id"), "callback-0a1b2c");
  EXPECT_EQ(rec.calls[4].route, "/delete");
  EXPECT_EQ(rec.calls[4].form.size(), 4u);
  EXPECT_EQ(rec.calls[5].route, "/cloud/file/cancel");
  EXPECT_EQ(rec.text(5, "collUUID"), "aa010203-0405-0607-0809-0a0b0c0d0eff");
  EXPECT_EQ(rec.text(5, "fileUUID"), "cc010203-0405-0607-0809-0a0b0c0d0efd");
  EXPECT_EQ(rec.text(5, "file_op"), "UPLOAD");
}

// Follows one recorder through accepted and refused changes: call 0 is the upload, call 1 the
// folder and call 2 the update. The refusals in between must leave the count alone.
TEST(Operations, LocalChangesGetARequestIdAndAreCheckedBeforeTheyGoOut) {
  Recorder rec;
  // All three functions write to the same recorder, so the route, not the function, tells which
  // kind of change was sent.
  const LocalChangesFuncs funcs{rec.call(), rec.call(), rec.call()};
  LocalCreateRequest create;
  create.UserID = "u";
  create.Path = "C:\\sync\\docs\\new.txt";
  create.EntryInfo = entryOf("FILE");
  ASSERT_TRUE(SendCreateRequest({}, create, "a", funcs));
  EXPECT_EQ(rec.calls.back().route, "/upload/cloud/file/start");
  // No id was given, so one that parses as a UUID must have been made during the call.
  EXPECT_TRUE(uuid::parse(rec.text(0, "request_id")));
  EXPECT_EQ(rec.text(0, "last_modification_date"), "2024-03-05T14:07:09Z");
  EXPECT_EQ(rec.text(0, "version"), kVersionURL);
  EXPECT_EQ(rec.text(0, "dirUUID"), "bb010203-0405-0607-0809-0a0b0c0d0efe");
  EXPECT_EQ(rec.text(0, "path"), create.Path);
  // The generated id went into a copy, not into the caller's record.
  EXPECT_TRUE(create.RequestID.empty());

  // An id that is already set must be sent as it is, even though this one is no UUID.
  create.RequestID = "kept-id";
  create.EntryInfo.Info.LastLocalFSUpdate = {};
  auto refused = SendCreateRequest({}, create, "a", funcs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "lastLocalFSUpdate is not set");
  // Still the one upload from above: the refused create never reached the transport.
  EXPECT_EQ(rec.calls.size(), 1u);
  // A folder needs no time.
  ASSERT_TRUE(SendCreateRequest({.is_dir = true}, create, "a", funcs));
  EXPECT_EQ(rec.calls.back().route, "/create/cloud/dir");
  EXPECT_EQ(rec.text(1, "request_id"), "kept-id");
  EXPECT_EQ(rec.text(1, "name"), "new.txt");
  EXPECT_EQ(rec.text(1, "parentUUID"), "bb010203-0405-0607-0809-0a0b0c0d0efe");

  LocalWriteRequest write;
  write.UserID = "u";
  write.EntryUUID = kEntry;
  // Copies the time cleared above, so the update starts without one.
  write.NewModTime = create.EntryInfo.Info.LastLocalFSUpdate;
  auto noTime = SendUpdateRequest(write, "a", funcs);
  ASSERT_FALSE(noTime);
  EXPECT_EQ(noTime.error().message(), "lastLocalFSUpdate is not set");
  // With the time in place, the version, still all zero, is the next thing to be refused.
  write.NewModTime = std::chrono::system_clock::now();
  auto noVersion = SendUpdateRequest(write, "a", funcs);
  ASSERT_FALSE(noVersion);
  EXPECT_EQ(noVersion.error().message(), "newVersion is not set");
  EXPECT_EQ(rec.calls.size(), 2u);
  // Filled with the same byte as the entry's version, so it must encode to the same text.
  write.NewVersion.fill(0xfb);
  ASSERT_TRUE(SendUpdateRequest(write, "a", funcs));
  EXPECT_EQ(rec.calls.back().route, "/update/cloud/file/start");
  EXPECT_EQ(rec.text(2, "version"), kVersionURL);
  EXPECT_EQ(rec.text(2, "entryUUID"), "cc010203-0405-0607-0809-0a0b0c0d0efd");
  EXPECT_TRUE(uuid::parse(rec.text(2, "request_id")));
}

// Counts what reaches a real server, since the browse operations take no call function that a
// Recorder could replace.
TEST(Operations, BrowseRefusesTheWrongKindAndABadRequestIdWithoutARequest) {
  net::HttpServer server;
  // Atomic because the handler need not run on the test's thread.
  std::atomic<int> hits = 0;
  server.Handle("*", "/*", [&](const net::HttpRequest&) {
    ++hits;
    return net::HttpResponse::Text(200, "{}");
  });
  ASSERT_TRUE(server.Start());
  const Context ctx;
  const std::string goodID = "0f1e2d3c-4b5a-4697-8877-665544332211";
  auto file = BrowseDirPaginated(ctx, "u", "C:\\x", entryOf("FILE"), server.base_url(), {}, 10, goodID);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "expect entry type to be dir, got FILE");
  auto dirAsLink = BrowseLinkPaginated(ctx, "u", "C:\\x", entryOf("DIR"), server.base_url(), {}, 10, goodID);
  ASSERT_FALSE(dirAsLink);
  EXPECT_EQ(dirAsLink.error().message(), "expect entry type to be link, got DIR");
  auto badID = BrowseDirPaginated(ctx, "u", "C:\\x", entryOf("DIR"), server.base_url(), {}, 10, "not-a-uuid");
  ASSERT_FALSE(badID);
  EXPECT_EQ(badID.error().message(), "failed to parse requestID as UUID");
  // None of the three refusals may have cost a request.
  EXPECT_EQ(hits.load(), 0);
  // The same call with a right type and id does arrive, which shows that the zero above comes from
  // the checks and not from an unreachable server. The reply "{}" decodes as a page.
  ASSERT_TRUE(BrowseDirPaginated(ctx, "u", "C:\\x", entryOf("DIR"), server.base_url(), {}, 10, goodID));
  EXPECT_EQ(hits.load(), 1);
  server.Stop();
}

// One job as the status route lists it, with keys such as "file_path" and "user_id" left out, so
// decoding must put up with their absence. The arguments are inserted without escaping and must
// contain no quotes or backslashes.
std::string jobJSON(std::string_view coll, std::string_view file, std::string_view status) {
  return "{\"coll_id\":\"" + std::string(coll) + "\",\"entry_id\":\"" + std::string(file) + "\",\"status\":\"" +
         std::string(status) + "\",\"percentage\":12.5,\"max_retry\":3,\"dir_id\":null}";
}

TEST(Operations, ActiveJobsMapOneEntryPerFileWithUpdatesWinning) {
  // The UUID texts of kColl and kEntry, which lets the map be looked up by those bytes further
  // down.
  const std::string a = "aa010203-0405-0607-0809-0a0b0c0d0eff", b = "cc010203-0405-0607-0809-0a0b0c0d0efd";
  Recorder rec;
  // Uploads list the pairs (a, b) and (b, a), updates only (a, b). That makes three jobs for two
  // files, since the key is the ordered pair of collection and file.
  auto answers = rec.endByte([&](const Form& f) {
    return FormValueText(f.at("file_op")) == "UPLOAD" ? "[" + jobJSON(a, b, "uploading") + "," + jobJSON(b, a, "queued") + "]"
                                                      : "[" + jobJSON(a, b, "updating") + "]";
  });
  auto map = BuildActiveCloudJobsMap(Context(), "addr", "u", answers);
  ASSERT_TRUE(map) << map.error().message();
  ASSERT_EQ(map->size(), 2u);
  // The file (a, b) is in both lists, and the update has to win with its own status, not just its
  // operation name.
  EXPECT_EQ(map->at(ActiveFileJobKey{kColl, kEntry}), (ActiveFileJobOp{"UPDATE", "updating"}));
  EXPECT_EQ(rec.calls[0].route, "/cloud/file/status");
  EXPECT_EQ(rec.text(0, "file_op"), "UPLOAD");
  EXPECT_EQ(rec.text(1, "file_op"), "UPDATE");

  auto all = GetAllActiveFileJobs(Context(), "addr", "u", answers);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->UploadJobs.at(0).Percentage, 12.5);
  EXPECT_EQ(all->UploadJobs.at(0).MaxRetry, 3u);
  // A null "dir_id" stays an empty optional rather than becoming empty text.
  EXPECT_FALSE(all->UploadJobs.at(0).DirID);

  // The first job is valid and the second is not; the result is an error, not a map with the good
  // job alone.
  auto badColl = BuildActiveCloudJobsMap(Context(), "addr", "u", rec.endByte([&](const Form&) {
    return "[" + jobJSON(a, b, "x") + "," + jobJSON("nope", b, "x") + "]";
  }));
  ASSERT_FALSE(badColl);
  EXPECT_NE(badColl.error().message().find("Invalid coll ID in active job: nope"), std::string::npos);
  // "null" in place of a list means no jobs, for both operations.
  auto none = GetAllActiveFileJobs(Context(), "addr", "u", rec.endByte([](const Form&) { return "null"; }));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->UploadJobs.empty() && none->UpdateJobs.empty());
  // Only "UPLOAD" and "UPDATE" are operations; another word is an error even though the answer
  // function would have replied.
  auto badOp = getFileJobStatus(Context(), "DELETE", "addr", "u", answers);
  ASSERT_FALSE(badOp);
  EXPECT_EQ(badOp.error().message(), "invalid file operation: DELETE");
}

// Covers keys that the records do not know, such as "device_id", and keys that are missing from
// the reply.
TEST(Operations, RepliesDecodeWithExtraKeysIgnored) {
  auto users = DecodeSkyfoldUsers(
      "[{\"user_id\":\"u\",\"coll_uuid\":\"c\",\"root_dir_uuid\":\"r\",\"root_dir_version\":\"dg==\","
      "\"is_cloud_locked\":true,\"device_id\":\"d\",\"is_migrated\":false}]");
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ(users->at(0).UserID, "u");
  EXPECT_TRUE(users->at(0).IsCloudLocked);
  // The version is kept as the base64 text of the reply, not decoded.
  EXPECT_EQ(users->at(0).RootDirVersion, "dg==");

  auto unlocked = DecodeFetchFileResponse("{\"id\":\"x\",\"lockInfo\":{\"lockedByUserId\":\"\"}}");
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->LockInfo.LockedByUserID, "");
  // An absent size is distinct from a size of 0, so the optional must be empty.
  EXPECT_FALSE(unlocked->Size);
  auto sized = DecodeFetchFileResponse("{\"size\":5242880,\"lastModificationDate\":\"t\"}");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->Size, 5242880u);
}

TEST(Operations, StreamHeadersCarryUUIDTextAndAPaddedVersion) {
  // All five arguments are plain text, so only distinct values can show that two of them were
  // swapped.
  auto headers = prepareStreamBlocksHeader("u", "r", "c", "f", "v=");
  EXPECT_EQ(headers, (StreamHeaders{{"X-User-Id", "u"}, {"X-Request-Id", "r"}, {"X-Coll-Uuid", "c"},
                                    {"X-File-Uuid", "f"}, {"X-File-Version", "v="}}));
  // Nobody listens on the port: the dial fails at once with the connection error.
  net::HttpServer closed;
  // Starting and stopping a server yields a port number that was free a moment ago and that nobody
  // listens on now.
  ASSERT_TRUE(closed.Start());
  const int port = closed.port();
  closed.Stop();
  ZxConfig config{"http://127.0.0.1:2003", "http://127.0.0.1:" + std::to_string(port), port, 0};
  const auto start = std::chrono::steady_clock::now();
  auto conn = SubscribeStreamFile(config, "C:\\x", "u", "r", entryOf("FILE"));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message().starts_with(
      "failed to connect to /stream_blocks for streaming file download: Error connecting to websocket: "))
      << conn.error().message();
  // A generous limit; it catches a dial that waits or keeps retrying instead of reporting the
  // refused connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Each slot as the provider calls it, against a loopback daemon that records what reaches it:
// every one must be a real call that lands on the route of its operation.
TEST(Operations, EachSlotOfTheDriveInterfaceReachesItsOwnRoute) {
  // Declared before the daemon, so the mutex and the list outlive the handlers that use them by
  // reference.
  std::mutex mu;
  std::vector<std::string> reached;  // guarded by mu
  auto record = [&](std::string route) {
    std::lock_guard lock(mu);
    reached.push_back(std::move(route));
  };
  net::HttpServer daemon;
  // The catch-all records the path first and then gives each route a reply that its caller can
  // decode. Routes whose callers only need success get an empty body.
  daemon.Handle("*", "/*", [&](const net::HttpRequest& r) {
    record(r.path);
    if (r.path == "/file/info") return net::HttpResponse::Text(200, "{\"lockInfo\":{\"lockedByUserId\":\"bob\"}}");
    if (r.path == "/node/path_info") return net::HttpResponse::Text(200, "[\"docs\"]");
    if (r.path == "/cloud/file/status") return net::HttpResponse::Text(200, "[]");
    return net::HttpResponse::Text(200, r.path.starts_with("/browse/") ? "{}" : "");
  });
  // Records the path before it closes the connection, so the route is already in the list when the
  // client's read returns.
  auto streams = net::ws_upgrade([&](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo& info) {
    record(info.path);
    (void)conn->write_close(1000, "", std::chrono::seconds(5));
  });
  daemon.HandleUpgrade("/stream_blocks", streams->handler());
  ASSERT_TRUE(daemon.Start());
  const std::string addr = daemon.base_url();
  // The stream function takes a whole config instead of an address, so the daemon's address and
  // port are both filled in.
  const ZxConfig config{"http://127.0.0.1:2003", addr, daemon.port(), 0};

  const auto f = NewDriveInterfaceFuncs();
  const auto l = NewLocalChangesFuncs();
  const Context ctx;
  const std::string requestID = "0f1e2d3c-4b5a-4697-8877-665544332211";
  cldapi::NotifyRenameOrMoveRequest rename;
  rename.UserID = "u";
  rename.FullPath = "C:\\sync\\a.txt";
  rename.FullTargetPath = "C:\\sync\\b.txt";
  rename.EntryInfo = entryOf("FILE");
  LocalCreateRequest create{.Path = "C:\\sync\\new.txt", .UserID = "u"};
  create.EntryInfo = entryOf("FILE");
  LocalWriteRequest write;
  write.UserID = "u";
  write.EntryUUID = kEntry;
  write.NewModTime = std::chrono::system_clock::now();
  write.NewVersion.fill(0xfb);

  // Each row pairs the expected route with a call through one function of the real interface. The
  // three local-change rows set only the function under test and leave the other two null, so a
  // change sent through the wrong one cannot pass.
  const std::vector<std::pair<std::string, std::function<Status()>>> slots = {
      {"/stream_blocks",
       [&]() -> Status {
         auto conn = f.SubscribeStreamFile(config, "C:\\x", "u", requestID, entryOf("FILE"));
         if (!conn) return fail(conn.error());
         (void)(*conn)->read_message();
         return {};
       }},
      {"/browse/dir/paginated",
       [&]() -> Status {
         auto page = f.BrowseDir(ctx, "u", "C:\\x", entryOf("DIR"), addr, {}, 10, requestID);
         return page ? Status{} : fail(page.error());
       }},
      {"/browse/link/paginated",
       [&]() -> Status {
         auto page = f.BrowseLink(ctx, "u", "C:\\x", entryOf("LINK"), addr, {}, 10, requestID);
         return page ? Status{} : fail(page.error());
       }},
      {"/rename", [&] { return Rename(ctx, rename, addr, f.CallHTTPRename); }},
      {"/move", [&] { return Move(ctx, kParent, "b.txt", entryOf("FILE"), "u", addr, f.CallHTTPMove); }},
      {"/delete", [&] { return Delete(ctx, rename, addr, f.CallHTTPDelete); }},
      {"/lock", [&] { return Lock(ctx, kColl, kEntry, "u", addr, f.CallHTTPLock); }},
      {"/unlock", [&] { return Unlock(ctx, kColl, kEntry, "u", addr, f.CallHTTPUnlock); }},
      {"/file/info",
       [&]() -> Status {
         auto locker = f.GetFileLocker(ctx, kColl, kEntry, addr, "u");
         if (!locker) return fail(locker.error());
         // Comparing the holder's name shows that the reply was decoded, not just that the route
         // was reached.
         return *locker == "bob" ? Status{} : fail("locker " + *locker);
       }},
      {"/node/path_info",
       [&]() -> Status {
         auto nodes = f.GetNodePathInfo(ctx, kColl, kEntry, addr, "u");
         if (!nodes) return fail(nodes.error());
         return *nodes == "[\"docs\"]" ? Status{} : fail("path info " + *nodes);
       }},
      {"/cloud/file/status",
       [&]() -> Status {
         auto jobs = getFileJobStatus(ctx, "UPLOAD", addr, "u", f.GetFileJobStatus);
         return jobs ? Status{} : fail(jobs.error());
       }},
      {"/cloud/file/cancel", [&] { return SendCancelRequest(ctx, {"u", "UPLOAD", kColl, kEntry}, addr, f.CancelFileJob); }},
      {"/upload/cloud/file/start",
       [&] { return SendCreateRequest({}, create, addr, {l.UploadFileRequestFunc, nullptr, nullptr}); }},
      {"/create/cloud/dir",
       [&] { return SendCreateRequest({.is_dir = true}, create, addr, {nullptr, l.CreateDirRequestFunc, nullptr}); }},
      {"/update/cloud/file/start",
       [&] { return SendUpdateRequest(write, addr, {nullptr, nullptr, l.UpdateFileRequestFunc}); }},
  };
  for (const auto& [route, call] : slots) {
    {
      // The lock is released before the call. Held any longer, it would block the handler that
      // records the route while this thread waits for the reply.
      std::lock_guard lock(mu);
      reached.clear();
    }
    auto called = call();
    EXPECT_TRUE(called) << route << ": " << called.error().message();
    std::lock_guard lock(mu);
    // Compares the whole list, so a second request or a detour through another route fails as well
    // as a wrong route.
    EXPECT_EQ(reached, std::vector<std::string>{route});
  }
  // The daemon goes first, so no new upgrade can arrive while the streams are being stopped.
  daemon.Stop();
  streams->stop();
}

}  // namespace
}  // namespace zx::skyfold::drivehttp
