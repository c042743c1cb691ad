/*
 * Checks the ed25519 code against libsodium as a second implementation. ExpectAgreement takes one
 * vector through both: the key is made from the seed, both sign, and each verifies the other's
 * signature. The first test starts libsodium, then feeds it fixed vectors and one large
 * pseudo-random message; the second alters valid input and expects refusal.
 */
#include "common/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "common/hex.hpp"

namespace {

using namespace zx;

// The result is taken unchecked, so the text must be valid hex of even length.
std::string unhex(std::string_view text) { return *hex::decode(text); }

// libsodium's signature of the message, from the same seed.
std::string sodium_sign(std::string_view seed, std::string_view message) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // libsodium reads 32 bytes here whatever the view's size, so the seed must be that long.
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  return sig;
}

// No lengths go along for the signature and the key: libsodium reads 64 and 32 bytes, so pass only
// full-sized ones.
bool sodium_verify(std::string_view pub, std::string_view message, std::string_view sig) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(pub.data())) == 0;
}

// The fields hold raw bytes, not hex. An empty sig means there is no known signature to compare
// with.
struct Vector {
  std::string seed, pub, message, sig;
};

// Both libraries make the same signature, and each accepts the other's.
void ExpectAgreement(const Vector& v) {
  auto key = ed25519::PrivateKey::from_seed(v.seed);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next vector.
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), v.pub);
  auto ours = key->sign(v.message);
  ASSERT_TRUE(ours);
  const std::string theirs = sodium_sign(v.seed, v.message);
  // Ed25519 derives its nonce from the key and the message, so two implementations must give equal
  // bytes.
  EXPECT_EQ(*ours, theirs);
  if (!v.sig.empty()) {
    EXPECT_EQ(*ours, v.sig);
  }
  EXPECT_TRUE(ed25519::verify(v.pub, v.message, theirs));
  EXPECT_TRUE(sodium_verify(v.pub, v.message, *ours));
}

TEST(Ed25519, SignsAsRFC8032AndAsLibsodium) {
  // sodium_init gives 1 when it has already run, so only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  // The messages are 0, 1, 2 and 64 bytes long.
  const Vector vectors[] = {
      {unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
       unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
       unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
      {unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
       unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), unhex("72"),
       unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
      {unhex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"),
       unhex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), unhex("af82"),
       unhex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")},
      {unhex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42"),
       unhex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"),
       unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
       unhex("dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704")},
  };
  for (const auto& v : vectors) ExpectAgreement(v);

  // A block-sized request.
  std::mt19937_64 rng(2);
  std::string seed(32, '\0'), big(2 * 1024 * 1024, '\0');
  for (auto& c : seed) c = static_cast<char>(rng());
  for (auto& c : big) c = static_cast<char>(rng());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // The expected public key comes from libsodium here, as the seed is generated.
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  ExpectAgreement({seed, std::string(reinterpret_cast<char*>(pk), sizeof pk), big, ""});
}

TEST(Ed25519, RefusesWhatIsNotAValidSignature) {
  auto key = *ed25519::PrivateKey::from_seed(std::string(32, 'k'));
  // Each side of the size at which the library changes, and a block-sized message.
  for (std::size_t size : {std::size_t{7}, ed25519::kSmallMessage, ed25519::kSmallMessage + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string message(size, 'm');
    std::string altered = message;
    // back() needs a non-empty message. One changed bit in the last byte must be enough for a
    // refusal: 'm' (0x6d) becomes 'l' (0x6c).
    altered.back() ^= 0x01;
    const std::string sig = *key.sign(message);
    std::string flipped = sig;
    flipped[3] ^= 0x10;
    // The unaltered input has to pass, or the refusals below would prove nothing.
    EXPECT_TRUE(ed25519::verify(key.public_key(), message, sig));
    EXPECT_TRUE(sodium_verify(key.public_key(), message, sig));
    EXPECT_FALSE(ed25519::verify(key.public_key(), altered, sig));
    EXPECT_FALSE(ed25519::verify(key.public_key(), message, flipped));
    // A signature is 64 bytes: 63 and 65 must both be refused.
    EXPECT_FALSE(ed25519::verify(key.public_key(), message, sig.substr(0, 63)));
    EXPECT_FALSE(ed25519::verify(key.public_key(), message, sig + "x"));
    EXPECT_FALSE(ed25519::verify(key.public_key().substr(1), message, sig));
  }
  EXPECT_FALSE(ed25519::PrivateKey::from_seed(std::string(31, 'k')));
  EXPECT_FALSE(ed25519::PrivateKey::from_seed(std::string(33, 'k')));
}

}  // namespace
