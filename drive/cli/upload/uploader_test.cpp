/*
 * Runs the real uploader against the fixture's servers and judges it from several sides: its
 * counters, what it printed, which requests the server received, and the tree read back in
 * plaintext. Most tests write local files, make an uploader, call Execute and Teardown, and then
 * compare. Where timing matters, the server is told to hold requests or answers, and Execute runs
 * on a second thread until they are released. Failures are provoked by forced statuses or by
 * refusing creates of one name. Two tests skip the uploader and drive the client's calls for small
 * files directly.
 */
#include "drive/cli/upload/uploader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/test_wait.hpp"
#include "drive/cli/upload/test_world.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/entries_handlers.hpp"

namespace zx::cli::upload {
namespace {

using namespace std::chrono_literals;
using csclient::testing::LogCapture;
using testing::kUser;

// The seed is fixed, so each run uploads the same bytes and a failure can be repeated. Two calls
// with the same length return equal content, so they do not make distinct files.
std::string randomBytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

// Adds to the fixture what the uploader alone needs: a way to cancel it, a count of the clients it
// dialled and a copy of what it printed.
class UploaderTest : public testing::UploadWorld {
 protected:
  // What the uploader wrote for the user to see.
  struct Printed {
    // Workers print while the test may be reading, so both sides go through this lock.
    std::mutex mu;
    std::string text;
    std::string get() {
      std::lock_guard lock(mu);
      return text;
    }
  };

  std::unique_ptr<Uploader> uploader(std::shared_ptr<const collection::CollectionI> coll, unsigned workers = 4,
                                     util::Config* cfg = nullptr) {
    // Each uploader gets a new stopper, since Teardown cancels the one it was given. A test that
    // cancels must do so after this call, or it would cancel the previous one.
    stopper = with_cancel(Context());
    auto session = connect();
    EXPECT_TRUE(session) << session.error().message();
    auto u = NewUploader(stopper, cfg ? *cfg : *config, kUser, std::move(coll), workers, *session,
                         [this]() -> Result<std::shared_ptr<csclient::CSClientI>> {
                           // Counts just the clients the workers ask for; the session's own client
                           // was connected above and is not included.
                           ++clientsMade;
                           if (beforeDial) beforeDial();
                           auto c = connect();
                           if (!c) return fail(c.error());
                           // Converted by hand to the interface type that the function's result is
                           // declared with.
                           return std::shared_ptr<csclient::CSClientI>(*c);
                         },
                         5s);
    EXPECT_TRUE(u) << u.error().message();
    if (!u) return nullptr;
    (*u)->SetOutput([this](std::string_view t) {
      std::lock_guard lock(printed.mu);
      printed.text += t;
    });
    return std::move(*u);
  }

  // The default collection, with the keys that a small file's requests in it are made with.
  struct SmallFileTarget {
    std::shared_ptr<collection::CollectionV1> coll;
    std::optional<csclient::SigningKeys> signKeys;
    std::optional<collection::PrivateKey> readKey;
  };
  SmallFileTarget smallFileTarget() {
    SmallFileTarget t{defaultCollection()};
    // Without a collection the two keys stay empty. Callers assert all three fields before they
    // use any of them.
    if (!t.coll) return t;
    if (auto keys = csclient::WriteSignature(*t.coll->Keys)) t.signKeys = std::move(*keys);
    t.readKey = collection::RoleKeyOfVersion(t.coll->Keys->GetReaderKeys(), collection::kNewest);
    return t;
  }

  // Requests of a method that the crypto service was asked to sign with the device key.
  std::size_t deviceSigned(::collection::FSMethod method) {
    // Reads the crypto service's own record of requests, which shows when something was signed
    // even if it was never sent. The signed text is a base64-encoded FSRequest, and its method
    // tells blocks from creates.
    std::size_t n = 0;
    for (const auto& r : crypto->Requests()) {
      if (r.route != "/post/{user}/device/sign") continue;
      // Parsing is told not to throw: a bad body gives a discarded value, which is not an object
      // and is skipped by the next check.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("plaintext")) continue;
      auto payload = base64::decode(body["plaintext"].get<std::string>());
      ::collection::FSRequest req;
      if (payload && req.ParseFromString(*payload) && req.method() == method) ++n;
    }
    return n;
  }

  Cancellable stopper = with_cancel(Context());
  std::atomic<int> clientsMade{0};
  // Runs on a worker's thread as it dials its client, before its first file goes out.
  std::function<void()> beforeDial;
  Printed printed;
};

// Three runs over one tree: everything new, nothing changed, one file changed. The .DS_Store file
// is counted as skipped in each of them and never shows up on the server.
TEST_F(UploaderTest, ATreeReadsBackIdenticalAndAnUnchangedSecondRunSendsNoVersion) {
  // The 17 bytes past 5 MiB keep the content from ending on a round size.
  const std::string big = randomBytes(5 * 1024 * 1024 + 17);
  put("src/a/one.txt", "first file");
  put("src/a/empty", "");
  put("src/b/big.bin", big);
  put("src/b/c.txt", "third");
  put("src/.DS_Store", "never sent");
  auto coll = defaultCollection();
  ASSERT_TRUE(coll);

  auto u = uploader(coll);
  ASSERT_TRUE(u);
  // The empty braces are the zero parent ID, meaning the collection's root. The two flags are
  // enableLocalSync and skipverify.
  auto result = u->Execute("s1", {dir / "src"}, {}, true, false);
  ASSERT_TRUE(result) << result.error().message();
  // "first file" is 10 bytes, big.bin 5242897 and "third" 5, together 5242912. The empty file adds
  // to the file count but not to the bytes.
  const auto bytes = std::to_string(10 + big.size() + 5);
  EXPECT_EQ(u->Stat(), "Upload stats: 3 new dirs, 4 new files, 0 failures, 1 skipped, " + bytes + " bytes");
  EXPECT_NE(printed.get().find("\n*** " + u->Stat() + "\n"), std::string::npos);
  EXPECT_NE(printed.get().find("\nUploading big.bin sessionID=s1\n"), std::string::npos);
  u->Teardown();

  const std::map<std::string, std::string> want = {{"src/", ""},         {"src/a/", ""},
                                                   {"src/a/empty", ""},  {"src/a/one.txt", "first file"},
                                                   {"src/b/", ""},       {"src/b/big.bin", big},
                                                   {"src/b/c.txt", "third"}};
  EXPECT_EQ(serverTree(*coll), want);
  auto before = serverEntry(*coll, "src/a/one.txt");
  ASSERT_TRUE(before);

  // Unchanged: every name is found and compared, nothing is sent.
  const auto updates = server->Server().Received(::collection::UPDATE);
  // Cleared without the lock, which works because the first uploader has been torn down and no
  // worker is left to print.
  printed.text.clear();
  auto again = uploader(coll);
  ASSERT_TRUE(again->Execute("s2", {dir / "src"}, {}, true, false));
  EXPECT_EQ(again->Stat(), "Upload stats: 0 new dirs, 0 new files, 0 failures, 1 skipped, 0 bytes");
  // The counters alone could miss a needless version, so the server's count of updates is compared
  // as well.
  EXPECT_EQ(server->Server().Received(::collection::UPDATE), updates);
  EXPECT_EQ(printed.get().find("Uploading"), std::string::npos);
  again->Teardown();

  // A changed file gets a new version of the same file.
  put("src/a/one.txt", "first file, edited");
  auto third = uploader(coll);
  ASSERT_TRUE(third->Execute("s3", {dir / "src"}, {}, true, false));
  // A new version counts as a new file in the summary, although no entry was added. "first file,
  // edited" is 18 bytes, and the whole file counts, not just the difference.
  EXPECT_EQ(third->Stat(), "Upload stats: 0 new dirs, 1 new files, 0 failures, 1 skipped, 18 bytes");
  third->Teardown();
  auto after = serverEntry(*coll, "src/a/one.txt");
  ASSERT_TRUE(after);
  // The same ID with another version shows that the file was updated in place rather than replaced
  // by a new entry.
  EXPECT_EQ(after->ID, before->ID);
  EXPECT_NE(after->Version, before->Version);
  EXPECT_EQ(serverTree(*coll).at("src/a/one.txt"), "first file, edited");
}

TEST_F(UploaderTest, FilesOfAtMostOneBlockAreCreatedWithTheirBlockAndNeedNoUpdate) {
  const std::string small = put("small.txt", "one block");
  const std::string empty = put("empty", "");
  // One byte more than a block, so the file needs two blocks and takes the path of create, blocks,
  // update.
  const std::string large = randomBytes(static_cast<std::size_t>(ws()->GetDefaultBlockSize()) + 1);
  const std::string two = put("two-blocks.bin", large);
  auto coll = defaultCollection();
  auto u = uploader(coll);
  ASSERT_TRUE(u->Execute("s", {small, empty, two}, {}, true, false));
  EXPECT_EQ(u->Stat(), fmt::format("Upload stats: 0 new dirs, 3 new files, 0 failures, 0 skipped, {} bytes",
                                   9 + large.size()));
  u->Teardown();
  EXPECT_EQ(server->Server().Received(::collection::CREATE), 3u);
  // None for the empty file, one for small.txt and two for the large file.
  EXPECT_EQ(server->Server().Received(::collection::UPLOAD_BLOCK), 3u);
  EXPECT_EQ(server->Server().Received(::collection::UPDATE), 1u);  // only the large file's
  const std::map<std::string, std::string> want = {{"empty", ""}, {"small.txt", "one block"}, {"two-blocks.bin", large}};
  EXPECT_EQ(serverTree(*coll), want);
}

// The walk's listing is a moment's view: a name taken after it was read makes the create fail,
// and the block already stored becomes the new version of the file that holds the name.
TEST_F(UploaderTest, ASmallFileWhoseNameIsTakenAfterTheWalkFillsThatFileWithTheBlockItStored) {
  const std::string path = put("dup.txt", "ours");
  auto coll = defaultCollection();
  ASSERT_TRUE(coll);
  // Holding the block stops the uploader between the walk's listing and the create. That gap is
  // where the name has to be taken.
  server->Server().HoldRequests(::collection::UPLOAD_BLOCK);
  auto u = uploader(coll);
  Status result;
  // Execute does not return while the block is held, so it needs a thread of its own.
  std::thread run([&] { result = u->Execute("s", {path}, {}, true, false); });
  ASSERT_TRUE(zx::testing::WaitFor([&] { return server->Server().Received(::collection::UPLOAD_BLOCK) == 1; }, 30s));

  auto signKeys = csclient::WriteSignature(*coll->Keys);
  ASSERT_TRUE(signKeys);
  auto theirs = collection::NewID();
  auto theirVersion = collection::NewVer();
  ASSERT_TRUE(theirs && theirVersion);
  const auto& root = *coll->RootDirInfo;
  // The rival file is created by the test's own client with no blocks, and its ID is kept to
  // recognise it later.
  ASSERT_TRUE(ws()->CreateFile(coll->ID.view(), *signKeys, root.ID.view(), root.Key, root.Version.view(), "dup.txt",
                               theirs->view(), theirVersion->view(), {}, "2026-01-01T00:00:00Z"));
  server->Server().Release(::collection::UPLOAD_BLOCK);
  run.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(u->Stat(), "Upload stats: 0 new dirs, 1 new files, 0 failures, 0 skipped, 4 bytes");
  u->Teardown();
  // Still one block: the upload that had already been stored was reused for the new version, not
  // sent again.
  EXPECT_EQ(server->Server().Received(::collection::UPLOAD_BLOCK), 1u);
  auto entry = serverEntry(*coll, "dup.txt");
  ASSERT_TRUE(entry);
  // The content went into the other file's entry, so no second entry was made for the name.
  EXPECT_EQ(entry->ID, *theirs);
  EXPECT_EQ(serverTree(*coll).at("dup.txt"), "ours");
}

// The create of a small file is signed beside its block's upload, but goes out only once the
// block is stored; a block the server refuses sends no create.
TEST_F(UploaderTest, ASmallFilesCreateIsSignedWhileItsBlockIsOnTheWireAndSentOnlyAfterIt) {
  // Calls CreateFileWithItsBlock directly, so the test decides on which thread the create is
  // signed.
  auto t = smallFileTarget();
  ASSERT_TRUE(t.coll && t.signKeys && t.readKey);
  auto& coll = t.coll;
  auto& signKeys = t.signKeys;
  auto& readKey = t.readKey;
  const auto& root = *coll->RootDirInfo;
  auto upload = [&](const std::string& name, const csclient::RunAside& aside, std::vector<std::string>& stored) {
    auto file = platform::fs::Open(put(name, "small " + name), platform::fs::kRead);
    EXPECT_TRUE(file);
    auto source = fsutil::FileSource::FromFile(*file);
    auto id = collection::NewID();
    auto version = collection::NewVer();
    // The content is "small " and the name, so its length is the name's plus 6: 14 bytes for
    // "held.txt".
    const auto size = static_cast<std::int64_t>(name.size() + 6);
    return ws()->CreateFileWithItsBlock(with_cancel(Context()), coll->ID.view(), *readKey, *signKeys, source, size,
                                        ws()->GetDefaultBlockSize(), "test", nullptr,
                                        {root.ID.view(), root.Key, root.Version.view(), name, id->view(),
                                         version->view(), "2026-01-01T00:00:00Z"},
                                        stored, aside);
  };

  auto& cs = server->Server();
  const auto creates = cs.Received(::collection::CREATE);
  cs.HoldRequests(::collection::UPLOAD_BLOCK);
  std::atomic<bool> signedAside{false};
  std::thread helper;
  const csclient::RunAside aside = [&](std::function<void()> task) {
    // The task is moved into the thread because the parameter ends when this function returns. The
    // flag is set after the task has run, so seeing it means that the signing is finished.
    helper = std::thread([&signedAside, task = std::move(task)] {
      task();
      signedAside = true;
    });
    return true;
  };
  std::vector<std::string> stored;
  // Starts as a failure, so a run that never assigns it cannot pass for a success.
  Result<::collection::FSMessage_File> made = fail("not run");
  std::thread run([&] { made = upload("held.txt", aside, stored); });
  // Waits until the create is signed and the block has reached the server. With both true and
  // still no create received, it is the held block that keeps the create back.
  EXPECT_TRUE(zx::testing::WaitFor(
      [&] { return signedAside.load() && cs.Received(::collection::UPLOAD_BLOCK) == 1; }, 30s));
  EXPECT_EQ(cs.Received(::collection::CREATE), creates);
  cs.Release(::collection::UPLOAD_BLOCK);
  // `helper` is assigned on the run thread, so that thread has to be joined before helper may be
  // touched.
  run.join();
  helper.join();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(cs.Received(::collection::CREATE), creates + 1);
  EXPECT_EQ(serverTree(*coll).at("held.txt"), "small held.txt");

  // Refused: no create, no block to reuse. With nothing aside, the signing is the caller's.
  cs.ForceStatus(::collection::UPLOAD_BLOCK, ::collection::UNAUTHORIZED, 2);  // the resend after fresh keys too
  std::vector<std::string> none;
  // An empty function for `aside`, so no helper thread is involved in this call.
  auto refused = upload("refused.txt", nullptr, none);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(csclient::ErrUnauthorizedCollAccess)) << refused.error().message();
  EXPECT_TRUE(none.empty());
  // The one create counted is still that of held.txt.
  EXPECT_EQ(cs.Received(::collection::CREATE), creates + 1);
}

// A file made ready ahead has its create handed aside before its block is signed, so that the two
// signatures are asked for at once; sent, the create still goes out only after its block is
// stored, and never when the block is refused.
TEST_F(UploaderTest, AFileMadeReadyAheadSignsItsCreateBesideItsBlockAndSendsItOnlyOnceTheBlockIsStored) {
  // Splits the work in two: SignFileWithItsBlock prepares and signs, SendFileWithItsBlock sends.
  // Between the two calls the test can count signatures and arrange the refusal.
  auto t = smallFileTarget();
  ASSERT_TRUE(t.coll && t.signKeys && t.readKey);
  const auto& root = *t.coll->RootDirInfo;
  auto& cs = server->Server();
  // Both rounds prepare their file in the same way and differ just in how the server answers the
  // block.
  for (bool refused : {false, true}) {
    const std::string name = refused ? "refused.txt" : "stored.txt";
    SCOPED_TRACE(name);
    auto file = platform::fs::Open(put(name, "small " + name), platform::fs::kRead);
    ASSERT_TRUE(file);
    auto source = fsutil::FileSource::FromFile(*file);
    auto id = collection::NewID();
    auto version = collection::NewVer();
    const std::size_t blocksBefore = deviceSigned(::collection::UPLOAD_BLOCK);
    const std::size_t createsBefore = deviceSigned(::collection::CREATE);
    // Stays empty if the create is never handed aside, and the comparison below then fails instead
    // of passing by accident.
    std::optional<std::size_t> blocksWhenHandedAside;
    std::thread signer;
    const csclient::RunAside beside = [&](std::function<void()> task) {
      // Read before the signer thread starts. It equals blocksBefore only if the block had not
      // been signed by the time the create was handed over.
      blocksWhenHandedAside = deviceSigned(::collection::UPLOAD_BLOCK);
      signer = std::thread(std::move(task));
      return true;
    };
    auto made = ws()->SignFileWithItsBlock(t.coll->ID.view(), *t.readKey, *t.signKeys, source,
                                           static_cast<std::int64_t>(name.size() + 6), ws()->GetDefaultBlockSize(),
                                           "test",
                                           {root.ID.view(), root.Key, root.Version.view(), name, id->view(),
                                            version->view(), "2026-01-01T00:00:00Z"},
                                           beside);
    ASSERT_TRUE(signer.joinable());
    // Joined before the signatures are counted, because the create is signed on this thread.
    signer.join();
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(blocksWhenHandedAside, blocksBefore);
    EXPECT_EQ(deviceSigned(::collection::UPLOAD_BLOCK), blocksBefore + 1);
    EXPECT_EQ(deviceSigned(::collection::CREATE), createsBefore + 1);

    const auto creates = cs.Received(::collection::CREATE);
    if (refused) cs.ForceStatus(::collection::UPLOAD_BLOCK, ::collection::UNAUTHORIZED, 2);  // and its resend
    std::vector<std::string> stored;
    auto sent = ws()->SendFileWithItsBlock(with_cancel(Context()), **made, *t.signKeys, nullptr, stored);
    if (refused) {
      ASSERT_FALSE(sent);
      EXPECT_TRUE(sent.error().is(csclient::ErrUnauthorizedCollAccess)) << sent.error().message();
      EXPECT_TRUE(stored.empty());
      // Unchanged although the create was already signed: the signature exists, but the request
      // was never sent.
      EXPECT_EQ(cs.Received(::collection::CREATE), creates);
      EXPECT_FALSE(serverTree(*t.coll).contains(name));
    } else {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(stored.size(), 1u);
      EXPECT_EQ(cs.Received(::collection::CREATE), creates + 1);
      EXPECT_EQ(serverTree(*t.coll).at(name), "small " + name);
    }
  }
}

// While a worker's file waits on the server, the worker's next file is read and its requests
// signed, but nothing of it is sent until the file before it has ended.
TEST_F(UploaderTest, AWorkersNextSmallFileIsSignedWhileTheFileBeforeWaitsAndSentOnlyAfterIt) {
  put("ahead/a.txt", "first");
  put("ahead/b.txt", "second");
  put("ahead/c.txt", "third");
  auto coll = defaultCollection();
  ASSERT_TRUE(coll);
  // A single worker makes the order observable: whatever happens to b.txt while a.txt waits is
  // work done ahead.
  auto u = uploader(coll, 1);
  ASSERT_TRUE(u);
  auto& cs = server->Server();
  const auto blocks = cs.Received(::collection::UPLOAD_BLOCK);
  const auto creates = cs.Received(::collection::CREATE);
  auto blocksSigned = [&] { return deviceSigned(::collection::UPLOAD_BLOCK); };
  const auto signedBefore = blocksSigned();
  // The worker dials once it holds a.txt, and b.txt waits for it by then: a worker takes a next
  // job only when one is waiting as it starts its file.
  beforeDial = [&] {
    // With one worker the hand-over channel has room for one job, so a count of 1 means that b.txt
    // is waiting there.
    EXPECT_TRUE(zx::testing::WaitFor([&] { return u->JobsWaitingForAWorker() == 1; }, 30s));
  };
  // a's block is stored, its answer kept back: the worker waits on it.
  cs.Withhold(::collection::UPLOAD_BLOCK);
  Status result = fail("not run");
  std::thread run([&] { result = u->Execute("s", {dir / "ahead"}, {}, true, false); });
  EXPECT_TRUE(zx::testing::WaitFor([&] { return cs.Received(::collection::UPLOAD_BLOCK) == blocks + 1; }, 30s));
  // Two block signatures, for a.txt and b.txt, against one block received: the second file is
  // prepared but has not been sent.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return blocksSigned() == signedBefore + 2; }, 30s));
  EXPECT_EQ(cs.Received(::collection::UPLOAD_BLOCK), blocks + 1);
  EXPECT_EQ(cs.Received(::collection::CREATE), creates + 1);  // the folder's
  cs.Release(::collection::UPLOAD_BLOCK);
  run.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(u->Summary().Counts().numNewFiles, 3u);
  u->Teardown();
  const std::map<std::string, std::string> want = {
      {"ahead/", ""}, {"ahead/a.txt", "first"}, {"ahead/b.txt", "second"}, {"ahead/c.txt", "third"}};
  EXPECT_EQ(serverTree(*coll), want);
}

// Four sources: two good files, a missing one and a Thumbs.db in a folder that does not exist. The
// last counts as skipped and not as failed, so it is left out by its name before its absence
// matters.
TEST_F(UploaderTest, AFailedSourceDoesNotStopTheOthersAndIsTheResult) {
  const std::string first = put("one.txt", "1");
  const std::string last = put("two.txt", "2");
  auto coll = defaultCollection();
  auto log = LogCapture::Install();
  auto u = uploader(coll);
  auto result = u->Execute("s", {first, dir / "missing", dir / "nowhere/Thumbs.db", last}, {}, true, false);
  log->Uninstall();
  ASSERT_FALSE(result);
  // Execute goes through all the sources and still returns the error of the missing one, though a
  // later source succeeded.
  EXPECT_NE(result.error().message().find("missing"), std::string::npos) << result.error().message();
  // The failed source counts, so that the summary agrees with the result, and its reason is kept.
  EXPECT_EQ(u->Stat(), "Upload stats: 0 new dirs, 2 new files, 1 failures, 1 skipped, 2 bytes");
  const auto reasons = u->FirstFailures();
  ASSERT_EQ(reasons.lines.size(), 1u);
  EXPECT_TRUE(reasons.lines[0].starts_with(dir / "missing" + ": ")) << reasons.lines[0];
  EXPECT_EQ(reasons.failures, 1u);
  EXPECT_EQ(log->Messages("failed to push node").size(), 1u);
  u->Teardown();
  auto tree = serverTree(*coll);
  EXPECT_EQ(tree.at("one.txt"), "1");
  EXPECT_EQ(tree.at("two.txt"), "2");
}

TEST_F(UploaderTest, AFileThatAlwaysFailsEndsAfterTheRetryCountWithOneFailure) {
  auto coll = defaultCollection();
  ASSERT_TRUE(coll);
  // The server knows files by their encrypted names, so the name is encrypted with the root
  // directory's key before the server is told to refuse it.
  auto name = collection::EncryptFilename(coll->RootDirInfo->Key, "doomed.txt", kUser);
  ASSERT_TRUE(name);
  server->Entries().FailCreatesNamed(*name);
  const std::string doomed = put("doomed.txt", "x");
  const std::string fine = put("fine.txt", "y");
  auto log = LogCapture::Install();
  const auto creates = server->Server().Received(::collection::CREATE);
  auto u = uploader(coll);
  // Execute succeeds even though doomed.txt is never uploaded. A queued file's failure shows in
  // the counters and the log, while the result covers the walk of the sources.
  ASSERT_TRUE(u->Execute("s", {doomed, fine}, {}, true, false));
  log->Uninstall();
  EXPECT_EQ(u->Stat(), "Upload stats: 0 new dirs, 1 new files, 1 failures, 0 skipped, 1 bytes");
  EXPECT_EQ(log->Messages("failed to upload a file, retrying ...").size(), 10u);
  ASSERT_EQ(log->Messages("[FAILED-UPLOAD]: max retries reached").size(), 1u);
  EXPECT_EQ(*log->Messages("[FAILED-UPLOAD]: max retries reached")[0].TextField("fpath"), doomed);
  // Ten attempts for doomed.txt, matching the ten retry messages, and one create for fine.txt.
  EXPECT_EQ(server->Server().Received(::collection::CREATE) - creates, 11u);
}

TEST_F(UploaderTest, AHundredFilesWithFourWorkersNeverRunMoreThanFourAttemptsAndReuseTheirClients) {
  for (int i = 0; i < 100; ++i) put(fmt::format("many/f{:03}", i), std::string(1000 + i, 'a'));
  auto coll = defaultCollection();
  // Asks for 10 workers; the configuration caps them at 4.
  auto u = uploader(coll, 10);
  EXPECT_EQ(u->NumWorkers(), 4u);
  ASSERT_TRUE(u->Execute("s", {dir / "many"}, {}, true, false));
  EXPECT_EQ(u->Summary().Counts().numNewFiles, 100u);
  EXPECT_LE(u->MostRunningAttempts(), 4);
  // Shows that the counter moved at all; without this, a counter stuck at 0 would satisfy the
  // upper limit.
  EXPECT_GE(u->MostRunningAttempts(), 1);
  // A hundred files with at most four dials means that clients went back to the pool and were used
  // again.
  EXPECT_LE(clientsMade.load(), 4);
  u->Teardown();
  // The hundred files and their folder.
  EXPECT_EQ(serverTree(*coll).size(), 101u);
}

// A retry meets the empty file its own first attempt created: with skipverify it is filled, not
// taken for a file that was already there.
TEST_F(UploaderTest, WithSkipverifyARetryFillsTheFileItsOwnFirstAttemptCreated) {
  auto coll = defaultCollection();
  // More than one block: such a file is created empty first, then filled.
  const std::string content = randomBytes(static_cast<std::size_t>(ws()->GetDefaultBlockSize()) + 1);
  const std::string path = put("late.txt", content);
  // Just the first update fails, after the create has succeeded. The retry therefore finds its own
  // empty entry under the name.
  server->Server().ForceStatus(::collection::UPDATE, ::collection::SERVER_ERROR, 1);
  auto u = uploader(coll);
  ASSERT_TRUE(u->Execute("s", {path}, {}, true, true));
  EXPECT_EQ(u->Stat(), fmt::format("Upload stats: 0 new dirs, 1 new files, 0 failures, 0 skipped, {} bytes",
                                   content.size()));
  // The refused update and the one that succeeded on the retry.
  EXPECT_EQ(server->Server().Received(::collection::UPDATE), 2u);
  u->Teardown();
  EXPECT_EQ(serverTree(*coll).at("late.txt"), content);

  // A name that really was there before is taken as it is.
  put("late.txt", "changed locally");
  // The local file now differs from the server's copy, but skipverify accepts an existing name
  // without comparing, so the old content must survive.
  auto skip = uploader(coll);
  ASSERT_TRUE(skip->Execute("s", {path}, {}, true, true));
  EXPECT_EQ(skip->Summary().Counts().numExistingFiles, 1u);
  skip->Teardown();
  EXPECT_EQ(serverTree(*coll).at("late.txt"), content);
}

TEST_F(UploaderTest, ANewTopLevelFolderAsksTheDaemonToKeepItOffLocalSync) {
  put("synced/a.txt", "a");
  put("refused/b.txt", "b");
  auto coll = defaultCollection();
  auto log = LogCapture::Install();
  auto u = uploader(coll);
  // enableLocalSync is false here, and that is what makes the uploader turn to the daemon. The
  // same uploader then runs a second time.
  ASSERT_TRUE(u->Execute("s", {dir / "synced"}, {}, false, false));
  // The double reads the status per request, so this changes the answer for the second run without
  // restarting it.
  daemon.syncStopStatus = 404;
  auto refused = u->Execute("s", {dir / "refused"}, {}, false, false);
  log->Uninstall();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "404 Not Found");
  ASSERT_EQ(log->Messages("failed to disable local sync for").size(), 1u);
  u->Teardown();

  auto stops = daemon.syncStops();
  // The refused request is recorded too, because the double stores the form before it answers.
  ASSERT_EQ(stops.size(), 2u);
  auto synced = serverEntry(*coll, "synced");
  ASSERT_TRUE(synced);
  // The directory's ID comes from the server's own record, which shows that the daemon was told
  // about the folder actually created.
  const net::FormValues want = {{"collid", coll->ID.URLEncode()}, {"dirid", synced->ID.URLEncode()}, {"uid", kUser}};
  EXPECT_EQ(stops[0], want);
  auto tree = serverTree(*coll);
  EXPECT_EQ(tree.at("synced/a.txt"), "a");
  EXPECT_TRUE(tree.contains("refused/"));  // made, but left empty
  EXPECT_FALSE(tree.contains("refused/b.txt"));
}

TEST_F(UploaderTest, AnInterruptStopsTheWalkAndStillPrintsTheSummary) {
  put("tree/x/1", "1");
  put("tree/y/2", "2");
  auto coll = defaultCollection();
  auto log = LogCapture::Install();
  auto u = uploader(coll);
  // Cancelled before Execute begins, so the moment of interruption is fixed. The top folder is
  // still created, which gives the one new directory in the summary, and its files are not
  // uploaded.
  stopper.cancel();
  auto result = u->Execute("s", {dir / "tree"}, {}, true, false);
  log->Uninstall();
  EXPECT_FALSE(result);
  EXPECT_EQ(log->Messages("session terminated").size(), 1u);
  EXPECT_NE(printed.get().find("*** Upload stats: 1 new dirs, 0 new files"), std::string::npos) << printed.get();
}

TEST_F(UploaderTest, FilesTheSessionEndsBeforeTheyAreWholeAreFailuresAndTheirEmptyEntriesAreNamed) {
  // In this configuration the first retry waits 2 seconds, which leaves the file unfinished when
  // the interrupt comes.
  auto prod = makeConfig("prod");
  auto coll = defaultCollection();
  ASSERT_TRUE(coll);
  // A file of more than one block is created empty and then never filled.
  server->Server().ForceStatus(::collection::UPDATE, ::collection::SERVER_ERROR);
  const std::string path = put("half.txt", randomBytes(static_cast<std::size_t>(ws()->GetDefaultBlockSize()) + 1));
  auto log = LogCapture::Install();
  auto u = uploader(coll, 4, prod.get());
  std::thread interrupt([&] {
    // Waits for the first failed attempt, so the empty entry exists before the session ends. The
    // outcome of the wait is ignored: on a timeout the cancel still happens, and Execute can end.
    zx::testing::WaitFor([&] { return !log->Messages("failed to upload a file, retrying ...").empty(); }, 30s);
    stopper.cancel();
  });
  (void)u->Execute("s", {path}, {}, true, false);
  interrupt.join();
  log->Uninstall();
  // The file was waiting for its retry, neither done nor given up, and is turned into a failure
  // when the session ends.
  EXPECT_EQ(u->Stat(), "Upload stats: 0 new dirs, 0 new files, 1 failures, 0 skipped, 0 bytes");
  EXPECT_EQ(u->Summary().Counts().numFileFailures, 1u);
  EXPECT_NE(printed.get().find(path + " was not uploaded whole: its entry on the server is empty"), std::string::npos)
      << printed.get();
}

// Retries still waiting when the session ends stop waiting and are joined by Teardown, so
// nothing runs on a torn-down uploader.
TEST_F(UploaderTest, TeardownEndsWaitingRetriesWithoutWaitingOutTheirDelay) {
  auto prod = makeConfig("prod");
  auto coll = defaultCollection();
  auto name = collection::EncryptFilename(coll->RootDirInfo->Key, "stuck.txt", kUser);
  server->Entries().FailCreatesNamed(*name);
  const std::string path = put("stuck.txt", "x");
  auto log = LogCapture::Install();
  auto u = uploader(coll, 4, prod.get());
  std::thread interrupt([&] {
    zx::testing::WaitFor([&] { return !log->Messages("failed to upload a file, retrying ...").empty(); }, 30s);
    stopper.cancel();
  });
  // Returns success because the walk itself went well; the unfinished file is reported in the
  // summary.
  ASSERT_TRUE(u->Execute("s", {path}, {}, true, false));
  interrupt.join();
  const auto start = std::chrono::steady_clock::now();
  u->Teardown();
  // The first retry would wait 2 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  log->Uninstall();
  // One message means one failed attempt: ending the delay early did not lead to another try.
  EXPECT_EQ(log->Messages("failed to upload a file, retrying ...").size(), 1u);
}

}  // namespace
}  // namespace zx::cli::upload
