#include "drive/filesync_daemon/collection/signing_key.hpp"

#include <gtest/gtest.h>

namespace zx::collection {
namespace {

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
  EXPECT_EQ(key->sign(""), fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                   "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(SigningKeys, VersionsZeroAndOneSignAlikeAndVerify) {
  const std::string seed(32, 'S');
  auto v0 = *SigningKeyV0::seedToV0SigningKey(seed);
  auto v1 = *SigningKeyV1::seedToV1SigningKey(seed);
  auto sig = *v1->sign("message");
  EXPECT_EQ(sig, v0.sign("message"));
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
  EXPECT_FALSE(SigningKeyV0::seedToV0SigningKey(std::string(31, 'a')));
  EXPECT_FALSE(SigningKeyV1::seedToV1SigningKey(""));
}

}  // namespace
}  // namespace zx::collection
