/*
 * Checks the signing keys against a published answer, against each other and through a round trip
 * of their encoded bytes. The Ed25519 tests use fixed seeds and compare exact signatures, while
 * the hybrid tests make a fresh key each run and check sizes and outcomes.
 */
#include "drive/filesync_daemon/collection/signing_key.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/key_test_support.hpp"

namespace zx::collection {
namespace {

// Takes two digits at a time, so an odd last digit is dropped and empty text gives empty bytes.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SigningKeys, PureEd25519KnownAnswer) {
  // RFC 8032, test 1 (empty message).
  const auto seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = SigningKeyV0::seedToV0SigningKey(seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->verifyKey().str(), fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // The two literals join into 128 hex digits, the 64 bytes of one signature.
  EXPECT_EQ(*key->sign(""), fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                   "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(SigningKeys, VersionsZeroAndOneSignAlikeAndVerify) {
  const std::string seed(32, 'S');
  auto v0 = *SigningKeyV0::seedToV0SigningKey(seed);
  auto v1 = *SigningKeyV1::seedToV1SigningKey(seed);
  auto sig = *v1->sign("message");
  EXPECT_EQ(sig, *v0.sign("message"));
  // Rebuilt from its encoded seed the key signs to the same bytes.
  EXPECT_EQ(*(*SigningKeyV1::seedToV1SigningKey(v1->keyBytes()))->sign("message"), sig);
  // Only the first 32 bytes of a longer seed count.
  EXPECT_EQ(*(*SigningKeyV1::seedToV1SigningKey(seed + std::string(32, 'x')))->sign("message"), sig);

  auto verify = v1->Public();
  EXPECT_TRUE(verify->verify("message", sig, "u"));
  EXPECT_TRUE(v0.Public().verify("message", sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  struct Case {
    // Each case changes one thing in a valid pair: a letter of the message, one bit of the
    // signature, or its length by one byte either way. A signature with extra bytes must fail too,
    // not be cut to 64.
    std::string name, message, signature;
  } bad[] = {{"other message", "messagf", sig},
             {"flipped bit", "message", flipped},
             {"63 bytes", "message", sig.substr(0, 63)},
             {"65 bytes", "message", sig + "x"}};
  for (const auto& c : bad) {
    EXPECT_FALSE(verify->verify(c.message, c.signature, "u")) << c.name;
    EXPECT_FALSE(v0.Public().verify(c.message, c.signature)) << c.name;
  }
}

TEST(SigningKeys, ShortSeedFails) {
  // 31 bytes is the longest seed that must still fail; the empty one checks that version 1 passes
  // the failure on.
  EXPECT_FALSE(SigningKeyV0::seedToV0SigningKey(std::string(31, 'a')));
  EXPECT_FALSE(SigningKeyV1::seedToV1SigningKey(""));
}

TEST(HybridSigningKey, SignsAndVerifiesUnderEveryFormOfItsPublicHalf) {
  auto key = newV3SigningKey();
  ASSERT_TRUE(key);
  auto sig = (*key)->sign("envelope payload");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 128u);
  const std::string pub = (*key)->Public()->keyBytes();
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_TRUE((*key)->Public()->verify("envelope payload", *sig, "ann"));
  auto rebuiltPub = V3VerifyKey::fromKeyBytes(pub);
  ASSERT_TRUE(rebuiltPub);
  EXPECT_TRUE((*rebuiltPub)->verify("envelope payload", *sig, "ann"));

  const std::string priv = (*key)->keyBytes();
  ASSERT_EQ(priv.size(), 64u);
  // The private form holds no public bytes, so the equal public key below shows that the public
  // half is worked out again from these 64 bytes.
  auto rebuilt = SigningKeyV3::fromKeyBytes(priv);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)->Public()->keyBytes(), pub);
  // Cut-off input must be refused by its length: 40 of 64 private bytes here, then 33 of 65 public
  // ones.
  EXPECT_FALSE(SigningKeyV3::fromKeyBytes(priv.substr(0, 40)));
  EXPECT_FALSE(V3VerifyKey::fromKeyBytes(pub.substr(0, 33)));
}

TEST(HybridSigningKey, RejectedSignatureIsFalseAndLogsOnce) {
  auto key = *newV3SigningKey();
  auto sig = *key->sign("payload");
  // One flipped bit keeps the length at 128, so the rejection has to come from the signature check
  // and not from a size check.
  sig[5] ^= 0x01;
  // The capture starts after signing, so the single record counted below belongs to the verify
  // call.
  testing::LogCapture logs;
  EXPECT_FALSE(key->Public()->verify("payload", sig, "ann@example.com"));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Info);
  EXPECT_EQ(testing::fieldText(records[0], "userID"), "ann@example.com");
  EXPECT_NE(records[0].message.find("HybridVerify"), std::string::npos);
  // A signature of half the length also gives false, not a crash; it runs after the records were
  // fetched and so leaves the count alone.
  EXPECT_FALSE(key->Public()->verify("payload", sig.substr(0, 64), "ann@example.com"));
}

}  // namespace
}  // namespace zx::collection
