/*
 * Checks that the encoded form of a key alone decides which algorithm runs, and pins the byte
 * layouts, error texts and log records that result. Most tests are round trips: a key encrypts,
 * wraps or encodes something, and the opposite call must give it back. RoleKeys supplies records
 * whose stated version can differ from the key they were wrapped for, which drives the fallback
 * between versions. Log checks go through LogCapture, which must exist before the call whose
 * records it counts.
 */
#include "drive/filesync_daemon/collection/key_dispatch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "drive/filesync_daemon/collection/key_internal.hpp"
#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace key_dispatch_test {

using testing::bytes;

// A bare 32-byte string is taken as a version 0 key, while NewFileKey yields an encoded version 1
// key, so the loop sends the same checks through both algorithms.
TEST(NameDispatch, NamesAreDeterministicPerKeyAndRoundTrip) {
  const std::string v0 = bytes(32, 'k');
  const std::string v1 = *NewFileKey("u");
  for (const auto& key : {v0, v1}) {
    auto a = EncryptFilename(key, "Quarterly report.xlsx", "u");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, *EncryptFilename(key, "Quarterly report.xlsx", "u"));
    EXPECT_NE(*a, *EncryptFilename(key, "Quarterly report.xlsy", "u"));
    EXPECT_EQ(*DecryptFilename(key, *a, "u"), "Quarterly report.xlsx");
    // The 'z' key has a valid length, so it is decryption that refuses, not key decoding. For the
    // version 1 text it is also a key of the other version.
    EXPECT_FALSE(DecryptFilename(bytes(32, 'z'), *a, "u"));
  }
}

TEST(NameDispatch, NonceComesFromTheName) {
  const std::string name = "notes.txt";
  // Version 0: HMAC-SHA-256 keyed with the encoded key, first 24 bytes, at the front.
  const std::string v0 = bytes(32, 'k');
  auto raw0 = *base64::decode(*EncryptFilename(v0, name, "u"));
  EXPECT_EQ(raw0.substr(0, 24), digest::hmac_sha256(v0, name).substr(0, 24));
  // Version 1: the last 12 bytes of SHA-256 of the name, before the tag.
  const std::string v1 = *NewFileKey("u");
  auto raw1 = *base64::decode(*EncryptFilename(v1, name, "u"));
  // The 9 bytes of the name, a 12-byte nonce and a 16-byte tag make 37. Ciphertext fills bytes 0
  // to 8, the nonce 9 to 20 and the tag 21 to 36.
  ASSERT_EQ(raw1.size(), name.size() + 28);
  EXPECT_EQ(raw1.substr(name.size(), 12), digest::sha256(name).substr(20, 12));
}

TEST(BlockDispatch, EncodedKeyPicksTheVersion) {
  for (const auto& key : {bytes(32, 'k'), *NewFileKey("u")}) {
    auto enc = EncryptBlock(key, "block", "u");
    ASSERT_TRUE(enc);
    // The plaintext has 5 bytes. Version 0 adds a 24-byte nonce and a 16-byte tag, giving 45;
    // version 1 adds 12 and 16, giving 33. An encoded version 1 key is longer than 32 bytes, so
    // the key's size tells the two apart.
    EXPECT_EQ(enc->size(), key.size() == 32 ? 45u : 33u);
    EXPECT_EQ(*DecryptBlock(key, *enc, "u"), "block");
    std::string buf;
    // Reserving adds capacity but leaves the size at 0, so the comparison below also shows that
    // the call sets the length to that of the plaintext.
    buf.reserve(64);
    ASSERT_TRUE(DecryptBlockWithBuffer(key, *enc, buf, "u"));
    EXPECT_EQ(buf, "block");
  }
  // A key too short for either version fails while it is being decoded, before any encryption, and
  // the error gives its length but not its bytes.
  auto bad = EncryptBlock(bytes(5, 'k'), "block", "u");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decodeSymmetricKey: len(encoded): 5, but expect 32+");
}

// Role keys held under versions 0 and 1, and records wrapped for one of them.
struct RoleKeys {
  PermissionRoleKey keys;
  RoleKeys() {
    // Each key is filed under its own version, the rule PermissionRoleKey states; lookups go by
    // the map key.
    keys.emplace(0, *NewKey(0));
    keys.emplace(1, *NewKey(1));
  }
  ::collection::FSWrappedKey wrappedFor(std::int64_t holder, std::optional<std::uint64_t> stated,
                                        std::string_view secret = "dir key") const {
    // The secret is really wrapped for holder, then the version is overwritten or cleared, so the
    // record can misstate which key opens it. A holder other than 0 or 1 makes at() throw.
    auto rec = *WrapFSK(secret, *keys.at(holder).Public());
    if (stated) rec.set_key_version(*stated);
    else rec.clear_key_version();
    return rec;
  }
};

TEST(UnwrapFSK, FallsBackAcrossVersionsAndSaysSo) {
  RoleKeys role;
  testing::LogCapture logs;
  // Absent version: the key under 0.
  EXPECT_EQ(*UnwrapFSKWithKeyVersion(role.wrappedFor(0, std::nullopt), role.keys, "ann"), "dir key");
  // Opening at the first attempt must leave no warning; only a fallback is reported.
  EXPECT_TRUE(logs.withMessage("wrong keyVersion inside FSWrappedKey").empty());

  // Stated 1, wrapped in truth for 0: key 1 fails, key 0 opens it, one warning.
  EXPECT_EQ(*UnwrapFSKWithKeyVersion(role.wrappedFor(0, 1), role.keys, "ann"), "dir key");
  auto warnings = logs.withMessage("wrong keyVersion inside FSWrappedKey");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warning);
  EXPECT_EQ(testing::fieldText(warnings[0], "userID"), "ann");
  EXPECT_EQ(testing::fieldText(warnings[0], "expectedKeyVersion"), "1");
  EXPECT_EQ(testing::fieldText(warnings[0], "actualWorkingKeyVersion"), "0");
  // The failure of the key that was tried first must travel with the warning, even though the call
  // as a whole succeeds.
  EXPECT_NE(testing::fieldText(warnings[0], "err"), "<absent>");
}

TEST(UnwrapFSK, NewestKeyIsAskedForWithAllBitsSet) {
  RoleKeys role;
  // All 64 bits set becomes -1 as a signed version, which asks for the newest key. Here that is
  // key 1, the one the record was wrapped for.
  EXPECT_EQ(*UnwrapFSKWithKeyVersion(role.wrappedFor(1, ~std::uint64_t{0}), role.keys, "ann"), "dir key");
  // Every version is tried, so an older key still opens it.
  EXPECT_EQ(*UnwrapFSKWithKeyVersion(role.wrappedFor(0, ~std::uint64_t{0}), role.keys, "ann"), "dir key");
  // With no keys held there is no newest one, so the result is the missing-key error and not a
  // failed decryption.
  auto none = UnwrapFSKWithKeyVersion(role.wrappedFor(1, ~std::uint64_t{0}), PermissionRoleKey{}, "ann");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrMissingCollRoleKey));
}

TEST(UnwrapFSK, MissingVersionAndUnopenableRecordsFail) {
  RoleKeys role;
  // Key 1 would open this record, yet the call fails: the stated version 2 must be held before any
  // other version is tried.
  auto missing = UnwrapFSKWithKeyVersion(role.wrappedFor(1, 2), role.keys, "ann");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrMissingCollRoleKey));
  EXPECT_EQ(missing.error().message(), "missing decrypt key version 2: UnwrapFSKWithVersion: missing key version");

  // This key 0 shares only its number with the one in role. The stated version is found, so the
  // error must be that of the failed unwrap, not the missing-key kind.
  PermissionRoleKey other;
  other.emplace(0, *NewKey(0));
  auto shut = UnwrapFSKWithKeyVersion(role.wrappedFor(1, 0), other, "ann");
  ASSERT_FALSE(shut);
  EXPECT_FALSE(shut.error().is(ErrMissingCollRoleKey));

  auto tampered = role.wrappedFor(0, 0);
  // Flipping the lowest bit of the last byte breaks the authentication, so neither held key may
  // open the record.
  tampered.mutable_wrapped_key()->back() ^= 1;
  EXPECT_FALSE(UnwrapFSKWithKeyVersion(tampered, role.keys, "ann"));
}

TEST(UnwrapSealContent, NeverTriesAnotherVersion) {
  RoleKeys role;
  auto wrapped = role.wrappedFor(0, 0, "collection name");
  ::collection::SealedContent sealed;
  // The sealed content takes the bytes of an ordinary wrapped key, so the same ciphertext can be
  // presented under different stated versions.
  sealed.set_content(wrapped.wrapped_key());
  sealed.set_key_version(0);
  EXPECT_EQ(*UnwrapSealContentWithKeyVersion(sealed, role.keys), "collection name");
  // Key 1 is held but is the wrong one, and key 0 would have opened the content. The failure shows
  // that there is no fallback here, and its kind separates a wrong key from version 5 below, which
  // is not held at all.
  sealed.set_key_version(1);
  auto wrong = UnwrapSealContentWithKeyVersion(sealed, role.keys);
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().is(ErrMissingCollRoleKey));
  sealed.set_key_version(5);
  EXPECT_TRUE(UnwrapSealContentWithKeyVersion(sealed, role.keys).error().is(ErrMissingCollRoleKey));
}

TEST(WrapPrivate, GrantedKeyDecodesForTheGrantee) {
  auto role = *NewKey(3);
  auto grantee = *NewKey(9);
  auto wrapped = WrapPrivate(role, *grantee.Public());
  ASSERT_TRUE(wrapped);
  // The wrapped secret carries the version of the key it was wrapped for, the grantee's 9. The
  // granted key's own version 3 travels inside the encoded bytes and shows up again after
  // decoding.
  EXPECT_EQ(wrapped->keyVersion, 9u);
  auto encoded = grantee.Unwrap(wrapped->wrapped, 9);
  ASSERT_TRUE(encoded);
  auto back = DeserializePrivateKey(*encoded, "bob");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Version(), 3u);
  EXPECT_EQ((*back)->Public()->FSRequestKey().SerializeAsString(), role.Public()->FSRequestKey().SerializeAsString());
}

// Serialises a user key record from chosen parts. A null pointer or an absent protocol leaves that
// field unset, which lets a test build incomplete records.
std::string userKey(std::optional<std::uint64_t> protocol, const ::collection::Key* priv,
                    const ::collection::Key* sign, std::uint64_t keyVersion = 1) {
  ::collection::UserKey rec;
  if (protocol) rec.set_protocol_version(*protocol);
  rec.set_key_version(keyVersion);
  if (priv) *rec.mutable_private_key() = *priv;
  if (sign) *rec.mutable_signing_key() = *sign;
  return rec.SerializeAsString();
}

TEST(DeserializePrivateKey, LegacyHeaderIsSkippedAfterOneDebugRecord) {
  const std::string encoded = *(*NewKey(2)).Encode();
  testing::LogCapture logs;
  // The explicit length 4 is needed because the header starts with a zero byte, which would
  // otherwise end the literal at once and add nothing.
  auto key = DeserializePrivateKey(std::string("\0\1\2\3", 4) + encoded, "ann");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->Version(), 2u);
  auto debug = logs.withMessage("DecodePrivateKey");
  // One record means that only the fallback was logged; a second one would report that the retry
  // failed as well.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, logging::Level::Debug);
  EXPECT_EQ(testing::fieldText(debug[0], "fallback"), "decoding legacy key with header");
}

TEST(DeserializePrivateKey, EveryStoredFormDecodes) {
  auto curve = keyRecord(1, bytes(32, 'p'));
  auto seed = keyRecord(2, bytes(32, 'q'));
  auto sign1 = keyRecord(1, bytes(32, 's'));
  // A key made by NewKey encodes to the hybrid form, so its own Encode output serves as the
  // sample.
  const std::string hybrid = *(*NewKey(0)).Encode();
  nlohmann::ordered_json v0;
  v0["version"] = 3;
  v0["private_key"] = base64::encode(bytes(32, 'a'));
  v0["signing_key"] = base64::encode(bytes(32, 'b'));
  v0["is_crypto_key"] = false;
  struct Case {
    std::string name, encoded;
    std::uint64_t version;
  } cases[] = {
      {"V0 JSON", v0.dump(), 3},
      {"V0 JSON after a header", "\x01\x02\x03\x04" + v0.dump(), 3},
      {"V1 box key", userKey(1, &curve, &sign1, 4), 4},
      {"V2 box seed", userKey(1, &seed, &sign1, 5), 5},
      {"hybrid", hybrid, 0},
  };
  for (const auto& c : cases) {
    auto key = DeserializePrivateKey(c.encoded, "ann");
    ASSERT_TRUE(key) << c.name << ": " << key.error().message();
    EXPECT_EQ((*key)->Version(), c.version) << c.name;
    // Wrapping with the derived public key and unwrapping with the decoded private key shows that
    // the two halves belong together, which the version check alone would miss.
    auto wrapped = (*key)->Public()->Wrap("s");
    ASSERT_TRUE(wrapped) << c.name;
    EXPECT_EQ(*(*key)->Unwrap(wrapped->wrapped, c.version), "s") << c.name;
  }
}

TEST(DeserializePrivateKey, BadFormsFail) {
  auto curve = keyRecord(1, bytes(32, 'p'));
  auto sign1 = keyRecord(1, bytes(32, 's'));
  auto shortCurve = keyRecord(1, bytes(31, 'p'));
  auto shortHybrid = keyRecord(3, bytes(40, 'p'));
  auto badEnc = keyRecord(4, bytes(32, 'p'));
  auto badSign = keyRecord(2, bytes(32, 's'));
  // The expected message gives this record's own length, without the four header bytes, so the
  // error must stem from the retry behind the header.
  const std::string noSigning = userKey(1, &curve, nullptr);
  // Behind a 4-byte header the record itself gives the final error, whatever the whole bytes gave.
  const std::string header("\0\0\0\0", 4);
  struct Case {
    std::string name, encoded, message;  // empty: any words
  } cases[] = {
      {"3 bytes", "abc", ""},
      {"protocol 2", header + userKey(2, &curve, &sign1), "private key protocol version 2, which is not supported"},
      {"no signing key", header + noSigning, fmt::format("invalid user key of length {}", noSigning.size())},
      {"encrypt protocol 4", header + userKey(1, &badEnc, &sign1),
       "encrypt key protocol version 4, which is not supported"},
      {"signing protocol 2", header + userKey(1, &curve, &badSign),
       "signing key protocol version 2, which is not supported"},
      {"short box key", userKey(1, &shortCurve, &sign1), ""},
      {"short hybrid key", userKey(1, &shortHybrid, &sign1), ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of two below from including records of earlier
    // cases.
    testing::LogCapture logs;
    auto key = DeserializePrivateKey(c.encoded, "ann");
    ASSERT_FALSE(key) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(key.error().message(), c.message) << c.name;
    }
    auto errors = logs.withMessage("DecodePrivateKey");
    ASSERT_EQ(errors.size(), 2u) << c.name;  // the fallback, then its failure
    EXPECT_EQ(errors[1].level, logging::Level::Error) << c.name;
  }
}

// Stand-alone key record with freely settable fields, so a test can pair any bytes with any
// protocol number. The defaults describe protocol 1 for both halves, at version 0.
struct EncodedKey final : EncodedPublicKeyI {
  std::string pub, verify;
  std::uint64_t pubProtocol = 1, verifyProtocol = 1, version = 0;
  std::string GetPublicKey() const override { return pub; }
  std::uint64_t GetPublicKeyProtocol() const override { return pubProtocol; }
  std::string GetVerifyKey() const override { return verify; }
  std::uint64_t GetVerifyKeyProtocol() const override { return verifyProtocol; }
  std::uint64_t GetVersion() const override { return version; }
};

TEST(DecodePublicKey, ServerRecordsOfEveryProtocolDecode) {
  auto key = *NewKey(6);
  ::collection::FSMessage_PublicKey rec;
  // The request form of a public key supplies both encoded halves, which are copied into a server
  // record as protocol 3, the hybrid form.
  auto req = key.Public()->FSRequestKey();
  rec.set_public_key(req.public_key());
  rec.set_verify_key(req.verify_key());
  rec.set_version(6);
  rec.set_public_key_protocol(3);
  rec.set_verify_key_protocol(3);
  auto pub = DecodePublicKey(FSMessagePublicKey(rec));
  ASSERT_TRUE(pub);
  auto wrapped = (*pub)->Wrap("grant");
  ASSERT_TRUE(wrapped);
  // The version of the server record has to reach the wrapped secret, since the receiver picks the
  // unwrapping key by it.
  EXPECT_EQ(wrapped->keyVersion, 6u);
  EXPECT_EQ(*key.Unwrap(wrapped->wrapped, 6), "grant");
  auto sig = *key.Sign("m");
  EXPECT_TRUE((*pub)->Verify("m", sig.signature, 6));

  // A record without protocol fields reads protocol 1; protocol 0 means the same.
  BoxPrivateKey sk(bytes(32, 'x'));
  ::collection::FSMessage_PublicKey bare;
  // Only the two byte fields are set, so the first decode depends on what the protocol getters
  // return for absent fields.
  bare.set_public_key(boxPublicKey(sk)->str());
  bare.set_verify_key((*SigningKeyV1::seedToV1SigningKey(bytes(32, 'v')))->Public()->keyBytes());
  auto one = DecodePublicKey(FSMessagePublicKey(bare));
  bare.set_public_key_protocol(0);
  bare.set_verify_key_protocol(0);
  auto zero = DecodePublicKey(FSMessagePublicKey(bare));
  ASSERT_TRUE(one && zero);
  EXPECT_EQ((*one)->FSRequestKey().SerializeAsString(), (*zero)->FSRequestKey().SerializeAsString());
  auto sealed = (*zero)->Wrap("s");
  ASSERT_TRUE(sealed);
  // Opening with sodium directly, not through a key class, shows that protocol 1 wraps into an
  // ordinary sealed box for this public key.
  EXPECT_EQ(*libsodiumCryptoBoxSealOpen(*boxPublicKey(sk), sk, sealed->wrapped), "s");
}

TEST(DecodePublicKey, RefusesKeysOfWrongLengthOrProtocol) {
  EncodedKey good;
  good.pub = bytes(32, 1);
  good.verify = bytes(32, 2);
  // The unchanged key must decode first; otherwise the refusals below would not prove that the
  // single change caused them.
  ASSERT_TRUE(DecodePublicKey(good));
  struct Case {
    std::string name;
    EncodedKey key;
  };
  // Copies the good key before changing it, so no case sees the change made for another.
  auto with = [&](auto change) {
    EncodedKey k = good;
    change(k);
    return k;
  };
  const Case cases[] = {
      {"empty public key", with([](EncodedKey& k) { k.pub.clear(); })},
      {"short public key", with([](EncodedKey& k) { k.pub.resize(31); })},
      {"short hybrid key", with([](EncodedKey& k) { k.pubProtocol = 3; })},
      {"public protocol 4", with([](EncodedKey& k) { k.pubProtocol = 4; })},
      {"verify protocol 2", with([](EncodedKey& k) { k.verifyProtocol = 2; })},
      {"empty verify key", with([](EncodedKey& k) { k.verify.clear(); })},
  };
  // The 32 bytes that pass under protocol 1 fail under protocol 3, because a hybrid public key
  // takes 65 bytes: 32 for Curve25519 and 33 for P-256.
  for (const auto& c : cases) EXPECT_FALSE(DecodePublicKey(c.key)) << c.name;
}

TEST(Hashes, HexOfSha256) {
  EXPECT_EQ(EmptyHash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256hash(""), EmptyHash());
  EXPECT_EQ(Sha256hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ByVersion, SortsAscending) {
  CollWrappedLastKeys keys(3);
  keys[0].set_key_version(5);
  keys[1].set_key_version(1);
  keys[2].set_key_version(3);
  // The input order 5, 1, 3 must become 1, 3, 5; checking both ends is enough to tell ascending
  // from descending.
  std::sort(keys.begin(), keys.end(), ByVersion{});
  EXPECT_EQ(keys[0].key_version(), 1u);
  EXPECT_EQ(keys[2].key_version(), 5u);
}

}  // namespace key_dispatch_test
}  // namespace zx::collection
