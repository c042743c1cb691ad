/*
 * Tests the sealed-box keys of versions 0 to 2 and the hybrid key of version 3. Boxes are checked
 * against direct libsodium and fips calls as well as by round trips, so a mistake made alike in
 * wrap and unwrap would still show. Box keys come from strings of one repeated byte and are the
 * same on each run, while hybrid keys and all sealed outputs are fresh each time, so those are
 * compared by size, framing or opened content.
 */
#include "drive/filesync_daemon/collection/box_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/digest.hpp"
#include "drive/filesync_daemon/collection/key_internal.hpp"
#include "drive/filesync_daemon/fips/fips.hpp"
#include "proto/key.pb.h"

namespace zx::collection {
namespace box_key_test {

std::string bytes(std::size_t n, char fill) { return std::string(n, fill); }

// Opens with the library's own sealed-box call, the form other clients use.
std::optional<std::string> sodiumOpen(std::string_view sealed, const BoxPublicKey& pk, const BoxPrivateKey& sk) {
  // Keeps the unsigned subtraction below from wrapping around on short input.
  if (sealed.size() < crypto_box_SEALBYTES) return std::nullopt;
  std::string out(sealed.size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(ucharData(out), ucharData(sealed), sealed.size(), pk.data(), sk.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

TEST(SealedBox, OpensWithLibrarySealOpenAndIsFresh) {
  BoxPrivateKey sk(bytes(32, 5));
  BoxPublicKey pk = *boxPublicKey(sk);
  auto a = libsodiumCryptoBoxSeal("file key bytes", pk);
  auto b = libsodiumCryptoBoxSeal("file key bytes", pk);
  ASSERT_TRUE(a && b);
  // 14 bytes of text plus 48 of overhead, 62 in all.
  EXPECT_EQ(a->size(), 14u + 48u);
  // Same secret and same recipient, yet the boxes differ, because each seal draws its own
  // ephemeral key.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(sodiumOpen(*a, pk, sk), "file key bytes");
  EXPECT_EQ(*libsodiumCryptoBoxSealOpen(pk, sk, *b), "file key bytes");

  // And a box sealed by the library opens here.
  std::string theirs(3 + crypto_box_SEALBYTES, '\0');
  ASSERT_EQ(crypto_box_seal(ucharData(theirs), ucharData(std::string_view("abc")), 3, pk.data()), 0);
  EXPECT_EQ(*libsodiumCryptoBoxSealOpen(pk, sk, theirs), "abc");
}

TEST(SealedBox, BadInputsFail) {
  BoxPrivateKey sk(bytes(32, 5));
  BoxPublicKey pk = *boxPublicKey(sk);
  BoxPrivateKey otherSk(bytes(32, 6));
  BoxPublicKey otherPk = *boxPublicKey(otherSk);
  std::string sealed = *libsodiumCryptoBoxSeal("secret", pk);
  std::string tampered = sealed;
  // Bytes 0 to 31 are the ephemeral key and 32 to 47 the tag, so index 40 flips one bit of the tag
  // and authentication has to fail.
  tampered[40] ^= 0x10;
  // The 31 and 32 byte inputs sit on either side of the first length check and so expect different
  // messages. The keys are held by pointer, so they must outlive the table.
  struct Case {
    std::string name, input, message;
    const BoxPublicKey* pk;
    const BoxPrivateKey* sk;
  } cases[] = {
      {"31 bytes", bytes(31, 1), "unwrap: ciphertext too short (31 bytes", &pk, &sk},
      {"32 bytes", bytes(32, 1), "unwrap: cannot open box", &pk, &sk},
      {"tampered", tampered, "unwrap: cannot open box", &pk, &sk},
      {"wrong key", sealed, "unwrap: cannot open box", &otherPk, &otherSk},
  };
  for (const auto& c : cases) {
    auto out = libsodiumCryptoBoxSealOpen(*c.pk, *c.sk, c.input);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
  }
}

TEST(SealedBox, RefusesTheAllZeroPublicKey) {
  EXPECT_FALSE(libsodiumCryptoBoxSeal("role key", BoxPublicKey()));
}

TEST(EncryptionKeys, VersionsZeroToTwoShareOneSealedBox) {
  const std::string seed = bytes(32, 9);
  // Version 0 with isCryptoKey false and version 2 derive the same pair from one seed; version 1
  // holds that private key directly.
  auto v0 = EncryptionKeyV0::seedToEncryptionKeyV0(seed, false);
  auto v2 = EncryptionKeyV2::fromSeed(seed);
  ASSERT_TRUE(v0 && v2);
  // Derives the private key independently: the digest is 64 raw bytes and its first 32 are the
  // key.
  std::string sk = digest::sha512(seed).substr(0, 32);
  auto v1 = EncryptionKeyV1::fromPrivateKey(sk);
  ASSERT_TRUE(v1);

  auto fromV0 = *v0->Public().wrap("k0");
  auto fromV1 = *(*v1)->Public()->wrap("k1");
  auto fromV2 = *(*v2)->Public()->wrap("k2");
  // Three boxes, each opened by three keys, make nine opens. They all succeed only if the three
  // versions hold the same X25519 pair.
  for (const auto& [sealed, plain] : {std::pair{fromV0, "k0"}, {fromV1, "k1"}, {fromV2, "k2"}}) {
    EXPECT_EQ(*v0->unwrap(sealed), plain);
    EXPECT_EQ(*(*v1)->unwrap(sealed), plain);
    EXPECT_EQ(*(*v2)->unwrap(sealed), plain);
  }
  EXPECT_EQ(v0->encryptSeed().str(), seed);
  // The encoded private halves differ, version 2 giving its seed and version 1 the derived key,
  // although the public halves below are equal.
  EXPECT_EQ((*v2)->keyBytes(), seed);
  EXPECT_EQ((*v1)->keyBytes(), sk);
  EXPECT_EQ((*v1)->Public()->keyBytes(), (*v2)->Public()->keyBytes());
  EXPECT_EQ((*v1)->Public()->protocolVersion(), 1u);
  EXPECT_EQ((*v2)->Public()->protocolVersion(), 2u);
}

TEST(EncryptionKeys, RebuiltFromEncodedBytesKeepPublicKey) {
  // Both keys start from the same 32 bytes but are different keys, since version 2 hashes its
  // input and version 1 uses it directly. Each must come back from its own keyBytes().
  auto v2 = *EncryptionKeyV2::fromSeed(bytes(32, 4));
  EXPECT_EQ((*EncryptionKeyV2::fromSeed(v2->keyBytes()))->Public()->keyBytes(), v2->Public()->keyBytes());
  auto v1 = *EncryptionKeyV1::fromPrivateKey(bytes(32, 4));
  EXPECT_EQ((*EncryptionKeyV1::fromPrivateKey(v1->keyBytes()))->Public()->keyBytes(), v1->Public()->keyBytes());
}

TEST(EncryptionKeys, CryptoKeyFlagChangesThePairAndShortSeedsFail) {
  const std::string seed = bytes(32, 2);
  auto plain = EncryptionKeyV0::seedToEncryptionKeyV0(seed, false);
  auto crypto = EncryptionKeyV0::seedToEncryptionKeyV0(seed, true);
  ASSERT_TRUE(plain && crypto);
  EXPECT_NE(plain->publicKey(), crypto->publicKey());
  // With the flag set there is no hashing, so the public key follows straight from the seed.
  EXPECT_EQ(crypto->publicKey(), *boxPublicKey(BoxPrivateKey(seed)));

  // A 20-byte seed is refused on both branches, though each returns its own error text.
  EXPECT_FALSE(EncryptionKeyV0::seedToEncryptionKeyV0(bytes(20, 2), true));
  EXPECT_FALSE(EncryptionKeyV0::seedToEncryptionKeyV0(bytes(20, 2), false));
  // One byte too few, none at all, and one byte too many: the versioned keys accept exactly 32.
  EXPECT_FALSE(EncryptionKeyV2::fromSeed(bytes(31, 2)));
  EXPECT_FALSE(EncryptionKeyV1::fromPrivateKey(""));
  EXPECT_FALSE(EncryptionKeyV1::fromPrivateKey(bytes(33, 2)));
}

TEST(HybridEncryptionKey, WrapsIntoSealedDataAndUnwraps) {
  auto key = newV3EncryptionKey();
  ASSERT_TRUE(key);
  auto pub = (*key)->Public();
  auto sealed = pub->wrap("a file key");
  ASSERT_TRUE(sealed);
  // Protobuf framing: 08 01 is field 1 as a varint of value 1, and 12 opens field 2, which is
  // length-delimited.
  EXPECT_EQ(sealed->substr(0, 3), "\x08\x01\x12");
  // Tag 0x19 is field 3 as a fixed 64-bit number, followed by the value 1 in eight little-endian
  // bytes, nine bytes in all. The explicit length is needed because the literal contains zero
  // bytes, which would otherwise end the string early.
  EXPECT_EQ(sealed->substr(sealed->size() - 9), std::string("\x19\x01\0\0\0\0\0\0\0", 9));
  EXPECT_EQ(*(*key)->unwrap(*sealed), "a file key");
  // A second, unrelated key must not open the box.
  EXPECT_FALSE((*newV3EncryptionKey())->unwrap(*sealed));
}

TEST(HybridEncryptionKey, OlderFormsOpenWithTheShaDerivation) {
  auto key = *newV3EncryptionKey();
  const std::string pub = key->Public()->keyBytes();
  // The 65 public bytes split into 32 for the first curve and 33 for the second. The final false
  // picks the SHA derivation, and no record is put around the ciphertext.
  auto bareSha = fips::HybridSeal(keyimpl::bv(pub.substr(0, 32)), keyimpl::bv(pub.substr(32)),
                                  keyimpl::bv(std::string_view("old secret")), false);
  ASSERT_TRUE(bareSha);
  EXPECT_EQ(*key->unwrap(keyimpl::str(*bareSha)), "old secret");

  // A record without proof 1 is taken whole as a bare ciphertext: its FIPS content stays shut.
  auto fips = fips::HybridSeal(keyimpl::bv(pub.substr(0, 32)), keyimpl::bv(pub.substr(32)),
                               keyimpl::bv(std::string_view("new secret")), true);
  ASSERT_TRUE(fips);
  ZXKeys::SealedData noProof;
  noProof.set_protocol_version(1);
  noProof.set_ciphertext(keyimpl::str(*fips));
  EXPECT_FALSE(key->unwrap(noProof.SerializeAsString()));
  // Only the proof changes between the two attempts, so the ciphertext that stayed shut above now
  // opens because of that field alone.
  noProof.set_proof(1);
  EXPECT_EQ(*key->unwrap(noProof.SerializeAsString()), "new secret");

  // Proof 1 over a SHA-derived ciphertext is not retried the other way.
  ZXKeys::SealedData wrongProof;
  wrongProof.set_ciphertext(keyimpl::str(*bareSha));
  wrongProof.set_proof(1);
  EXPECT_FALSE(key->unwrap(wrongProof.SerializeAsString()));
}

TEST(HybridEncryptionKey, EncodedFormsRebuildTheSameKey) {
  auto key = *newV3EncryptionKey();
  const std::string priv = key->keyBytes();
  const std::string pub = key->Public()->keyBytes();
  ASSERT_EQ(priv.size(), 64u);
  ASSERT_EQ(pub.size(), 65u);
  // Only the 64 private bytes are given; the 65 public bytes must come out identical.
  auto rebuilt = EncryptionKeyV3::fromKeyBytes(priv);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)->Public()->keyBytes(), pub);
  auto pubRebuilt = PublicEncryptionKeyV3::fromKeyBytes(pub);
  ASSERT_TRUE(pubRebuilt);
  // Crosses the two objects: the rebuilt public key wraps and the original private key opens.
  EXPECT_EQ(*key->unwrap(*(*pubRebuilt)->wrap("s")), "s");

  // 63 bytes is one short, and 32 is just one of the two private halves.
  EXPECT_FALSE(EncryptionKeyV3::fromKeyBytes(priv.substr(0, 63)));
  EXPECT_FALSE(EncryptionKeyV3::fromKeyBytes(priv.substr(0, 32)));
  EXPECT_FALSE(PublicEncryptionKeyV3::fromKeyBytes(pub.substr(0, 64)));
  EXPECT_FALSE(PublicEncryptionKeyV3::fromKeyBytes(""));
}

}  // namespace box_key_test
}  // namespace zx::collection
