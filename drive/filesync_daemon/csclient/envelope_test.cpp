/*
 * Signs small requests with test keys, parses the envelopes back and verifies which key signed
 * what. The signed payload is a 64-byte signature followed by the serialized request, and the
 * tests cut it at that point. With a device, the device signs the request and the other keys sign
 * the device's signature; without one, the user signs the request and the further keys sign the
 * user's signature. Keys builds a new set of keys wherever it is declared, so a changed key
 * doesn't reach another test.
 */
#include "drive/filesync_daemon/csclient/envelope.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/csclient/test_keys.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace envelope_test {

using ::collection::FSEnvelope;
using ::collection::FSRequest;
using testing::TestKey;

const std::string kUser = "alice@example.test";
const std::string kDevice = "6f1c2a3b-0000-4000-8000-00000000d001";

// The versions 2, 5 and 7 tell user, device and role signatures apart. The three further keys
// share one TestKey, so the same Verifies call fits them all and one failing flag breaks them all.
// Members are initialised in declaration order, so deviceKey and extra must stay below the keys
// they use.
struct Keys {
  std::shared_ptr<TestKey> user = std::make_shared<TestKey>('u', 2);
  std::shared_ptr<TestKey> device = std::make_shared<TestKey>('d', 5);
  std::shared_ptr<TestKey> role = std::make_shared<TestKey>('r', 7);
  DeviceKey deviceKey{device, kDevice};
  SigningKeys extra{std::make_shared<SigningKey>(FSRole::OWNER, role),
                    std::make_shared<ACLSigningKey>(role, ACLRole::WRITER, ID(std::array<std::uint8_t, 16>{9})),
                    std::make_shared<GroupSigningKey>(ID(std::array<std::uint8_t, 16>{7}), role)};
};

FSRequest request() {
  FSRequest r;
  r.set_method(::collection::FETCH_DIR);
  r.set_collection_id(std::string(16, 'c'));
  return r;
}

FSEnvelope decode(const signedRequest& sr) {
  FSEnvelope env;
  // ASSERT_TRUE can't be used in a function that returns a value, so a parse failure is recorded
  // and the test goes on with what was parsed.
  EXPECT_TRUE(env.ParseFromArray(sr.envelope().data(), static_cast<int>(sr.envelope().size())));
  return env;
}

TEST(Envelope, DeviceFormSignsTheDeviceSignature) {
  Keys k;
  FSRequest req = request();
  auto sr = newSignedRequest(req, *k.user, kUser, k.extra, &k.deviceKey, ID());
  ASSERT_TRUE(sr.has_value()) << sr.error().message();
  EXPECT_EQ(sr->reqMethod, "FETCH_DIR");
  auto env = decode(*sr);
  const std::string d = env.signed_payload().substr(0, 64);
  const std::string payload = env.signed_payload().substr(64);
  EXPECT_TRUE(k.device->Verifies(payload, d));
  // The user signs d and not the request, so the user's signature covers the request only through
  // the device's.
  EXPECT_TRUE(k.user->Verifies(d, env.user_signature()));
  EXPECT_EQ(env.user_key_version(), 2u);
  EXPECT_EQ(env.device_key_version(), 5u);
  EXPECT_EQ(env.device_id(), kDevice);
  EXPECT_EQ(env.user_id(), kUser);
  EXPECT_FALSE(env.has_data_export_id());
  ASSERT_EQ(env.signatures_size(), 3);
  for (const auto& s : env.signatures()) {
    EXPECT_TRUE(k.role->Verifies(d, s.signature()));
    EXPECT_EQ(s.key_version(), 7u);
  }
  EXPECT_TRUE(env.signatures(0).has_collection_role());  // OWNER is written although it is the default
  EXPECT_EQ(env.signatures(0).collection_role(), ::collection::OWNER);
  EXPECT_EQ(env.signatures(1).acl_role(), ::collection::Node::WRITER);
  // An ID made from {9} is the byte 9 and fifteen zero bytes. The expected string is built by
  // length, because a plain literal would end at the first zero.
  EXPECT_EQ(env.signatures(1).maintainer_id(), std::string(1, '\x09') + std::string(15, '\0'));
  EXPECT_FALSE(env.signatures(2).has_collection_role());
  EXPECT_FALSE(env.signatures(2).has_acl_role());
  EXPECT_EQ(env.signatures(2).group_id().size(), 16u);

  // The signed request names itself, and the caller's copy shows the id that was filled in.
  FSRequest signedReq;
  ASSERT_TRUE(signedReq.ParseFromString(payload));
  EXPECT_EQ(signedReq.id(), env.request_id());
  EXPECT_EQ(req.id(), env.request_id());
  EXPECT_EQ(sr->reqID.str(), env.request_id());
}

TEST(Envelope, PlainFormSignsTheUserSignatureAndLeavesTheIdAlone) {
  Keys k;
  DeviceKey noID(k.device, "");
  // There are two ways to have no device, a null pointer and a key with an empty id, and both must
  // give the plain form.
  for (const DeviceKeyI* device : {static_cast<const DeviceKeyI*>(nullptr), static_cast<const DeviceKeyI*>(&noID)}) {
    FSRequest req = request();
    auto sr = newSignedRequest(req, *k.user, kUser, k.extra, device, ID());
    ASSERT_TRUE(sr.has_value());
    auto env = decode(*sr);
    const std::string u = env.signed_payload().substr(0, 64);
    EXPECT_TRUE(k.user->Verifies(env.signed_payload().substr(64), u));
    for (const auto& s : env.signatures()) EXPECT_TRUE(k.role->Verifies(u, s.signature()));
    // The user's signature already stands at the front of the payload, so the envelope's separate
    // field stays unset.
    EXPECT_FALSE(env.has_user_signature());
    EXPECT_FALSE(env.has_device_id());
    EXPECT_FALSE(env.has_device_key_version());
    EXPECT_FALSE(req.has_id());
    FSRequest signedReq;
    ASSERT_TRUE(signedReq.ParseFromString(env.signed_payload().substr(64)));
    EXPECT_FALSE(signedReq.has_id());
  }
}

// Covers three cases: a zero id draws a new one per request, a chosen id reaches the result, the
// request and the envelope, and an id already in the request is kept.
TEST(Envelope, RequestIds) {
  Keys k;
  FSRequest a = request(), b = request();
  auto first = newSignedRequest(a, *k.user, kUser, {}, &k.deviceKey, ID());
  auto second = newSignedRequest(b, *k.user, kUser, {}, &k.deviceKey, ID());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->reqID.IsZero());
  EXPECT_NE(first->reqID, second->reqID);

  ID chosen(std::array<std::uint8_t, 16>{1, 2, 3});
  FSRequest c = request();
  auto given = newSignedRequest(c, *k.user, kUser, {}, &k.deviceKey, chosen);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->reqID, chosen);
  EXPECT_EQ(c.id(), chosen.str());
  EXPECT_EQ(decode(*given).request_id(), chosen.str());

  FSRequest withID = request();
  withID.set_id(std::string(16, 's'));
  ASSERT_TRUE(newSignedRequest(withID, *k.user, kUser, {}, &k.deviceKey, chosen).has_value());
  EXPECT_EQ(withID.id(), std::string(16, 's'));

  EXPECT_EQ(k.deviceKey.GetDeviceID(), kDevice);
  // The id is the UUID's text, 32 hex digits and four hyphens, not its 16 raw bytes.
  EXPECT_EQ(k.deviceKey.GetDeviceID().size(), 36u);
}

TEST(Envelope, ExportFormCarriesTheExportId) {
  Keys k;
  FSRequest req = request();
  ID exportID(std::array<std::uint8_t, 16>{0xee});
  auto sr = signedExportRequest(req, *k.user, kUser, exportID, k.deviceKey, std::nullopt);
  ASSERT_TRUE(sr.has_value());
  EXPECT_EQ(sr->reqMethod, "");
  auto env = decode(*sr);
  EXPECT_EQ(env.data_export_id(), exportID.str());
  EXPECT_EQ(env.signatures_size(), 0);
  // Unlike the device form of newSignedRequest, the export form leaves the caller's request
  // without an id.
  EXPECT_FALSE(req.has_id());
  EXPECT_TRUE(k.user->Verifies(env.signed_payload().substr(0, 64), env.user_signature()));
}

// The rounds 0, 1 and 2 break the user, device and role key in turn. Keys is built inside the loop
// because the failing flag stays set on its key.
TEST(Envelope, AnySigningFailureMakesNoEnvelope) {
  for (int which = 0; which < 3; ++which) {
    Keys k;
    std::shared_ptr<TestKey> failing = which == 0 ? k.user : which == 1 ? k.device : k.role;
    failing->failing = true;
    FSRequest req = request();
    EXPECT_FALSE(newSignedRequest(req, *k.user, kUser, k.extra, &k.deviceKey, ID()).has_value()) << which;
  }
}

}  // namespace envelope_test
}  // namespace zx::csclient
