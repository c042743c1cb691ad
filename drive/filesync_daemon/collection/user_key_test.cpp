#include "drive/filesync_daemon/collection/user_key.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/key_internal.hpp"
#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace user_key_test {

using testing::bytes;

std::string v0Json(std::uint64_t version, char seed, bool isCryptoKey) {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["private_key"] = base64::encode(bytes(32, seed));
  j["signing_key"] = base64::encode(bytes(32, static_cast<char>(seed + 1)));
  j["is_crypto_key"] = isCryptoKey;
  return j.dump();
}

std::shared_ptr<const PrivateKeyI> decoded(std::string_view encoded) {
  auto key = DeserializePrivateKey(encoded, "ann");
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().message());
  return key ? *key : nullptr;
}

TEST(UserKeyV0, EncodesCompactJsonKeepingTheCryptoKeyFlag) {
  for (bool isCryptoKey : {false, true}) {
    const std::string json = v0Json(7, 'a', isCryptoKey);
    auto key = decoded(json);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Version(), 7u);
    auto encoded = key->Encode();
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, json);
    // Re-encoded for another member, the key must decode to the same pair.
    auto again = decoded(*encoded);
    EXPECT_EQ(again->Public()->FSRequestKey().SerializeAsString(), key->Public()->FSRequestKey().SerializeAsString());
  }
  EXPECT_NE(decoded(v0Json(7, 'a', true))->Public()->FSRequestKey().public_key(),
            decoded(v0Json(7, 'a', false))->Public()->FSRequestKey().public_key());
}

TEST(UserKeyV0, PublicFormsCarryNoProtocols) {
  auto pub = decoded(v0Json(4, 'a', false))->Public();
  auto req = pub->FSRequestKey();
  EXPECT_EQ(req.version(), 4u);
  EXPECT_EQ(req.public_key().size(), 32u);
  EXPECT_EQ(req.verify_key().size(), 32u);
  EXPECT_FALSE(req.has_public_key_protocol());
  EXPECT_FALSE(req.has_verify_key_protocol());
  auto perm = pub->PublicPermissionKey();
  EXPECT_FALSE(perm.has_protocol_version());
  EXPECT_EQ(perm.key_version(), 4u);
  EXPECT_FALSE(perm.public_key().has_protocol_version());
  EXPECT_EQ(perm.public_key().key(), req.public_key());
  EXPECT_FALSE(perm.verify_key().has_protocol_version());
  EXPECT_EQ(perm.verify_key().key(), req.verify_key());
}

TEST(UserKeyV1, NewKeyEncodesToTheUserKeyLayout) {
  struct Case {
    std::uint64_t version;
    std::size_t size;
    std::string versionVarint;
  } cases[] = {{0, 144, std::string("\0", 1)}, {127, 144, "\x7f"}, {128, 145, "\x80\x01"}};
  for (const auto& c : cases) {
    auto key = newV1PrivateKey(c.version);
    ASSERT_TRUE(key);
    auto encoded = (*key)->Encode();
    ASSERT_TRUE(encoded);
    ASSERT_EQ(encoded->size(), c.size) << c.version;
    const std::string head = std::string("\x08\x01\x10", 3) + c.versionVarint + "\x1a\x44\x08\x03\x12\x40";
    EXPECT_EQ(encoded->substr(0, head.size()), head);
    EXPECT_EQ(encoded->substr(head.size() + 64, 6), "\x22\x44\x08\x03\x12\x40");

    auto back = decoded(*encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Version(), c.version);
    auto req = back->Public()->FSRequestKey();
    EXPECT_EQ(req.SerializeAsString(), (*key)->Public()->FSRequestKey().SerializeAsString());
    EXPECT_EQ(req.public_key_protocol(), 3u);
    EXPECT_EQ(req.verify_key_protocol(), 3u);
    EXPECT_EQ(req.public_key().size(), 65u);
  }
}

TEST(UserKeyV1, PublicPermissionKeyCarriesTheProtocols) {
  auto perm = (*newV1PrivateKey(2))->Public()->PublicPermissionKey();
  EXPECT_EQ(perm.protocol_version(), 1u);
  EXPECT_EQ(perm.key_version(), 2u);
  EXPECT_EQ(perm.public_key().protocol_version(), 3u);
  EXPECT_EQ(perm.verify_key().protocol_version(), 3u);
  EXPECT_EQ(perm.verify_key().key().size(), 65u);
}

// Both versions: wrap/unwrap and sign/verify, with the key version checked first.
TEST(UserKeys, KeyVersionGuardsUnwrapAndVerify) {
  std::vector<std::shared_ptr<const PrivateKeyI>> keys = {decoded(v0Json(5, 'c', false)), *newV1PrivateKey(5)};
  for (const auto& key : keys) {
    auto pub = key->Public();
    auto wrapped = pub->Wrap("role key");
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->keyVersion, 5u);
    EXPECT_EQ(*key->Unwrap(wrapped->wrapped, 5), "role key");
    auto wrong = key->Unwrap(wrapped->wrapped, 6);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "unwrap: wrong key version: 6 != 5");

    auto sig = key->Sign("payload");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->keyVersion, 5u);
    testing::LogCapture logs;
    EXPECT_TRUE(pub->Verify("payload", sig->signature, 5));
    EXPECT_TRUE(logs.records().empty());
    EXPECT_FALSE(pub->Verify("payload", sig->signature, 4));
    auto lines = logs.withMessage("keyver.Verify: version mismatch");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Warning);
    EXPECT_EQ(testing::fieldText(lines[0], "k.Version"), "5");
    EXPECT_EQ(testing::fieldText(lines[0], "key_version"), "4");
    EXPECT_FALSE(pub->Verify("payloaX", sig->signature, 5));
  }
}

}  // namespace user_key_test
}  // namespace zx::collection
