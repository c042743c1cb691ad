#include "drive/filesync_daemon/userkeys/userkeys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/base64.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/httpclient/test_support.hpp"
#include "proto/collections.pb.h"
#include "standins/crypto_service/process.hpp"

namespace zx::userkeys {
namespace {

using cryptoservice::Fault;
using cryptoservice::World;
using httpclient::testing::LogCapture;
using httpclient::testing::StandIn;
using nlohmann::json;

// User 0 of the demo world: it has a device here and is the do-as user in nearly all the calls.
// The second user is added by the fixture without a local device.
const std::string kDemo = "demo@zembrix.test";
const std::string kOther = "other@zembrix.test";

std::string b64(std::string_view s) { return base64::encode(s); }

// The public key that the world file lists for a user, as the collection model reads it.
std::shared_ptr<const collection::PublicKeyI> worldPublicKey(const json& key) {
  // Decoding happens in the test process from the file's own bytes, so a signature checked with
  // this key is judged without the service's verify route.
  cryptorequest::GroupInfo rec;
  rec.PublicKey = *base64::decode(key["public_key"].get<std::string>());
  rec.PublicKeyProtocol = key["public_key_protocol"];
  rec.VerifyKey = *base64::decode(key["verify_key"].get<std::string>());
  rec.VerifyKeyProtocol = key["verify_key_protocol"];
  rec.Version = key["version"];
  auto pub = collection::DecodePublicKey(rec);
  EXPECT_TRUE(pub) << pub.error().message();
  // Null goes back after the recorded failure, and the caller's ASSERT_TRUE stops the test before
  // the pointer is used.
  return pub ? *pub : nullptr;
}

// The real program on a free port, with a world that its own command wrote.
TEST(CryptoKeySourceProgram, KeysSignAndSealAsTheWorldFileSays) {
  // Declared outside the loop so that the records of both passes are still there for the checks
  // after it.
  LogCapture logs;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // world file.
  auto dir = std::filesystem::temp_directory_path() / ("userkeys_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string world = (dir / "world.json").string();
  // Both passes use the same path, so the second world replaces the first. Each pass starts its
  // own service process, since the key kind is fixed when the world is written.
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid user key" : "Ed25519 user key");
    std::string cmd = std::string(ZX_CRYPTO_SERVICE_BIN) + " init-world --out " + world + " --user " + kDemo +
                      (hybrid ? " --hybrid" : "") + " > /dev/null";
    // A nonzero status ends the test here, before a file that is absent or left from the previous
    // pass could be parsed.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(world);
    json doc = json::parse(in);
    // A reference into doc, which therefore has to live as long as the checks of this pass.
    const json& user = doc["users"][0];

    auto proc = cryptoservice::ServiceProcess::Start(ZX_CRYPTO_SERVICE_BIN, world);
    ASSERT_TRUE(proc) << proc.error().message();
    auto source = NewUserKeysCryptoSource((*proc)->base_url());

    auto users = source->GetAvailableUsers();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].UserID, kDemo);

    // Signatures made through the service verify with the world file's public keys.
    auto key = source->GetUserKey(kDemo, kDemo);
    auto sig = key->Sign("envelope payload");
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->keyVersion, user["keys"][0]["version"]);
    auto pub = worldPublicKey(user["keys"][0]);
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->Verify("envelope payload", sig->signature, sig->keyVersion));
    // The same signature must fail for other text; without this check a Verify that accepts
    // everything would pass.
    EXPECT_FALSE(pub->Verify("another payload", sig->signature, sig->keyVersion));

    auto device = source->GetUserDeviceKey(kDemo);
    ASSERT_TRUE(device) << device.error().message();
    EXPECT_EQ((*device)->GetDeviceID(), user["devices"][0]["device_id"]);
    // The id is UUID text, not the 16 raw bytes: 32 hex digits and 4 hyphens make 36.
    EXPECT_EQ((*device)->GetDeviceID().size(), 36u);
    auto dsig = (*device)->Sign("envelope payload");
    ASSERT_TRUE(dsig) << dsig.error().message();
    const json& dkey = user["devices"][0]["keys"][0];
    // The device's key is read as a 32-byte key in both passes; the hybrid choice concerns the
    // user key.
    collection::VerifyKeyV1 dverify{collection::KeyBytes<32>(*base64::decode(dkey["verify_key"].get<std::string>()))};
    EXPECT_TRUE(dverify.verify("envelope payload", dsig->signature, ""));
    EXPECT_EQ(dsig->key_version, dkey["version"]);

    // Sealed for the world's public key, opened by the service; and the other way round.
    auto sealed = pub->Wrap("file key");
    ASSERT_TRUE(sealed);
    // On failure value_or yields text that can't equal the expected key, so an error shows up as a
    // plain mismatch and no failed result is dereferenced.
    EXPECT_EQ(key->Unwrap(sealed->wrapped, sealed->keyVersion).value_or("<failed>"), "file key");
    auto remoteSealed = key->Public()->Wrap("role key");
    ASSERT_TRUE(remoteSealed);
    EXPECT_EQ(key->Unwrap(remoteSealed->wrapped, remoteSealed->keyVersion).value_or("<failed>"), "role key");
    EXPECT_TRUE(key->Public()->Verify("envelope payload", sig->signature, sig->keyVersion));

    (*proc)->Kill();  // the service is down
    // The objects outlive the process they ask. As each call makes a new request, the loss appears
    // at the next call: an empty list here, an error from Sign.
    EXPECT_TRUE(source->GetAvailableUsers().empty());
    EXPECT_FALSE(key->Sign("x"));
  }
  auto errors = logs.Records("");
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const logging::Record& r) {
    return r.level == logging::Level::Error && r.fields.contains("error");
  }));
  EXPECT_FALSE(logs.Records("remotePrivateKey.Sign").empty());
  std::filesystem::remove_all(dir);
}

// GoogleTest builds a new fixture for each test, so world changes, faults and recorded requests
// don't carry over from one test to the next.
class UserKeys : public ::testing::Test {
 protected:
  // Static because it runs while the first member is being initialised, before the rest of the
  // fixture exists.
  static World world() {
    World w = StandIn::demoWorld();
    auto other = cryptoservice::MakeUser({.userID = kOther, .localDevice = false});
    EXPECT_TRUE(other);
    w.users.push_back(std::move(*other));
    return w;
  }

  // Must stay above source: members are initialised in declaration order, and source's initialiser
  // reads s.url.
  StandIn s{world()};
  std::shared_ptr<CryptoKeySource> source = NewUserKeysCryptoSource(s.url);
  LogCapture logs;

  // Returns the requests made since the last call and clears them. Reading and clearing are two
  // steps, so worker threads must be joined first, or a request arriving in between would be lost.
  std::vector<cryptoservice::RecordedRequest> take() {
    auto seen = s.service->Requests();
    s.service->ClearRequests();
    return seen;
  }
};

TEST_F(UserKeys, EveryKeyOperationIsOneRequestWithTheFieldsItNames) {
  auto key = source->GetUserKey(kDemo, kDemo);
  auto device = source->RemoteDeviceKey(kDemo, "9b2f1c0e-6a43-4d5e-8f70-1a2b3c4d5e6f");
  EXPECT_TRUE(take().empty());  // making keys asks nothing

  // The same message is signed twice on purpose: two requests must appear, which rules out an
  // answer remembered from the first.
  ASSERT_TRUE(key->Sign("m1"));
  ASSERT_TRUE(key->Sign("m1"));
  auto sig = key->Sign("m2");
  ASSERT_TRUE(sig);
  ASSERT_TRUE(key->Public()->Verify("m2", sig->signature, sig->keyVersion));
  auto sealed = key->Public()->Wrap("k");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(key->Unwrap(sealed->wrapped, sealed->keyVersion).value_or(""), "k");
  ASSERT_TRUE(device->Sign("m3"));

  auto seen = take();
  const std::string user = "/post/" + kDemo;
  // Rows stand in call order, with the bodies' binary values in base64. The signature and
  // ciphertext come from the earlier results, so the rows also show that these bytes went back to
  // the service unchanged.
  const std::vector<std::pair<std::string, json>> want = {
      {user + "/sign", {{"plaintext", b64("m1")}, {"sign_as", kDemo}, {"is_text", false}}},
      {user + "/sign", {{"plaintext", b64("m1")}, {"sign_as", kDemo}, {"is_text", false}}},
      {user + "/sign", {{"plaintext", b64("m2")}, {"sign_as", kDemo}, {"is_text", false}}},
      {user + "/verify",
       {{"plaintext", b64("m2")}, {"verify_from", kDemo}, {"key_version", 1}, {"signature", b64(sig->signature)},
        {"is_text", false}}},
      {user + "/encrypt", {{"plaintext", b64("k")}, {"encrypt_for", kDemo}, {"is_text", false}}},
      {user + "/decrypt",
       {{"ciphertext", b64(sealed->wrapped)}, {"decrypt_for", kDemo}, {"decrypt_key_version", 1},
        {"is_text", false}, {"ignore_header", true}}},
      {user + "/device/sign", {{"plaintext", b64("m3")}, {"sign_as", kDemo}, {"is_text", false}}},
  };
  // Seven are expected: three signs, a verify, an encrypt, a decrypt and a device sign. The fatal
  // check must come before the loop, which indexes seen by want's size.
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].path, want[i].first) << i;
    // Parsed values compare without regard to member order. The check after the loop therefore
    // looks at raw text of row 5, the decrypt: brace, quoted name and colon take 1 + 12 + 1 = 14
    // characters.
    EXPECT_EQ(json::parse(seen[i].body), want[i].second) << i << " " << seen[i].body;
    EXPECT_EQ(seen[i].contentType, "application/json") << i;
  }
  // Members go out in the order the service documents them.
  EXPECT_EQ(seen[5].body.substr(0, 14), R"({"ciphertext":)");

  auto traces = logs.Records("");
  auto decrypt = std::find_if(traces.begin(), traces.end(), [](const logging::Record& r) {
    // Records without the field are possible, so its presence is tested before the value is read.
    auto op = r.TextField("operation");
    return op && *op == "doas_decrypt";
  });
  ASSERT_NE(decrypt, traces.end());
  EXPECT_EQ(decrypt->level, logging::Level::Trace);
  EXPECT_EQ(*decrypt->TextField("status"), "success");
  EXPECT_EQ(*decrypt->TextField("userID"), kDemo);
  // Checked for presence alone; a value such as elapsedMs changes from run to run.
  for (const char* f : {"decryptKeyVersion", "ciphertextBytes", "isText", "ignoreHeader", "elapsedMs", "plaintextBytes"}) {
    EXPECT_TRUE(decrypt->fields.contains(f)) << f;
  }
}

// Upload workers sign each request with the device key and then the user key from threads of
// their own. Each keeps its connection to the service from call to call: a connection a call
// would add a connect and an accept to every signature.
TEST_F(UserKeys, SigningThreadsKeepTheirConnectionsFromCallToCall) {
  // One key object and one device object serve all the threads, so this also exercises concurrent
  // calls on shared objects.
  auto key = source->GetUserKey(kDemo, kDemo);
  auto device = source->RemoteDeviceKey(kDemo, "9b2f1c0e-6a43-4d5e-8f70-1a2b3c4d5e6f");
  constexpr int kThreads = 4, kFiles = 25;
  std::atomic<int> signedFiles{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and stays alive until the joins.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        auto byDevice = device->Sign("request " + std::to_string(t) + "/" + std::to_string(i));
        // Leaving early ends just this thread. The shortfall then shows in signedFiles, which the
        // test compares after the joins.
        if (!byDevice) return;
        if (!key->Sign(byDevice->signature)) return;
        signedFiles.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_EQ(signedFiles.load(), kThreads * kFiles);

  auto seen = take();
  // Two requests a file: 2 * 4 * 25 = 200.
  ASSERT_EQ(seen.size(), 2u * kThreads * kFiles);
  std::set<std::string> connections;
  // Requests with the same remote value collapse into one entry. Ideal reuse gives 4 entries, the
  // bound allows 8, and a connection for each call would give about 200.
  for (const auto& r : seen) connections.insert(r.remote);
  // One a thread; the slack is for a thread that waits so long between two calls that its
  // connection is closed as idle.
  EXPECT_LE(connections.size(), 2u * kThreads) << seen.size() << " requests";
}

// Block-sized payloads go out in bodies written straight into one buffer; the service answers
// them as it answered the bodies that were built as JSON values and dumped.
TEST_F(UserKeys, BlockSizedPayloadsAreAnsweredAsBodiesBuiltAsJSONValues) {
  // 2,097,155 bytes, not a multiple of three: two bytes are left over at the end, so the base64
  // text ends in padding, which the body writer has to get right too.
  std::string block(2 * 1024 * 1024 + 3, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so a shifted or repeated
  // chunk would be noticed. For i = 7 the sum is 917 + 1 = 918, which is 150 as a byte.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 7);
  auto key = source->GetUserKey(kDemo, kDemo);
  auto device = source->GetUserDeviceKey(kDemo);
  ASSERT_TRUE(device) << device.error().message();
  take();  // the account list that found the device
  // The reference path: the same route and members, but sent with PutJSON from a JSON value. A
  // failure is recorded and the null answer returned.
  auto asJSONValue = [&](const std::string& route, const nlohmann::ordered_json& body) {
    json answer;
    auto st = httpclient::PutJSON(s.url, "/post/" + kDemo + route, &body, &answer, kDemo);
    EXPECT_TRUE(st) << route << ": " << (st ? "" : st.error().message());
    return answer;
  };

  auto sig = key->Sign(block);
  ASSERT_TRUE(sig) << sig.error().message();
  auto before = asJSONValue("/sign", {{"plaintext", b64(block)}, {"sign_as", kDemo}, {"is_text", false}});
  // Two separate requests must give the same signature, so this comparison needs signing that
  // depends on nothing but the key and the message.
  EXPECT_EQ(b64(sig->signature), before["signature"]);
  EXPECT_EQ(sig->keyVersion, before["key_version"]);

  auto dsig = (*device)->Sign(block);
  ASSERT_TRUE(dsig) << dsig.error().message();
  before = asJSONValue("/device/sign", {{"plaintext", b64(block)}, {"sign_as", kDemo}, {"is_text", false}});
  EXPECT_EQ(b64(dsig->signature), before["signature"]);
  EXPECT_EQ(dsig->key_version, before["key_version"]);

  EXPECT_TRUE(key->Public()->Verify(block, sig->signature, sig->keyVersion));
  std::string changed = block;
  // A single bit flipped in the middle of the block, far from either end, has to be enough to make
  // verification fail.
  changed[block.size() / 2] ^= 1;
  EXPECT_FALSE(key->Public()->Verify(changed, sig->signature, sig->keyVersion));

  auto sealed = key->Public()->Wrap(block);
  ASSERT_TRUE(sealed) << sealed.error().message();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(key->Unwrap(sealed->wrapped, sealed->keyVersion) == block);
  before = asJSONValue("/decrypt", {{"ciphertext", b64(sealed->wrapped)}, {"decrypt_for", kDemo},
                                    {"decrypt_key_version", sealed->keyVersion}, {"is_text", false},
                                    {"ignore_header", true}});
  EXPECT_TRUE(before["plaintext"] == b64(block));

  // The service's log keeps a block-sized body by its size alone. (Which connection carried a
  // request depends on the time between requests, so that is the HTTP client's tests' business.)
  auto seen = take();
  // Two user signs, two device signs, two verifies, one encrypt and two decrypts make nine. The
  // account list request would be a tenth had it not been drained above.
  ASSERT_EQ(seen.size(), 9u);
  for (const auto& r : seen) {
    // Base64 turns 3 bytes into 4 characters, so the block alone takes 2,796,208 characters and
    // its body must be larger than the raw 2,097,155 bytes.
    EXPECT_GT(r.bodySize, block.size()) << r.path;
    EXPECT_TRUE(r.body.empty()) << r.path;
  }

  // Several at once, each answered for its own payload.
  std::vector<std::string> blocks(4, block);
  // Sized before the threads start, so that each one writes its own element and the vector never
  // reallocates under them.
  std::vector<Result<collection::Signed>> sigs(blocks.size());
  std::vector<std::thread> signers;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // First bytes 0 to 3 make the payloads differ, so a signature delivered to the wrong caller
    // would fail below. The byte is set before the thread that reads this block starts.
    blocks[i][0] = static_cast<char>(i);
    signers.emplace_back([&, i] { sigs[i] = (*device)->Sign(blocks[i]); });
  }
  for (auto& t : signers) t.join();
  const World world = s.service->world();
  // Points into the local world object, which has to stay in scope for the loop below.
  const auto* deviceKey = world.findUser(kDemo)->localDevice()->newestKey();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(sigs[i]) << sigs[i].error().message();
    EXPECT_TRUE(deviceKey->key->verify(blocks[i], sigs[i]->signature)) << i;
  }
}

TEST_F(UserKeys, AnotherUsersPublicKeyWrapsOnBehalfOfTheLocalUser) {
  // The first argument owns the key and the second is the user asked for. The private key is a
  // temporary, but the public key is held by its own shared pointer.
  auto other = source->GetUserKey(kOther, kDemo)->Public();
  auto sealed = other->Wrap("shared key");
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto seen = take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/post/" + kDemo + "/encrypt");
  EXPECT_EQ(json::parse(seen[0].body)["encrypt_for"], kOther);
  // Sealed for the other user: only that user's key at the service opens it.
  EXPECT_EQ(s.service->world().findUser(kOther)->newestKey()->key->unwrap(sealed->wrapped).value_or(""), "shared key");
}

TEST_F(UserKeys, FixedAnswersOfRemoteKeys) {
  auto key = source->GetUserKey(kDemo, kDemo);
  auto encoded = key->Encode();
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "unable to encode remote private key");
  EXPECT_EQ(key->Version(), 0u);
  auto pub = key->Public();
  // A serialised size of zero means that the message has no field to send.
  EXPECT_EQ(pub->FSRequestKey().ByteSizeLong(), 0u);
  EXPECT_EQ(pub->PublicPermissionKey().ByteSizeLong(), 0u);
  EXPECT_TRUE(take().empty());
}

TEST_F(UserKeys, FailuresAreReturnedAndRecordedVerifyOnlyWarns) {
  auto key = source->GetUserKey(kDemo, kDemo);
  // The id is taken as given, without consulting the account list, so any text will do here.
  auto device = source->RemoteDeviceKey(kDemo, "d");
  s.service->SetFault("*", {Fault::Kind::kError, 500, "boom"});

  // A bool has no room for an error, so a refused request reads as an invalid signature, and the
  // log is where the two can be told apart.
  EXPECT_FALSE(key->Public()->Verify("m", "sig", 1));
  // The operations return different result types, so each is reduced to a Status. The name beside
  // it is the one its log record is looked up by.
  const std::pair<std::string, std::function<Status()>> ops[] = {
      {"remotePrivateKey.Sign", [&]() -> Status { auto r = key->Sign("m"); return r ? Status{} : fail(r.error()); }},
      {"remotePrivateKey.Unwrap", [&]() -> Status { auto r = key->Unwrap("c", 1); return r ? Status{} : fail(r.error()); }},
      {"remotePublicKey.Wrap", [&]() -> Status { auto r = key->Public()->Wrap("p"); return r ? Status{} : fail(r.error()); }},
      {"remoteDeviceKey.Sign", [&]() -> Status { auto r = device->Sign("m"); return r ? Status{} : fail(r.error()); }},
  };
  for (const auto& [name, op] : ops) {
    auto st = op();
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "HTTP 500 Internal Server Error: boom") << name;
  }
  std::vector<std::pair<std::string, logging::Level>> expected = {{"remotePublicKey.Verify", logging::Level::Warning}};
  for (const auto& [name, op] : ops) expected.emplace_back(name, logging::Level::Error);
  for (const auto& [name, level] : expected) {
    auto records = logs.Records(name);
    // Each operation has run once by now, so a second record would mean that one failure was
    // reported twice.
    ASSERT_EQ(records.size(), 1u) << name;
    EXPECT_EQ(records[0].level, level) << name;
    EXPECT_EQ(*records[0].TextField("userID"), kDemo) << name;
    EXPECT_TRUE(records[0].fields.contains("err")) << name;
  }
  // A missing answer member reads as its zero value.
  s.service->SetFault("*", {Fault::Kind::kError, 200, "{}"});
  EXPECT_FALSE(key->Public()->Verify("m", "sig", 1));
  auto empty = key->Sign("m");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->signature, "");
  EXPECT_EQ(empty->keyVersion, 0u);
}

TEST_F(UserKeys, DeviceKeysFromTheAccountList) {
  // Differs from the stored id in letter case alone, and the device must still be found.
  auto device = source->GetUserDeviceKey("Demo@Zembrix.test");
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ((*device)->GetDeviceID(), s.service->world().users[0].devices[0].deviceID);

  auto missing = source->GetUserDeviceKey(kOther);  // no device on this machine
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fetchUserDeviceInfo: user did not have any info");
  auto records = logs.Records("");
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const logging::Record& r) {
    // The user id ties the record to the failed lookup, as the earlier one for the demo user
    // succeeded.
    return r.level == logging::Level::Error && r.TextField("userID") && *r.TextField("userID") == kOther &&
           r.fields.contains("error");
  }));

  // Readers see the old id or the new one, never a mix.
  const std::string a(36, 'a'), b(36, 'b');
  // Both ids have the same length and share no character, so a value mixed from the two would
  // equal neither.
  auto key = source->RemoteDeviceKey(kDemo, a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) key->SetDeviceID(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    auto id = key->GetDeviceID();
    ASSERT_TRUE(id == a || id == b);
  }
  // The writer loops until it sees this flag, so it must be set before the join.
  stop = true;
  writer.join();
}

TEST_F(UserKeys, ExportClientWorksOnTheExportsMessages) {
  auto exportID = collection::UUIDToID("5a0c7c57-1a7e-4d3b-9d2e-0e8c4f1b2a3d");
  auto coll = collection::UUIDToID("11111111-2222-4333-8444-555555555555");
  auto entry = collection::UUIDToID("66666666-7777-4888-9999-aaaaaaaaaaaa");
  ASSERT_TRUE(exportID && coll && entry);
  collection::Version version;
  version.data()[0] = 7;
  // Puts both users in one organisation and adds an export run by the demo user, holding one
  // message of the other user with two blocks. The later calls must name the same collection,
  // entry and version to find it.
  s.service->UpdateWorld([&](World& w) {
    w.users[0].orgID = "org-1";
    w.users[1].orgID = "org-1";
    w.exports.push_back({exportID->UUID(), kDemo, "org-1",
                         {{coll->UUID(), entry->UUID(), b64(version.view()), kOther, "stored", {"b1", "b2"}}}});
  });

  // The administrator opens what was sealed for a member of the organisation.
  auto sealed = s.service->world().findUser(kOther)->newestKey()->key->wrap("member's key");
  ASSERT_TRUE(sealed);
  auto decryptKey = source->GetDecryptKey(kOther, kDemo, *exportID);
  // Neither sealing with the world's own key nor making the decrypt key asks the service, so the
  // request recorded next belongs to Unwrap.
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(decryptKey->Unwrap(*sealed, 1).value_or("<failed>"), "member's key");
  auto seen = take();
  ASSERT_EQ(seen.size(), 1u);
  // The administrator and the export are named in the path, the key's owner in the body.
  EXPECT_EQ(seen[0].path, "/get/users/" + kDemo + "/exports/" + exportID->UUID() + "/decrypt");
  EXPECT_EQ(json::parse(seen[0].body), (json{{"ciphertext", b64(*sealed)}, {"for_user_id", kOther},
                                             {"for_user_key_version", 1}, {"is_text", false}, {"ignore_header", true}}));
  auto done = logs.Records("crypto decrypt completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*done[0].TextField("event"), "crypto_decrypt_done");
  EXPECT_EQ(*done[0].TextField("operation"), "export_decrypt");
  EXPECT_EQ(*done[0].TextField("exportID"), exportID->UUID());

  auto client = NewExportCryptoServerClient(s.url, kDemo, *exportID);
  const json message = {{"collection_id", coll->UUID()}, {"for_user_id", kOther}, {"id", entry->UUID()},
                        {"version", b64(version.view())}};
  auto ids = client->FetchMessageBlockIDs(*coll, kOther, *entry, version);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(ids->BlockIDs, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(ids->CollectionID, *coll);
  EXPECT_EQ(json::parse(take().at(0).body), message);

  auto mime = client->FetchMessageWithRawBlocks(*coll, kOther, *entry, version,
                                                {{"b1", {"b1", b64("From: a\r\n")}}, {"b2", {"b2", b64("\r\nhi")}}});
  ASSERT_TRUE(mime) << mime.error().message();
  // The blocks are joined in the message's order, b1 then b2: the header line, then the blank line
  // and "hi".
  EXPECT_EQ(base64::decode(*mime).value_or(""), "From: a\r\n\r\nhi");
  // A copy, so that the expected message without blocks stays as it was.
  json withBlocks = message;
  withBlocks["blocks"] = {{"b1", {{"id", "b1"}, {"data", b64("From: a\r\n")}}}, {"b2", {{"id", "b2"}, {"data", b64("\r\nhi")}}}};
  EXPECT_EQ(json::parse(take().at(0).body), withBlocks);

  auto stored = client->FetchAndStore(*coll, kOther, *entry, version);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, "stored");
  EXPECT_EQ(take().at(0).path, "/get/users/" + kDemo + "/exports/" + exportID->UUID() + "/message");

  // Another administrator's export is refused, and the failure is recorded.
  auto foreign = source->GetDecryptKey(kOther, kOther, *exportID);
  // Making the key succeeded because nothing was asked; the refusal comes with the first request,
  // since this export belongs to the demo user.
  EXPECT_FALSE(foreign->Unwrap(*sealed, 1));
  // One failure leaves two records, one from the export client and one from the key object. The
  // earlier Unwrap succeeded and adds to neither count.
  EXPECT_EQ(logs.Records("crypto decrypt failed").size(), 1u);
  EXPECT_EQ(logs.Records("remoteEdiscoveryDecryptKey.Unwrap").size(), 1u);
}

}  // namespace
}  // namespace zx::userkeys
