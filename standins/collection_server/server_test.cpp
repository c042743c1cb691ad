/*
 * Drives a live CollectionServer over loopback WebSockets and checks which status, error text and
 * request id come back for well signed, badly signed and malformed frames. The envelope builders
 * sign a request with fixed keys, the StandIn fixture registers the matching public halves and
 * opens one connection, and each fixture test then sends frames and reads the answers in arrival
 * order. Signatures chain, so the order of building matters: in the device form the device signs
 * the payload, and the user and extra signers sign that device signature. Handlers run on the
 * server's threads, so what they share with a test body is atomic or read back through the
 * server's own counters.
 */
#include "standins/collection_server/server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/net/websocket.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"
#include "proto/collections.pb.h"

namespace zx::collserver {
namespace server_test {

using ::collection::FSEnvelope;
using ::collection::FSMessage;
using ::collection::FSRequest;
using namespace std::chrono_literals;

const std::string kUser = "alice@example.test";
const std::string kDevice = "6f1c2a3b-0000-4000-8000-00000000d001";

// The seed is 32 copies of `fill`, so key('u') yields the same pair wherever it is called, while
// 'u', 'd' and 'w' yield different ones.
std::shared_ptr<const collection::SigningKeyV1> key(char fill) {
  return *collection::SigningKeyV1::seedToV1SigningKey(std::string(32, fill));
}
// The leading 1 is the key's protocol number and has to fit the key type: the hybrid key is
// registered with 3 instead, and the protocol also decides the signature length.
VerifyKey verifyOf(const std::shared_ptr<const collection::SigningKeyV1>& k) { return VerifyKey{1, k->Public()->keyBytes()}; }
// Takes the base key type, so the same helper signs with the plain and the hybrid keys.
std::string sign(const std::shared_ptr<const collection::ProtoSiginingKey>& k, std::string_view m) { return *k->sign(m); }

// The signing halves a test holds; the server is given only the public halves, in SetUp. `writer`
// stands behind several directory entries at once, so what tells those entries apart is their
// kind, id and version, not the key bytes.
struct Keys {
  std::shared_ptr<const collection::SigningKeyV1> user = key('u');
  std::shared_ptr<const collection::SigningKeyV1> device = key('d');
  std::shared_ptr<const collection::SigningKeyV1> writer = key('w');
  // A hybrid key, whose signatures are an Ed25519 and a P-256 one, for the role of version 5.
  std::shared_ptr<const collection::SigningKeyV3> hybridWriter = *collection::newV3SigningKey();
};
// Differs from version 4, under which the same WRITER role has its plain key, so the version named
// in a signature selects which of the two keys checks it.
constexpr std::uint64_t kHybridWriterVersion = 5;

std::string requestID(char c) { return std::string(16, c); }

// The default collection id is the one SetUp registers the role keys under. A role signature
// carries only role and version, so a request for another collection would have no matching role
// key.
FSRequest request(::collection::FSMethod method, std::string collection = std::string(16, 'c')) {
  FSRequest r;
  r.set_method(method);
  r.set_collection_id(std::move(collection));
  return r;
}

// Builds envelopes by hand, independently of the client's signer. The request gets the form's
// api_version and, in the device form, the request id as its id, unless it has its own.
std::string deviceEnvelope(const Keys& k, FSRequest req, const std::string& id,
                           const std::vector<std::pair<::collection::FSEnvelope_Signature,
                                                       std::shared_ptr<const collection::ProtoSiginingKey>>>& extra = {}) {
  // Tests for presence, not for value: a version explicitly set to 0 or an id explicitly set to
  // the empty string stays as it is, which is how the malformed cases get through this builder.
  if (!req.has_api_version()) req.set_api_version(21);
  if (!req.has_id()) req.set_id(id);
  std::string payload = req.SerializeAsString();
  // Signs the serialized bytes once and sends those same bytes. Serializing the request again for
  // the envelope could not be relied on to match what was signed.
  std::string d = sign(k.device, payload);
  FSEnvelope env;
  env.set_user_id(kUser);
  env.set_user_key_version(1);
  env.set_request_id(id);
  // The signature comes first and the payload follows with no separator, so the receiver has to
  // cut at the signature length. With this Ed25519 key that is 64 bytes, and the request starts at
  // byte 64.
  env.set_signed_payload(d + payload);
  // The user signs the device signature, not the payload. A change to the payload alone therefore
  // breaks the device signature and leaves this one valid, which the failure order test depends
  // on.
  env.set_user_signature(sign(k.user, d));
  env.set_device_id(kDevice);
  env.set_device_key_version(1);
  // Each entry is copied by value because `extra` is const and the signature is filled in here;
  // callers give only the role or group and the key version.
  for (auto [sig, signer] : extra) {
    sig.set_signature(sign(signer, d));
    *env.add_signatures() = sig;
  }
  return env.SerializeAsString();
}

// The form without a device: the user signs the payload directly, that signature is the prefix of
// signed_payload, and user_signature and the device fields stay unset.
std::string plainEnvelope(const Keys& k, FSRequest req, const std::string& id) {
  if (!req.has_api_version()) req.set_api_version(3);
  std::string payload = req.SerializeAsString();
  std::string u = sign(k.user, payload);
  FSEnvelope env;
  env.set_user_id(kUser);
  env.set_user_key_version(1);
  env.set_request_id(id);
  env.set_signed_payload(u + payload);
  return env.SerializeAsString();
}

// Gives each test its own server on a free port and one open connection, so forced statuses,
// expired keys and counters do not carry over from one test to the next.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    KeyDirectory dir;
    dir.AddUserKey(kUser, 1, verifyOf(keys.user));
    dir.AddDeviceKey(kUser, kDevice, 1, verifyOf(keys.device));
    // The role, ACL and group entries below share one public key under different ids and versions
    // (4, 2 and 7), so a signature passes only if the lookup uses the right kind of entry with the
    // right version.
    dir.AddRoleKey(std::string(16, 'c'), ::collection::WRITER, 4, verifyOf(keys.writer));
    dir.AddRoleKey(std::string(16, 'c'), ::collection::WRITER, kHybridWriterVersion,
                   VerifyKey{3, keys.hybridWriter->Public()->keyBytes()});
    dir.AddACLKey(std::string(16, 'm'), ::collection::Node::WRITER, 2, verifyOf(keys.writer));
    dir.AddGroupKey(std::string(16, 'g'), 7, verifyOf(keys.writer));
    // The directory is moved into the server; a test that changes keys afterwards must go through
    // server->Keys().
    auto s = CollectionServer::Start(std::move(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    // Reports which form reached it through the id it returns, and counts its calls. Tests that
    // expect a refusal send this method, so that a count of 0 shows no handler ran.
    server->Handle(::collection::DEFAULT_COLLECTION_ID, [this](const RequestContext& ctx) {
      ++served;
      FSMessage m;
      m.set_default_collection_id(ctx.deviceID.empty() ? "plain" : "device");
      return m;
    });
    conn = dial();
  }
  void TearDown() override {
    // `conn` is null when the last dial failed.
    if (conn) (void)conn->close();
    // Stops the server while the fixture is still whole. `served` is declared after `server` and
    // so is destroyed before it, and a handler still running at that point would touch a dead
    // counter.
    server->Stop();
  }

  // Records a failure without ending the test and returns null, so callers that go on to use the
  // connection check it themselves.
  std::unique_ptr<net::WsConnection> dial() {
    auto c = net::ws_dial(server->URL() + "/collection_ws", {});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Returns whatever message comes next on `conn`, without matching ids. It gives the answer to
  // this frame only while no earlier answer or notification is still due.
  FSMessage roundTrip(const std::string& frame) {
    EXPECT_TRUE(conn->write_message(net::kWsBinary, frame));
    return next();
  }
  // When the read or the parse fails, the failure is recorded and the caller still gets a message,
  // an empty one if nothing was read, so later expectations may fail as a consequence.
  FSMessage next() {
    auto m = conn->read_message();
    FSMessage msg;
    EXPECT_TRUE(m.has_value());
    if (m) {
      EXPECT_TRUE(msg.ParseFromString(m->data));
    }
    return msg;
  }

  Keys keys;
  std::unique_ptr<CollectionServer> server;
  std::unique_ptr<net::WsConnection> conn;
  std::atomic<int> served{0};
};

TEST_F(StandIn, AnswersVerifiedRequestsOfBothFormsUnderTheirIds) {
  auto m = roundTrip(deviceEnvelope(keys, request(::collection::DEFAULT_COLLECTION_ID), requestID('a')));
  EXPECT_EQ(m.status(), ::collection::OK) << m.error_message();
  EXPECT_EQ(m.request_id(), requestID('a'));
  EXPECT_EQ(m.default_collection_id(), "device");

  m = roundTrip(plainEnvelope(keys, request(::collection::DEFAULT_COLLECTION_ID), requestID('b')));
  EXPECT_EQ(m.status(), ::collection::OK) << m.error_message();
  EXPECT_EQ(m.request_id(), requestID('b'));
  EXPECT_EQ(m.default_collection_id(), "plain");

  // LIST_LINKS has no handler here, so a correctly signed request for it still ends in
  // SERVER_ERROR. It is counted under its own method, which is why the count below stays at 2.
  m = roundTrip(plainEnvelope(keys, request(::collection::LIST_LINKS), requestID('c')));
  EXPECT_EQ(m.status(), ::collection::SERVER_ERROR);
  EXPECT_EQ(server->Received(::collection::DEFAULT_COLLECTION_ID), 2u);
}

// A peer that asks for large answers and reads none of them fills its socket; the workers hand
// its answers over and go on, so another connection is still answered.
TEST_F(StandIn, APeerThatReadsNoAnswersHoldsUpNoOtherConnection) {
  // 48 answers of 1 MiB each make 48 MiB that nobody reads.
  constexpr std::size_t kAnswerBytes = 1 << 20;
  constexpr int kUnread = 48;  // several times what loopback sockets buffer
  server->Handle(::collection::FETCH_FILE, [](const RequestContext&) {
    FSMessage m;
    m.set_error_message(std::string(kAnswerBytes, 'x'));
    return m;
  });
  for (int i = 0; i < kUnread; ++i) {
    std::string id = requestID('a');
    // Gives each request an id of its own by replacing the first byte with 0 to 47.
    id[0] = static_cast<char>(i);
    ASSERT_TRUE(conn->write_message(net::kWsBinary, deviceEnvelope(keys, request(::collection::FETCH_FILE), id)));
  }
  // The second connection is opened only once all 48 requests have reached the dispatch, so its
  // request really competes with the unread answers.
  ASSERT_TRUE(server->WaitFor([&] { return server->Received(::collection::FETCH_FILE) == kUnread; }));
  auto other = dial();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->write_message(net::kWsBinary,
                                   deviceEnvelope(keys, request(::collection::DEFAULT_COLLECTION_ID), requestID('o'))));
  // Turns a stalled server into a failed read after 20 seconds; without a deadline the test would
  // hang.
  ASSERT_TRUE(other->set_read_deadline(std::chrono::steady_clock::now() + 20s));
  auto answer = other->read_message();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  FSMessage m;
  ASSERT_TRUE(m.ParseFromString(answer->data));
  EXPECT_EQ(m.request_id(), requestID('o'));
  EXPECT_EQ(m.default_collection_id(), "device");
  (void)other->close();
}

TEST_F(StandIn, VerifiesExtraSignaturesOverTheBaseSignature) {
  ::collection::FSEnvelope_Signature role, acl, group;
  // The three signatures name their keys differently: a collection role relies on the request's
  // own collection id, while the ACL role and the group carry the id they belong to.
  role.set_collection_role(::collection::WRITER);
  role.set_key_version(4);
  acl.set_acl_role(::collection::Node::WRITER);
  acl.set_key_version(2);
  acl.set_maintainer_id(std::string(16, 'm'));
  group.set_group_id(std::string(16, 'g'));
  group.set_key_version(7);
  auto m = roundTrip(deviceEnvelope(keys, request(::collection::DEFAULT_COLLECTION_ID), requestID('e'),
                                    {{role, keys.writer}, {acl, keys.writer}, {group, keys.writer}}));
  EXPECT_EQ(m.status(), ::collection::OK) << m.error_message();
}

TEST_F(StandIn, RefusesEnvelopesThatDoNotVerifyBeforeAnyHandler) {
  auto req = request(::collection::DEFAULT_COLLECTION_ID);
  FSEnvelope good;
  ASSERT_TRUE(good.ParseFromString(deviceEnvelope(keys, req, requestID('r'))));
  ::collection::FSEnvelope_Signature wrongRole;
  wrongRole.set_collection_role(::collection::OWNER);  // no OWNER key is known
  wrongRole.set_key_version(4);

  // Edits a fresh copy of the good envelope, so each case differs from a valid one by its own
  // change and cases cannot affect each other.
  auto tamper = [&](auto edit) {
    FSEnvelope e = good;
    edit(e);
    return e.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string frame;
    int status;
  } cases[] = {
      {"payload changed", tamper([](FSEnvelope& e) { e.mutable_signed_payload()->back() ^= 1; }),
       ::collection::UNAUTHORIZED},
      {"user signature of another key", tamper([&](FSEnvelope& e) { e.set_user_signature(sign(keys.writer, "x")); }),
       ::collection::UNAUTHORIZED},
      {"unknown device", tamper([](FSEnvelope& e) { e.set_device_id("other"); }), ::collection::UNAUTHORIZED},
      {"unknown user key version", tamper([](FSEnvelope& e) { e.set_user_key_version(9); }),
       ::collection::UNAUTHORIZED},
      {"payload shorter than a signature", tamper([](FSEnvelope& e) { e.set_signed_payload("short"); }),
       ::collection::MALFORMED_REQUEST},
      {"extra signature by an unknown key",
       deviceEnvelope(keys, req, requestID('r'), {{wrongRole, keys.writer}}), ::collection::UNAUTHORIZED},
      {"extra signature over the payload instead of the base",
       tamper([&](FSEnvelope& e) {
         auto* s = e.add_signatures();
         s->set_collection_role(::collection::WRITER);
         s->set_key_version(4);
         // The key, role and version are right and only the signed text is wrong: the payload
         // where the device signature belongs. This keeps a valid signature over the wrong bytes
         // from being accepted.
         s->set_signature(sign(keys.writer, req.SerializeAsString()));
       }),
       ::collection::UNAUTHORIZED},
      {"not an envelope", std::string("\xff\xff\xff", 3), ::collection::MALFORMED_REQUEST},
  };
  for (const auto& c : cases) {
    auto m = roundTrip(c.frame);
    EXPECT_EQ(m.status(), c.status) << c.name << ": " << m.error_message();
  }
  // Neither the handler nor the dispatch counter saw any of the frames, so the refusals came from
  // verification and not from a handler's answer.
  EXPECT_EQ(served.load(), 0);
  EXPECT_EQ(server->Received(::collection::DEFAULT_COLLECTION_ID), 0u);

  // Has to come after the cases above, since it expires the only user key they have. The envelope
  // sent next is correctly signed, so the expiry alone decides its status, and the answer still
  // carries the request id.
  server->Keys().ExpireUserKey(kUser, 1);
  auto m = roundTrip(plainEnvelope(keys, req, requestID('x')));
  EXPECT_EQ(m.status(), ::collection::EXPIRED_USER_KEY);
  EXPECT_EQ(m.request_id(), requestID('x'));
}

// The signatures are checked side by side, yet the answer names the step that fails first in the
// order the client builds an envelope, whatever else fails after it.
TEST_F(StandIn, ARefusalNamesTheFirstFailingStepWhateverFailsAfterIt) {
  // Registers the same public key as for kDevice. Switching an envelope to this device leaves its
  // device signature valid, so expiry is the one thing that fails.
  server->Keys().AddDeviceKey(kUser, "expired-device", 1, verifyOf(keys.device));
  server->Keys().ExpireDeviceKey(kUser, "expired-device", 1);
  ::collection::FSEnvelope_Signature role, hybridRole;
  role.set_collection_role(::collection::WRITER);
  role.set_key_version(4);
  hybridRole.set_collection_role(::collection::WRITER);
  hybridRole.set_key_version(kHybridWriterVersion);
  const auto req = request(::collection::DEFAULT_COLLECTION_ID);
  FSEnvelope good;
  ASSERT_TRUE(good.ParseFromString(
      deviceEnvelope(keys, req, requestID('t'), {{role, keys.writer}, {hybridRole, keys.hybridWriter}})));
  // Flips a bit in the last payload byte. The stored device signature stays the same, so the user
  // and role signatures made over it still verify.
  auto badDevice = [](FSEnvelope& e) { e.mutable_signed_payload()->back() ^= 1; };
  auto badUser = [&](FSEnvelope& e) { e.set_user_signature(sign(keys.writer, "x")); };
  // `i` is captured by value because the returned edit runs after this call has ended, when a
  // reference to the parameter would dangle.
  auto badRole = [&](int i) { return [&, i](FSEnvelope& e) { e.mutable_signatures(i)->set_signature(sign(keys.writer, "x")); }; };
  // One half of the hybrid signature changed: its Ed25519 signature, then its P-256 one.
  auto badHybridHalf = [](std::size_t at) {
    // A hybrid signature is 128 bytes, the Ed25519 part in bytes 0 to 63 and the P-256 part after
    // it. Offset 3 therefore damages the first half and 64 + 40 = 104 the second, and either must
    // be enough for a refusal.
    return [at](FSEnvelope& e) { (*e.mutable_signatures(1)->mutable_signature())[at] ^= 1; };
  };
  auto unknownRoleAt = [&](int i) {
    // No OWNER key is registered, so this fails at the key lookup and not at the signature check,
    // with a different text.
    return [&, i](FSEnvelope& e) { e.mutable_signatures(i)->set_collection_role(::collection::OWNER); };
  };
  auto expiredDevice = [](FSEnvelope& e) { e.set_device_id("expired-device"); };
  auto unknownUserKey = [](FSEnvelope& e) { e.set_user_key_version(9); };
  // A payload that is no request, signed as the client would sign one.
  auto unparsable = [&](FSEnvelope& e) {
    const std::string payload("\xff\xff\xff", 3);
    const std::string d = sign(keys.device, payload);
    // Everything is signed again over the new payload, so that the parse is the only step left to
    // fail. It also replaces the user signature, so an edit that damages that one has to come
    // after this one in a case's list.
    e.set_signed_payload(d + payload);
    e.set_user_signature(sign(keys.user, d));
    e.mutable_signatures(0)->set_signature(sign(keys.writer, d));
    e.mutable_signatures(1)->set_signature(sign(keys.hybridWriter, d));
  };
  using Edit = std::function<void(FSEnvelope&)>;
  // Together the cases pin this order: device signature, user key, user signature, device key
  // expiry, then the extra signatures in the order they are listed. `text` is compared exactly,
  // because most of the failures share the status UNAUTHORIZED and only the text tells them apart.
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    int status;
    const char* text;
  } cases[] = {
      {"every signature bad", {badDevice, badUser, badRole(0), badRole(1)}, ::collection::UNAUTHORIZED,
       "device signature does not verify"},
      {"user and role signatures bad", {badUser, badRole(1)}, ::collection::UNAUTHORIZED,
       "user signature does not verify"},
      {"the last role signature bad", {badRole(1)}, ::collection::UNAUTHORIZED, "signature does not verify"},
      {"the hybrid signature's Ed25519 half bad", {badHybridHalf(3)}, ::collection::UNAUTHORIZED,
       "signature does not verify"},
      {"the hybrid signature's P-256 half bad", {badHybridHalf(64 + 40)}, ::collection::UNAUTHORIZED,
       "signature does not verify"},
      {"user signature bad, a hybrid half bad", {badUser, badHybridHalf(64 + 40)}, ::collection::UNAUTHORIZED,
       "user signature does not verify"},
      {"device signature bad, user key unknown", {unknownUserKey, badDevice}, ::collection::UNAUTHORIZED,
       "device signature does not verify"},
      {"user key unknown, role bad", {unknownUserKey, badRole(0)}, ::collection::UNAUTHORIZED, "unknown user key"},
      {"user signature bad, device key expired", {expiredDevice, badUser}, ::collection::UNAUTHORIZED,
       "user signature does not verify"},
      {"device key expired, role bad", {expiredDevice, badRole(0)}, ::collection::EXPIRED_DEVICE_KEY,
       "device key expired"},
      {"request unparsable", {unparsable}, ::collection::MALFORMED_REQUEST, "request does not parse"},
      {"request unparsable, its user signature bad", {unparsable, badUser}, ::collection::UNAUTHORIZED,
       "user signature does not verify"},
      {"role signature bad before an unknown role", {badRole(0), unknownRoleAt(1)}, ::collection::UNAUTHORIZED,
       "signature does not verify"},
      {"unknown role before a bad role signature", {unknownRoleAt(0), badRole(1)}, ::collection::UNAUTHORIZED,
       "unknown signing key"},
  };
  for (const auto& c : cases) {
    FSEnvelope e = good;
    // Applied in list order on top of each other, so one envelope can carry several faults.
    for (const auto& edit : c.edits) edit(e);
    auto m = roundTrip(e.SerializeAsString());
    EXPECT_EQ(m.status(), c.status) << c.name << ": " << m.error_message();
    EXPECT_EQ(m.error_message(), c.text) << c.name;
    EXPECT_EQ(m.request_id(), requestID('t')) << c.name;
  }
  EXPECT_EQ(served.load(), 0);
  // The unedited envelope passes, which shows that the refusals above came from the edits and not
  // from the keys or the builder.
  EXPECT_EQ(roundTrip(good.SerializeAsString()).status(), ::collection::OK);
}

// Several clients, each with many requests in flight and some of them badly signed: every
// request gets its own answer, under its id, on its own connection.
TEST_F(StandIn, ManyRequestsAtOnceFromSeveralConnectionsAreEachAnsweredOnTheirOwn) {
  server->Handle(::collection::FETCH_FILE, [](const RequestContext& ctx) {
    FSMessage m;
    // Echoes the id inside the signed request, which deviceEnvelope sets to the envelope's id. The
    // reader can then check that the body of an answer belongs to the id it came under.
    m.set_default_collection_id(ctx.request.id());
    return m;
  });
  ::collection::FSEnvelope_Signature role;
  role.set_collection_role(::collection::WRITER);
  role.set_key_version(kHybridWriterVersion);
  constexpr int kConnections = 4, kRequests = 60;
  // Always 16 characters for these ranges, for example "c02-r0017-......". The reader below relies
  // on the layout: characters 0 to 3 name the connection and 5 to 8 hold the request number.
  auto idOf = [](int c, int i) { return fmt::format("c{:02}-r{:04}-......", c, i).substr(0, 16); };
  // Spreads the bad signatures differently over each connection: connection 0 has them at i = 0,
  // 7, 14 and so on, connection 1 at 6, 13, 20. The reader calls it again to know what to expect
  // for an id.
  auto refused = [](int c, int i) { return (c + i) % 7 == 0; };
  std::vector<std::unique_ptr<net::WsConnection>> conns;
  for (int c = 0; c < kConnections; ++c) {
    conns.push_back(dial());
    ASSERT_TRUE(conns.back());
  }
  // Goes through the connections inside the request loop, so that all four have requests in flight
  // together. Nothing is read until all 240 frames are written.
  for (int i = 0; i < kRequests; ++i)
    for (int c = 0; c < kConnections; ++c) {
      FSEnvelope e;
      ASSERT_TRUE(e.ParseFromString(
          deviceEnvelope(keys, request(::collection::FETCH_FILE), idOf(c, i), {{role, keys.hybridWriter}})));
      // Each half of the hybrid signature in turn.
      if (refused(c, i)) (*e.mutable_signatures(0)->mutable_signature())[i % 2 == 0 ? 5 : 64 + 5] ^= 1;
      ASSERT_TRUE(conns[c]->write_message(net::kWsBinary, e.SerializeAsString()));
    }
  // Answers may arrive in any order, so each is identified by its id. Sixty reads without a
  // repeated id, all with this connection's prefix, account for each of its 60 requests.
  for (int c = 0; c < kConnections; ++c) {
    ASSERT_TRUE(conns[c]->set_read_deadline(std::chrono::steady_clock::now() + 30s));
    std::set<std::string> answered;
    for (int n = 0; n < kRequests; ++n) {
      auto got = conns[c]->read_message();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      FSMessage m;
      ASSERT_TRUE(m.ParseFromString(got->data));
      ASSERT_EQ(m.request_id().substr(0, 4), idOf(c, 0).substr(0, 4)) << "an answer on another client's connection";
      // Recovers the request number from the id: "c02-r0017-......" gives 17, and refused(2, 17)
      // is false because 19 % 7 is 5.
      const int i = std::stoi(m.request_id().substr(5, 4));
      EXPECT_TRUE(answered.insert(m.request_id()).second) << m.request_id() << " answered twice";
      if (refused(c, i)) {
        EXPECT_EQ(m.status(), ::collection::UNAUTHORIZED) << m.request_id();
        EXPECT_EQ(m.error_message(), "signature does not verify") << m.request_id();
      } else {
        EXPECT_EQ(m.status(), ::collection::OK) << m.request_id() << ": " << m.error_message();
        EXPECT_EQ(m.default_collection_id(), m.request_id());
      }
    }
  }
  for (auto& c : conns) (void)c->close();
}

// A request names the form that signed it, as a real server checks before it acts on it.
TEST_F(StandIn, RefusesRequestsThatDoNotMatchTheirEnvelopesForm) {
  // An argument left empty lets the builder fill in the form's own value, while 0 or an empty
  // string counts as set and is sent as given.
  auto with = [](std::optional<std::uint64_t> apiVersion, std::optional<std::string> id) {
    auto r = request(::collection::DEFAULT_COLLECTION_ID);
    if (apiVersion) r.set_api_version(*apiVersion);
    if (id) r.set_id(*id);
    return r;
  };
  // The plain form goes with version 3 and the device form with 21, and each is refused with the
  // other's. In the device form the id inside the request must not be empty, but it may differ
  // from the envelope's id.
  struct Case {
    const char* name;
    std::string frame;
    int status;
  } cases[] = {
      {"device form", deviceEnvelope(keys, with({}, {}), requestID('a')), ::collection::OK},
      {"device form naming something else in its id", deviceEnvelope(keys, with({}, requestID('z')), requestID('b')),
       ::collection::OK},
      {"plain form", plainEnvelope(keys, with({}, {}), requestID('c')), ::collection::OK},
      {"device form with version 3", deviceEnvelope(keys, with(3, {}), requestID('d')), ::collection::MALFORMED_REQUEST},
      {"plain form with version 21", plainEnvelope(keys, with(21, {}), requestID('e')), ::collection::MALFORMED_REQUEST},
      {"no version", plainEnvelope(keys, with(0, {}), requestID('f')), ::collection::MALFORMED_REQUEST},
      {"device form without an id", deviceEnvelope(keys, with({}, std::string()), requestID('g')),
       ::collection::MALFORMED_REQUEST},
  };
  for (const auto& c : cases) {
    auto m = roundTrip(c.frame);
    EXPECT_EQ(m.status(), c.status) << c.name << ": " << m.error_message();
  }
  // Exactly the three cases that expect OK reached the handler.
  EXPECT_EQ(served.load(), 3);
}

// The record of frames keeps the newest ones only, so a long run cannot grow it without limit.
TEST_F(StandIn, TheFrameRecordKeepsTheNewestFrames) {
  // 4096 + 3 frames are sent, numbered 0 to 4098. The oldest three drop out, leaving "frame 3" at
  // the front and "frame 4098" at the back.
  const std::size_t sent = CollectionServer::kFrameLogLimit + 3;
  // These frames are not signed envelopes, yet they are recorded and answered. Waiting for each
  // answer keeps the sending in step with the server, so unread answers do not pile up.
  for (std::size_t i = 0; i < sent; ++i) roundTrip("frame " + std::to_string(i));
  auto frames = server->Frames();
  ASSERT_EQ(frames.size(), CollectionServer::kFrameLogLimit);
  EXPECT_EQ(frames.front(), "frame 3");
  EXPECT_EQ(frames.back(), "frame " + std::to_string(sent - 1));
}

TEST_F(StandIn, FaultHooksShapeTheAnswers) {
  auto req = request(::collection::DEFAULT_COLLECTION_ID);
  // The forced status is used up by one request, so the second request gets the handler's answer
  // again.
  server->ForceStatus(::collection::DEFAULT_COLLECTION_ID, ::collection::BUSY, 1);
  EXPECT_EQ(roundTrip(plainEnvelope(keys, req, requestID('1'))).status(), ::collection::BUSY);
  EXPECT_EQ(roundTrip(plainEnvelope(keys, req, requestID('2'))).status(), ::collection::OK);

  // A withheld answer lets a later one overtake it.
  server->Withhold(::collection::DEFAULT_COLLECTION_ID);
  // Only writes, because the answer is being withheld and a read here would block.
  ASSERT_TRUE(conn->write_message(net::kWsBinary, plainEnvelope(keys, req, requestID('3'))));
  // The count is 3 because the request answered with the forced BUSY was counted too. Waiting for
  // it makes sure the request was taken up before the next one is sent.
  ASSERT_TRUE(server->WaitFor([&] { return server->Received(::collection::DEFAULT_COLLECTION_ID) == 3; }));
  auto other = roundTrip(plainEnvelope(keys, request(::collection::LIST_LINKS), requestID('4')));
  EXPECT_EQ(other.request_id(), requestID('4'));
  server->Release(::collection::DEFAULT_COLLECTION_ID);
  EXPECT_EQ(next().request_id(), requestID('3'));

  server->AnswerUnknownIDs(true);
  // The copy under the unknown id goes out first, so roundTrip returns the copy and the real
  // answer is the message after it.
  auto decoy = roundTrip(plainEnvelope(keys, req, requestID('5')));
  EXPECT_NE(decoy.request_id(), requestID('5'));
  EXPECT_EQ(next().request_id(), requestID('5'));
  server->AnswerUnknownIDs(false);

  server->FloodNotifications(3);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    auto n = next();
    EXPECT_EQ(n.type(), FSMessage::NOTIFICATION);
    EXPECT_EQ(n.notification().seq(), seq);
  }

  server->DropConnections();
  EXPECT_FALSE(conn->read_message().has_value());
  server->RefuseUpgrades(503);
  auto refused = net::ws_dial(server->URL() + "/collection_ws", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("503"), std::string::npos);
  server->RefuseUpgrades(0);
  // Replaces the connection that DropConnections closed, so that roundTrip and TearDown work on a
  // live one.
  conn = dial();
  EXPECT_EQ(roundTrip(plainEnvelope(keys, req, requestID('6'))).status(), ::collection::OK);
  // The dial in SetUp, the one refused with 503 and the one after it: refused upgrades count as
  // attempts.
  EXPECT_EQ(server->UpgradeAttempts(), 3u);
}

TEST_F(StandIn, SilencedConnectionsLeavePingsUnanswered) {
  std::atomic<int> pongs{0};
  conn->set_pong_handler([&](std::string_view) { ++pongs; });
  // The ping goes ahead of a request so that reading up to the answer also takes in the pong;
  // nothing else waits for pongs here.
  ASSERT_TRUE(conn->write_message(net::kWsPing, ""));
  ASSERT_TRUE(conn->write_message(net::kWsBinary, plainEnvelope(keys, request(::collection::DEFAULT_COLLECTION_ID),
                                                                 requestID('p'))));
  next();
  EXPECT_EQ(pongs.load(), 1);
  server->SilenceConnections(true);
  ASSERT_TRUE(conn->write_message(net::kWsPing, ""));
  // A silent server sends nothing to wake the read, so the deadline ends it.
  ASSERT_TRUE(conn->set_read_deadline(std::chrono::steady_clock::now() + 200ms));
  auto m = conn->read_message();
  ASSERT_FALSE(m.has_value());
  // The exact text tells a timeout from a closed connection: silencing has to leave the connection
  // open.
  EXPECT_EQ(m.error().message(), "i/o timeout");
  EXPECT_EQ(pongs.load(), 1);
  server->SilenceConnections(false);
}

TEST(StandInWorld, ReadsUsersAndDevicesFromTheWorldFile) {
  auto user = key('u');
  std::string raw = user->Public()->keyBytes();
  std::string b64 = base64::encode(raw);
  std::string path = ::testing::TempDir() + "/world.json";
  // The stream is a temporary, closed at the end of this statement, so the whole file is written
  // before it is read back. Doubled braces are literal braces for fmt; the single pair takes the
  // base64 key.
  std::ofstream(path) << fmt::format(
      R"({{"users":[{{"user_id":"bob","keys":[{{"version":2,"verify_key_protocol":1,"verify_key":"{}"}}],
          "devices":[{{"device_id":"dev-1","keys":[{{"version":3,"verify_key_protocol":3,"verify_key":""}}]}}]}}]}})",
      b64);
  auto dir = KeyDirectory::FromWorldFile(path);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  auto k = dir->UserKey("bob", 2);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->key, raw);
  EXPECT_TRUE(Verify(*k, "m", sign(user, "m")));
  // The device entry has an empty key and still loads; only its protocol number matters here.
  // Protocol 3 is the hybrid one, whose length is 64 + 64 = 128.
  auto d = dir->DeviceKey("bob", "dev-1", 3);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(SignatureLength(d->protocol), 128u);
  // Valid JSON whose top level is an array is refused, and a file that does not exist gives an
  // error instead of an empty directory.
  EXPECT_FALSE(KeyDirectory::FromWorldJSON("[1,2]").has_value());
  EXPECT_FALSE(KeyDirectory::FromWorldFile(path + ".missing").has_value());
}

}  // namespace server_test
}  // namespace zx::collserver
