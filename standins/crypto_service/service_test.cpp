/*
 * Exercises the crypto service at three levels: the world model through direct calls, the built
 * program through its command line and a child process, and the in-process server over HTTP on
 * loopback. Requests go through call(), which folds an HTTP answer or a transport failure into one
 * Reply that a test can assert on. Tests that need files take a TempDir, declared before whatever
 * uses its paths so that the directory is removed last. Tests that share a plain demo world use
 * the CryptoServiceTest fixture, while those that need a world file, the control routes or another
 * world build their own service.
 */
#include "standins/crypto_service/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "standins/crypto_service/process.hpp"

namespace zx::cryptoservice {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Either an HTTP answer or a transport failure. With no answer, status stays 0 and error holds the
// client's message; an HTTP 500 is still an answer, so error is empty then.
struct Reply {
  long status = 0;
  std::string body;
  std::string error;
};

// Sends one request and waits for its result. The client is static, so every test shares it, and
// the hang test uses it from two threads at once. The 10 second limit turns a request that is
// never answered into a Reply with an error. For GET the body argument is ignored.
Reply call(const std::string& url, const std::string& method = "PUT", const std::string& body = "{}") {
  static httpclient::HTTPClient client{{.responseHeaderTimeout = {}, .overallTimeout = std::chrono::seconds(10)}};
  httpclient::Request req{.method = method, .url = url};
  if (method != "GET") req.body = body;
  auto answer = client.Do(req);
  if (!answer) return {0, {}, answer.error().message()};
  return {answer->status, std::move(answer->body), {}};
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "crypto_service_test.XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so it needs a writable buffer and a
    // string that is not const.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string b64(std::string_view s) { return base64::encode(s); }

TEST(CryptoServiceWorld, SavedWorldReloadsWithTheSameKeysAndStaysPrivate) {
  // Both key kinds take the same round trip; each pass has its own directory, so the second cannot
  // read the first one's file.
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid halves" : "X25519 and Ed25519 halves");
    TempDir dir;
    auto world = MakeDemoWorld("demo@zembrix.test", hybrid);
    ASSERT_TRUE(world);
    ASSERT_TRUE(SaveWorld(*world, dir.file("world.json")));
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("world.json").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. The file holds private keys, so nobody but
    // its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    auto loaded = LoadWorld(dir.file("world.json"));
    ASSERT_TRUE(loaded) << loaded.error().message();
    const User* before = world->findUser("demo@zembrix.test");
    // Looked up in capitals on purpose: user ids match without regard to case.
    const User* after = loaded->findUser("DEMO@zembrix.test");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->mailCID, before->mailCID);
    EXPECT_EQ(after->newestKey()->key->publicRecord().verifyKeyProtocol, hybrid ? 3u : 1u);
    // The reloaded key signs and the original verifies, then the original wraps and the reloaded
    // key unwraps. Each direction needs the private half from the file to belong to the public
    // half made before saving.
    auto sig = after->newestKey()->key->sign("message");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(before->newestKey()->key->verify("message", *sig));
    EXPECT_FALSE(before->newestKey()->key->verify("other message", *sig));
    auto sealed = before->newestKey()->key->wrap("secret");
    ASSERT_TRUE(sealed);
    // value_or turns a failed unwrap into a plain mismatch instead of a dereference of an empty
    // result.
    EXPECT_EQ(after->newestKey()->key->unwrap(*sealed).value_or(""), "secret");
    const Device* dev = after->localDevice();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->newestKey()->key->verifyKey(), before->localDevice()->newestKey()->key->verifyKey());
  }

  // "!!" is not base64. One unreadable key makes the whole parse fail; the user is not loaded
  // without it.
  EXPECT_FALSE(ParseWorld(R"({"users":[{"user_id":"x","keys":[{"encoded_key":"!!"}]}]})"));
}

// The program as it runs for people and other stand-ins: a world written by its own command,
// served on a free port, signatures checked against the public keys in that file.
TEST(CryptoServiceProgram, SignaturesVerifyWithTheWorldFilesPublicKeys) {
  TempDir dir;
  std::string world = dir.file("world.json");
  // Each --user adds one user, and the order given here is the order the file and the account list
  // are checked against below.
  std::string cmd = std::string(ZX_CRYPTO_SERVICE_BIN) + " init-world --out " + world +
                    " --user demo@zembrix.test --user second@zembrix.test > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  auto proc = ServiceProcess::Start(ZX_CRYPTO_SERVICE_BIN, world);
  ASSERT_TRUE(proc) << proc.error().message();
  std::string base = (*proc)->base_url();
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string((*proc)->port()));

  auto list = call(base + "/get/account/list/local");
  ASSERT_EQ(list.status, 200) << list.error;
  auto users = json::parse(list.body)["users"];
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["user_id"], "demo@zembrix.test");
  EXPECT_EQ(users[1]["user_id"], "second@zembrix.test");
  EXPECT_NE(users[0]["device"]["device_id"], users[1]["device"]["device_id"]);

  // What the collection-server stand-in reads from the same file.
  std::ifstream in(world);
  auto doc = json::parse(in);
  auto userKey = doc["users"][0]["keys"][0];
  auto deviceKey = doc["users"][0]["devices"][0]["keys"][0];
  EXPECT_EQ(users[0]["device"]["device_id"], doc["users"][0]["devices"][0]["device_id"]);

  // Builds the verifier from the file's verify_key alone, so a signature passes without any help
  // from the service that made it.
  auto verifyWith = [](const json& key, const std::string& msg, const std::string& sig) {
    auto vk = base64::decode(key["verify_key"].get<std::string>());
    collection::VerifyKeyV1 verify{collection::KeyBytes<32>(*vk)};
    return verify.verify(msg, sig, "");
  };
  // The two routes differ in whose key signs: the user's own key, or that of the user's device.
  // "%40" is the "@" of the user id, escaped for the path.
  const std::pair<std::string, json> signers[] = {{"/post/demo%40zembrix.test/sign", userKey},
                                                  {"/post/demo%40zembrix.test/device/sign", deviceKey}};
  for (const auto& [route, key] : signers) {
    auto res = call(base + route, "PUT",
                    json{{"plaintext", b64("payload")}, {"sign_as", "demo@zembrix.test"}, {"is_text", false}}.dump());
    ASSERT_EQ(res.status, 200) << route << " " << res.body;
    auto answer = json::parse(res.body);
    // The version tells a client which public key to verify with, so it has to be that of the key
    // which signed.
    EXPECT_EQ(answer["key_version"], key["version"]) << route;
    auto sig = base64::decode(answer["signature"].get<std::string>());
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verifyWith(key, "payload", *sig)) << route;
    EXPECT_FALSE(verifyWith(key, "other payload", *sig)) << route;
  }

  EXPECT_EQ((*proc)->Stop(), 0);  // a clean exit on SIGTERM
  EXPECT_FALSE(call(base + "/ping", "GET").error.empty());  // and down afterwards
}

// Starts a fresh service for each test, so faults and recorded requests do not carry over. The
// options are the defaults: a free port, no world file and no control routes. Faults are therefore
// set through the C++ methods.
class CryptoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = MakeDemoWorld("demo@zembrix.test");
    ASSERT_TRUE(w);
    // A second user without a local device: known to the world, so acting for it is a mismatch and
    // not an unknown user, yet absent from the account lists.
    auto other = MakeUser({.userID = "other@zembrix.test", .localDevice = false});
    ASSERT_TRUE(other);
    w->users.push_back(std::move(*other));
    service = std::make_unique<CryptoService>(std::move(*w));
    ASSERT_TRUE(service->Start());
    base = service->base_url();
  }

  std::unique_ptr<CryptoService> service;
  std::string base;
};

TEST_F(CryptoServiceTest, EveryJsonRouteAnswersAJsonBody) {
  // Each route with the smallest body it takes; whatever the status, the body is JSON.
  for (std::string route : CryptoService::Routes()) {
    // Fills in the placeholders on the loop's own copy of the route: "/post/{user}/sign" becomes
    // "/post/demo%40zembrix.test/sign". The {email} value names an account the world does not have
    // yet.
    for (auto [from, to] : {std::pair{"{user}", "demo%40zembrix.test"}, std::pair{"{email}", "new%40zembrix.test"},
                            std::pair{"{org}", "org"}, std::pair{"{group}", "g"}, std::pair{"{export}", "e"},
                            std::pair{"{job}", "j"}}) {
      if (auto at = route.find(from); at != std::string::npos) route.replace(at, std::string_view(from).size(), to);
    }
    auto res = call(base + route, route == "/ping" ? "GET" : "PUT");
    EXPECT_FALSE(res.body.empty()) << route << " " << res.status;
    EXPECT_TRUE(json::accept(res.body)) << route << " " << res.body;
  }
}

TEST_F(CryptoServiceTest, PrivateKeyRoutesActOnlyForTheActingUser) {
  struct Case {
    std::string route;
    json body;
    int status;
  };
  // 403 when the body names another user than the path, although that user exists; 404 when the
  // path's user is unknown, even if both names agree; 400 when plaintext is not base64 or not a
  // string.
  const Case cases[] = {
      {"/post/demo%40zembrix.test/sign", {{"plaintext", b64("m")}, {"sign_as", "other@zembrix.test"}}, 403},
      {"/post/demo%40zembrix.test/decrypt", {{"ciphertext", b64("c")}, {"decrypt_for", "other@zembrix.test"}}, 403},
      {"/post/nobody%40zembrix.test/sign", {{"plaintext", b64("m")}, {"sign_as", "nobody@zembrix.test"}}, 404},
      {"/post/demo%40zembrix.test/sign", {{"plaintext", "not base64!"}, {"sign_as", "demo@zembrix.test"}}, 400},
      {"/post/demo%40zembrix.test/sign", {{"plaintext", 5}, {"sign_as", "demo@zembrix.test"}}, 400},
  };
  for (const auto& c : cases) {
    auto res = call(base + c.route, "PUT", c.body.dump());
    EXPECT_EQ(res.status, c.status) << c.route << " " << c.body.dump() << " " << res.body;
  }
  // Kept out of the table because dumping a json value would quote this text and make it valid
  // JSON.
  EXPECT_EQ(call(base + "/post/demo%40zembrix.test/sign", "PUT", "not json").status, 400);
}

TEST_F(CryptoServiceTest, FaultHooksAnswerErrorsEmptyBodiesOrHang) {
  const std::string sign = base + "/post/demo%40zembrix.test/sign";
  const std::string body = json{{"plaintext", b64("m")}, {"sign_as", "demo@zembrix.test"}}.dump();

  // Faults are keyed by the registered pattern, not by the concrete path that is requested.
  service->SetFault("/post/{user}/sign", {Fault::Kind::kError, 500, "boom"});
  auto res = call(sign, "PUT", body);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "boom");
  EXPECT_EQ(call(base + "/get/account/list/local").status, 200);  // other routes unaffected

  service->SetFault("*", {Fault::Kind::kEmptyBody});
  res = call(base + "/get/account/list/local");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(call(sign, "PUT", body).status, 500);  // the route's own fault wins

  // Removes the "*" fault as well. Left in place, it would answer /ping below with 200 by itself,
  // and that check would say nothing about the hung request.
  service->ClearFaults();
  service->SetFault("/post/{user}/sign", {Fault::Kind::kHang});
  // The call blocks until the release, so it needs its own thread. Without launch::async it could
  // be deferred until get(), and the loop that waits for HungCount() would never end.
  auto hung = std::async(std::launch::async, [&] { return call(sign, "PUT", body); });
  while (service->HungCount() == 0) std::this_thread::yield();
  EXPECT_EQ(call(base + "/ping", "GET").status, 200);  // a hung request holds nothing else up
  EXPECT_EQ(service->ReleaseHung(), 1u);
  // A released request is handled as usual, so it comes back with a real signature.
  res = hung.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(json::parse(res.body).contains("signature"));

  auto requests = service->Requests();
  ASSERT_FALSE(requests.empty());
  // The log follows arrival, not completion: /ping came last, though the hung sign request was
  // answered after it.
  EXPECT_EQ(requests.back().route, "/ping");
  EXPECT_EQ(requests[0].route, "/post/{user}/sign");
  EXPECT_EQ(requests[0].path, "/post/demo@zembrix.test/sign");
  EXPECT_EQ(requests[0].body, body);
}

// An account id that is not UTF-8 text is refused, and the lists of accounts stay answerable.
TEST_F(CryptoServiceTest, AnAccountIdThatIsNotUTF8IsRefusedAndTheWorldStaysAsItWas) {
  // The bytes ff and fe never occur in UTF-8, and JSON text has to be UTF-8, so a stored id like
  // this could not be listed.
  EXPECT_EQ(call(base + "/put/test/account/%ff%fe@x.test", "PUT", json{{"name", "X"}}.dump()).status, 400);
  for (const std::string route : {"/get/accounts", "/get/account/list/local"}) {
    auto list = call(base + route);
    ASSERT_EQ(list.status, 200) << route << " " << list.body;
    // Just the demo user: the other one has no local device, and the refused account was not
    // added.
    EXPECT_EQ(json::parse(list.body)["users"].size(), 1u) << route;
  }
}

// Out-of-range ports and unknown flags are refused by name, with a failing exit.
TEST(CryptoServiceProgram, BadCommandLinesAreRefusedByName) {
  TempDir dir;
  const std::string world = dir.file("world.json");
  ASSERT_EQ(std::system((std::string(ZX_CRYPTO_SERVICE_BIN) + " init-world --out " + world + " > /dev/null").c_str()), 0);
  // Ports must fit 16 bits. Cut down silently, 70000 would become 70000 - 65536 = 4464 and the
  // program would listen on a port nobody asked for.
  for (const auto& [args, named] :
       {std::pair{"serve --world " + world + " --port 70000", "--port"},
        std::pair{"serve --world " + world + " --port -5", "--port"},
        std::pair{"serve --world " + world + " --bogus 1", "--bogus"}, std::pair{std::string("--bogus"), "--bogus"},
        std::pair{std::string("serve --bogus"), "--bogus"}}) {
    SCOPED_TRACE(args);
    const std::string out = dir.file("out.txt");
    // The order of the redirections matters: stderr is pointed at stdout after stdout already goes
    // to the file, so both end up in it.
    const std::string cmd = std::string(ZX_CRYPTO_SERVICE_BIN) + " " + args + " > " + out + " 2>&1";
    const int status = std::system(cmd.c_str());
    // WEXITSTATUS has a meaning only when the process exited by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    std::ifstream in(out);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(named), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zx::cryptoservice

namespace zx::cryptoservice {
namespace {

// Key refresh reads the world file again, and new test accounts are written to it.
// Outside prod a test registers an export and its messages; the export routes then answer
// for its administrator only.
TEST(CryptoServiceHooks, AnExportRegisteredByATestIsServedToItsAdministrator) {
  auto w = MakeWorld({"admin@zembrix.test", "member@zembrix.test"}, "org-1");
  ASSERT_TRUE(w);
  CryptoService service(std::move(*w), {.testHooks = true});
  ASSERT_TRUE(service.Start());
  const std::string base = service.base_url();
  const std::string exportID = NewUUID();
  const std::string coll = NewUUID();
  const std::string msgID = NewUUID();
  const json message = {{"collection_id", coll}, {"id", msgID}, {"version", b64(std::string(32, 'v'))},
                        {"for_user_id", "member@zembrix.test"}};
  const std::string blocks = base + "/get/users/admin%40zembrix.test/exports/" + exportID + "/message/blocks";
  EXPECT_EQ(call(blocks, "PUT", message.dump()).status, 404);

  json registered = {{"export_id", exportID}, {"user_id", "admin@zembrix.test"}, {"org_id", "org-1"},
                     {"messages", json::array({message})}};
  // Added to the registered copy only. The lookups send message without block_ids, so the ids in
  // the answer must come from the registration.
  registered["messages"][0]["block_ids"] = {"b1", "b2"};
  EXPECT_EQ(call(base + "/_test/export", "PUT", registered.dump()).status, 200);
  auto answer = call(blocks, "PUT", message.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body)["block_ids"], json({"b1", "b2"}));
  EXPECT_EQ(json::parse(answer.body)["collection_id"], coll);
  // The message is addressed to this member, but that gives no access to the export.
  EXPECT_EQ(call(base + "/get/users/member%40zembrix.test/exports/" + exportID + "/message/blocks", "PUT",
                 message.dump())
                .status,
            403);

  // Registered again, the export holds the new list.
  registered["messages"] = json::array();
  EXPECT_EQ(call(base + "/_test/export", "PUT", registered.dump()).status, 200);
  // The second registration replaces the first instead of adding to it, so the message is gone
  // while the world still holds one export.
  EXPECT_EQ(call(blocks, "PUT", message.dump()).status, 404);
  EXPECT_EQ(service.world().exports.size(), 1u);
  EXPECT_EQ(call(base + "/_test/export", "PUT", R"({"export_id": 5})").status, 400);

  // Default options leave testHooks off, and the same registration finds no route.
  CryptoService prod(World{});
  ASSERT_TRUE(prod.Start());
  EXPECT_EQ(call(prod.base_url() + "/_test/export", "PUT", registered.dump()).status, 404);
}

TEST(CryptoServiceFile, RefreshReadsTheWorldAgainAndTestAccountsAreKept) {
  TempDir dir;
  std::string path = dir.file("world.json");
  auto w = MakeDemoWorld("demo@zembrix.test");
  ASSERT_TRUE(w);
  ASSERT_TRUE(SaveWorld(*w, path));
  auto service = CryptoService::FromWorldFile({.worldPath = path});
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->Start());
  std::string base = (*service)->base_url();
  const std::string sign = base + "/post/demo%40zembrix.test/sign";
  const std::string body = json{{"plaintext", b64("m")}, {"sign_as", "demo@zembrix.test"}}.dump();
  EXPECT_EQ(json::parse(call(sign, "PUT", body).body)["key_version"], 1);

  // Changes the test's own copy of the world and then the file; the running service keeps signing
  // with version 1 until it is told to read again.
  auto newer = HeldUserKey::Generate(2);
  ASSERT_TRUE(newer);
  w->users[0].keys.push_back({*newer, false});
  ASSERT_TRUE(SaveWorld(*w, path));
  EXPECT_EQ(json::parse(call(sign, "PUT", body).body)["key_version"], 1);  // not yet read
  for (const std::string route : {"/refresh", "/get/users/demo%40zembrix.test/localusers"}) {
    EXPECT_EQ(call(base + route, "PUT", "").status, 200) << route;
    EXPECT_EQ(json::parse(call(sign, "PUT", body).body)["key_version"], 2) << route;
  }

  auto made = call(base + "/put/test/account/new%40zembrix.test", "PUT",
                   json{{"name", "New"}, {"email", "new@zembrix.test"}, {"drive_root_dir", ""}}.dump());
  EXPECT_EQ(made.status, 200) << made.body;
  // The id is taken, which wins over the body lacking a name.
  EXPECT_EQ(call(base + "/put/test/account/new%40zembrix.test", "PUT", "{}").status, 409);
  // Reads the file, not the service's memory, to show that the new account was written out.
  auto saved = LoadWorld(path);
  ASSERT_TRUE(saved);
  ASSERT_NE(saved->findUser("new@zembrix.test"), nullptr);
  EXPECT_EQ(saved->findUser("new@zembrix.test")->displayName, "New");
  EXPECT_NE(saved->findUser("new@zembrix.test")->localDevice(), nullptr);
}

}  // namespace
}  // namespace zx::cryptoservice
