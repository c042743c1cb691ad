/*
 * Exercises the wrappers against the real library, in three ways: published vectors where the
 * output is fixed, round trips where keys or IVs are random, and deliberate damage where a call
 * has to fail. Errors made by the wrappers are compared as whole strings, while those ending in
 * the library's text are mostly matched by prefix. Key pairs are generated anew in each test that
 * needs them, so no test depends on another. The last two tests run the same calls from four
 * threads at once.
 */
#include "drive/filesync_daemon/fips/fips.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zx::fips {
namespace {

// Two digits make one byte: "0360" gives 0x03, 0x60. The i + 1 bound means that an odd last digit
// would be dropped, and an empty string gives no bytes.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The view ends before the terminating null, so text("key") is 3 bytes.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes its input by value, so the original stays intact for the next case. The at() call throws
// if the index is outside the buffer, so a case cannot silently change nothing.
Bytes flipped(Bytes b, std::size_t byte, int bit = 0) {
  b.at(byte) ^= static_cast<std::uint8_t>(1u << bit);
  return b;
}

// With a start position of 0, rfind can match only at index 0, so it does not search the rest of
// the string.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// GCM test cases with a 256-bit key (McGrew and Viega, cases 13 to 15).
struct GcmVector {
  // All fields are hex digits, two to a byte: 64 digits for the key, 24 for the IV and 32 for the
  // tag.
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};
// The plaintexts are 0, 16 and 64 bytes long. The first has a tag and no ciphertext, which sends
// an empty input through both directions.
const GcmVector kGcmVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(AesGcm, MatchesPublishedVectorsBothWays) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.ciphertext);
    auto enc = AesEncrypt(hex(v.key), hex(v.plaintext), hex(v.iv));
    // ASSERT and not EXPECT, because it leaves the test on failure and the lines below read the
    // value, which a failed result does not have.
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ(enc->ciphertext, hex(v.ciphertext));
    EXPECT_EQ(enc->tag, hex(v.tag));
    EXPECT_EQ(enc->iv, hex(v.iv));

    // Decrypts the published bytes, not the output of the call above, so that matching mistakes in
    // the two directions could not cancel out.
    auto dec = AesDecrypt(hex(v.key), hex(v.ciphertext), hex(v.tag), hex(v.iv));
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(*dec, hex(v.plaintext));
  }
}

TEST(AesGcm, IvChoice) {
  const Bytes key(32, 7), pt = text("block contents");
  // An empty iv asks the library to choose. Two calls with the same key and plaintext must then
  // differ in both IV and ciphertext, and the chosen IV must be reported back, or the block could
  // not be opened.
  auto a = AesEncrypt(key, pt, {});
  auto b = AesEncrypt(key, pt, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->iv.size(), 12u);
  EXPECT_NE(a->iv, b->iv);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  auto dec = AesDecrypt(key, a->ciphertext, a->tag, a->iv);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, pt);

  const Bytes iv(12, 3);
  // With a given IV the output depends on nothing else, so the two results are identical.
  // Repeating an IV under one key is fine for this check but breaks GCM's protection for real
  // data.
  auto c = AesEncrypt(key, pt, iv);
  auto d = AesEncrypt(key, pt, iv);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(c->iv, iv);
  EXPECT_EQ(c->ciphertext, d->ciphertext);
  EXPECT_EQ(c->tag, d->tag);

  // Lengths on both sides of 12. Zero is left out, as an empty IV is a request for a fresh one.
  for (std::size_t len : {8u, 11u, 13u, 16u}) {
    auto bad = AesEncrypt(key, pt, Bytes(len, 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid iv length");
  }
  auto badDec = AesDecrypt(key, c->ciphertext, c->tag, Bytes(8, 1));
  ASSERT_FALSE(badDec);
  EXPECT_EQ(badDec.error().message(), "invalid iv length");
}

TEST(AesGcm, AnyChangedBitFailsAtFinalize) {
  const Bytes key(32, 9);
  auto enc = AesEncrypt(key, text("secret name"), {});
  ASSERT_TRUE(enc);
  struct Case {
    const char* what;
    Bytes key, ct, tag, iv;
  };
  // Each case changes a single bit of a single input. The plaintext has 11 bytes, so index 3 lies
  // inside the ciphertext; flipped(tag, 15, 7) turns over the top bit of the tag's last byte.
  const Case cases[] = {
      {"ciphertext", key, flipped(enc->ciphertext, 3), enc->tag, enc->iv},
      {"tag", key, enc->ciphertext, flipped(enc->tag, 15, 7), enc->iv},
      {"iv", key, enc->ciphertext, enc->tag, flipped(enc->iv, 0)},
      {"key", flipped(key, 31), enc->ciphertext, enc->tag, enc->iv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dec = AesDecrypt(c.key, c.ct, c.tag, c.iv);
    ASSERT_FALSE(dec);
    // Status 0 from finalize, not from update: the changed input decrypts to wrong bytes, and only
    // the tag comparison finds out.
    EXPECT_TRUE(startsWith(dec.error().message(),
                           "AesDecrypt: C.aes_decrypt_finalize() status 0, error: "))
        << dec.error().message();
    Bytes buf;
    // 64 bytes is more than the 11 needed, so the capacity check passes and the failure comes from
    // the decryption itself.
    buf.reserve(64);
    auto into = AesDecryptWithBuffer(c.key, c.ct, c.tag, c.iv, buf);
    ASSERT_FALSE(into);
    EXPECT_TRUE(startsWith(into.error().message(), "AesDecrypt: C.aes_decrypt_finalize()"));
    // Decrypted in place, what did not authenticate is not left behind.
    Bytes out(c.ct.size(), 0xee);
    // The buffer starts as 0xee, so the zeros expected below must have been written during the
    // call.
    ASSERT_FALSE(AesDecryptInto(c.key, c.ct, c.tag, c.iv, out));
    EXPECT_EQ(out, Bytes(c.ct.size(), 0));
  }
}

// The sealed block's layout, written in place: ciphertext, then IV, then tag.
TEST(AesGcm, EncryptIntoWritesTheSealedBlock) {
  // The fixed IV makes the two encryptions comparable byte for byte. The plaintext is 14 bytes, so
  // the sealed block is 14 + 12 + 16 = 42.
  const Bytes key(32, 5), pt = text("block contents"), iv(12, 4);
  auto parts = AesEncrypt(key, pt, iv);
  ASSERT_TRUE(parts);
  Bytes sealed(pt.size() + ivLength + gcmTagLength);
  ASSERT_TRUE(AesEncryptInto(key, pt, iv, sealed));
  Bytes want = parts->ciphertext;
  want.insert(want.end(), parts->iv.begin(), parts->iv.end());
  want.insert(want.end(), parts->tag.begin(), parts->tag.end());
  EXPECT_EQ(sealed, want);
  // 26 bytes: room for the ciphertext and the IV but not for the tag. The size has to match
  // exactly, so this is refused before anything is written.
  Bytes wrongSize(pt.size() + ivLength);
  EXPECT_FALSE(AesEncryptInto(key, pt, iv, wrongSize));
  Bytes opened(pt.size());
  ASSERT_TRUE(AesDecryptInto(key, parts->ciphertext, parts->tag, parts->iv, opened));
  EXPECT_EQ(opened, pt);
}

TEST(AesGcm, WrongLengthsAreRefusedBeforeTheLibrary) {
  // Everything here has a valid length, so each call below has just one wrong argument. That
  // matters because the checks run in order, key, IV, then tag, and the first to fail decides the
  // message.
  const Bytes key(32, 1), tag(16, 0), iv(12, 0), ct(5, 0);
  EXPECT_EQ(AesEncrypt(Bytes(31, 1), ct, iv).error().message(),
            "AesEncrypt: invalid key length 31 (want 32)");
  // 16 bytes would be a valid AES-128 key, but the wrapper accepts 256-bit keys only.
  EXPECT_EQ(AesEncrypt(Bytes(16, 1), ct, {}).error().message(),
            "AesEncrypt: invalid key length 16 (want 32)");
  EXPECT_EQ(AesDecrypt(Bytes(33, 1), ct, tag, iv).error().message(),
            "AesDecrypt: invalid key length 33 (want 32)");
  // GCM itself permits shortened tags of 12 bytes; here the full 16 are required.
  EXPECT_EQ(AesDecrypt(key, ct, Bytes(12, 0), iv).error().message(),
            "AesDecrypt: invalid tag length 12 (want 16)");
  EXPECT_EQ(AesDecrypt(key, ct, {}, iv).error().message(),
            "AesDecrypt: invalid tag length 0 (want 16)");
}

TEST(AesGcm, DecryptWithBufferNeedsCapacityForThePlaintext) {
  const Bytes key(32, 5), pt = text("exactly twenty bytes");
  auto enc = AesEncrypt(key, pt, {});
  ASSERT_TRUE(enc);

  Bytes exact;
  // Capacity for 20 bytes, size still 0: the wrapper looks at the capacity and sets the size
  // itself. The storage address is noted so that a reallocation would show.
  exact.reserve(pt.size());
  const auto* storage = exact.data();
  ASSERT_TRUE(AesDecryptWithBuffer(key, enc->ciphertext, enc->tag, enc->iv, exact));
  EXPECT_EQ(exact, pt);
  EXPECT_EQ(exact.data(), storage);  // written in place, no new allocation

  Bytes small;
  // One byte short, 19 against 20. This counts on reserve giving exactly the capacity asked for,
  // as the common standard libraries do for an empty vector.
  small.reserve(pt.size() - 1);
  auto err = AesDecryptWithBuffer(key, enc->ciphertext, enc->tag, enc->iv, small);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "provided buf does not have sufficient cap for the output");

  // A reused buffer holding a longer earlier block shrinks to the new plaintext.
  Bytes reused(64, 0xee);
  // An empty plaintext is valid: it yields no ciphertext, only an IV and a tag.
  auto empty = AesEncrypt(key, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ciphertext.empty());
  ASSERT_TRUE(AesDecryptWithBuffer(key, empty->ciphertext, empty->tag, empty->iv, reused));
  EXPECT_TRUE(reused.empty());
}

TEST(EcKeys, GeneratedPairsHaveTheirSizesAndDeriveTheSamePublicKey) {
  // Four combinations in all. The usage changes what a Curve25519 key is, so each type is tried
  // with both.
  for (keyType type : {Curve25519, NistP256}) {
    for (keyUsage usage : {SignatureUsage, EncryptionUsage}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " usage " << usage);
      auto pair = GenerateEcKey(type, usage);
      ASSERT_TRUE(pair) << pair.error().message();
      EXPECT_EQ(pair->privateKey.size(), 32u);
      ASSERT_EQ(pair->publicKey.size(), keyLen(type));
      if (type == NistP256) {
        // A compressed P-256 point is one prefix byte and the 32-byte x coordinate, 33 in all. The
        // prefix, 2 or 3, tells whether y is even or odd.
        EXPECT_TRUE(pair->publicKey[0] == 2 || pair->publicKey[0] == 3);
      }
      // Rebuilds the key from its exported private bytes, which shows that the export can be
      // loaded again and belongs to the public half returned with it.
      auto pub = EcKeyToPublic(pair->privateKey, type, usage);
      ASSERT_TRUE(pub) << pub.error().message();
      EXPECT_EQ(*pub, pair->publicKey);
      // A second pair must differ, or the generator would be handing out a constant key.
      auto other = GenerateEcKey(type, usage);
      ASSERT_TRUE(other);
      EXPECT_NE(other->privateKey, pair->privateKey);
    }
  }
}

TEST(EcKeys, PublicKeysMatchPublishedVectors) {
  struct Case {
    const char* what;
    keyType type;
    keyUsage usage;
    const char* priv;
    const char* pub;
  };
  // The first two rows share the type Curve25519 and differ in usage, which pins down that
  // encryption means X25519 and signing means Ed25519. The P-256 result is in compressed form and
  // starts with 03.
  const Case cases[] = {
      {"X25519 (RFC 7748)", Curve25519, EncryptionUsage,
       "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"Ed25519 (RFC 8032)", Curve25519, SignatureUsage,
       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"P-256 (RFC 6979)", NistP256, SignatureUsage,
       "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
       "0360fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pub = EcKeyToPublic(hex(c.priv), c.type, c.usage);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(*pub, hex(c.pub));
  }
}

TEST(EcKeys, InvalidPrivateKeysFailWithTheLoadReason) {
  // The length is right, so the wrapper passes it on and the parse fails. The error names
  // ec_key_to_binary, the first call to receive the null handle, yet its text must still be the
  // reason that the parse gave.
  auto zero = EcKeyToPublic(Bytes(32, 0), NistP256, SignatureUsage);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(startsWith(zero.error().message(), "EcKeyToPublic: C.ec_key_to_binary() status -1, error: "));
  EXPECT_NE(zero.error().message().find("not a valid scalar"), std::string::npos)
      << zero.error().message();
  // Above the group order.
  EXPECT_FALSE(EcKeyToPublic(Bytes(32, 0xff), NistP256, EncryptionUsage));
  // A wrong length is caught earlier, by the wrapper, so the whole message is known and can be
  // compared.
  EXPECT_EQ(EcKeyToPublic(Bytes(31, 1), Curve25519, SignatureUsage).error().message(),
            "EcKeyToPublic: invalid private key length 31 (want 32)");
}

struct HybridPair {
  EcKeyPair x, p;
};
// Both halves are made for the same usage, as sealing and signing each need one key of either
// type.
HybridPair newPair(keyUsage usage) {
  auto x = GenerateEcKey(Curve25519, usage);
  auto p = GenerateEcKey(NistP256, usage);
  // EXPECT, because ASSERT returns without a value and so cannot be used in a function that
  // returns one.
  EXPECT_TRUE(x && p);
  return {*x, *p};
}

TEST(HybridSeal, RoundTripsUnderBothDerivations) {
  const HybridPair r = newPair(EncryptionUsage);
  for (bool fips : {false, true}) {
    // 0, 32 and 5000 bytes: the empty input, the size of a key, and something much longer than one
    // cipher block.
    for (const Bytes& pt : {Bytes{}, text("a 32-byte file key goes here...."), Bytes(5000, 0x42)}) {
      SCOPED_TRACE(testing::Message() << "fips " << fips << " len " << pt.size());
      auto sealed = HybridSeal(r.x.publicKey, r.p.publicKey, pt, fips);
      ASSERT_TRUE(sealed) << sealed.error().message();
      // Sealing the same plaintext to the same recipient must give different bytes each time, so
      // the outputs can only be compared after opening.
      auto again = HybridSeal(r.x.publicKey, r.p.publicKey, pt, fips);
      ASSERT_TRUE(again);
      EXPECT_NE(*sealed, *again);
      auto opened = HybridUnseal(r.x.privateKey, r.p.privateKey, *sealed, fips);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, pt);
    }
  }
}

TEST(HybridSeal, DerivationsDoNotOpenEachOther) {
  const HybridPair r = newPair(EncryptionUsage);
  for (bool fips : {false, true}) {
    auto sealed = HybridSeal(r.x.publicKey, r.p.publicKey, text("key"), fips);
    ASSERT_TRUE(sealed);
    // Opens with the opposite flag. It must fail with an error and not return wrong bytes, so both
    // sides have to agree on the derivation.
    auto opened = HybridUnseal(r.x.privateKey, r.p.privateKey, *sealed, !fips);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(startsWith(opened.error().message(),
                           "HybridUnseal: C.hybrid_decrypt() status 0, error: "))
        << opened.error().message();
  }
}

TEST(HybridSeal, TamperingOrTheWrongRecipientFails) {
  const HybridPair r = newPair(EncryptionUsage);
  const HybridPair other = newPair(EncryptionUsage);
  auto sealed = HybridSeal(r.x.publicKey, r.p.publicKey, text("wrapped key"), true);
  ASSERT_TRUE(sealed);
  // Every byte of the output is covered: version and derivation, both ephemeral keys, the IV,
  // the body and the tag.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    // Flips the lowest bit of byte i in a fresh copy, so each round has exactly one damaged byte.
    auto opened = HybridUnseal(r.x.privateKey, r.p.privateKey, flipped(*sealed, i), true);
    ASSERT_FALSE(opened) << "byte " << i;
    // The prefix stops before the status number, which is left open for the different kinds of
    // damage.
    EXPECT_TRUE(startsWith(opened.error().message(), "HybridUnseal: C.hybrid_decrypt() status "));
  }
  // One wrong private key out of two is enough to fail, tried for each half in turn: the secret
  // depends on both.
  EXPECT_FALSE(HybridUnseal(other.x.privateKey, r.p.privateKey, *sealed, true));
  EXPECT_FALSE(HybridUnseal(r.x.privateKey, other.p.privateKey, *sealed, true));
  // Loses the last byte only. Together with the empty input below, this covers data too short to
  // be whole.
  Bytes truncated(sealed->begin(), sealed->end() - 1);
  EXPECT_FALSE(HybridUnseal(r.x.privateKey, r.p.privateKey, truncated, true));
  EXPECT_FALSE(HybridUnseal(r.x.privateKey, r.p.privateKey, {}, true));
}

TEST(HybridSeal, BadKeysAreRefused) {
  const HybridPair r = newPair(EncryptionUsage);
  // A Curve25519 key in the P-256 place. The 32 against 33 bytes give it away before the library
  // is called.
  EXPECT_EQ(HybridSeal(r.x.publicKey, r.x.publicKey, text("x"), true).error().message(),
            "HybridSeal: invalid P-256 public key length 32 (want 33)");
  EXPECT_EQ(HybridUnseal(r.x.privateKey, r.p.publicKey, text("x"), true).error().message(),
            "HybridUnseal: invalid P-256 private key length 33 (want 32)");
  // 33 bytes that are not a point on the curve: the load's reason reaches the caller.
  Bytes notAPoint(33, 0xff);
  // 0x02 is a valid prefix, so the fault lies in the x coordinate: 32 bytes of 0xff exceed the
  // P-256 field prime.
  notAPoint[0] = 0x02;
  auto sealed = HybridSeal(r.x.publicKey, notAPoint, text("x"), true);
  ASSERT_FALSE(sealed);
  // The failed load surfaces in hybrid_encrypt with status -1, as hybrid passes the null handle
  // on.
  EXPECT_TRUE(startsWith(sealed.error().message(), "HybridSeal: C.hybrid_encrypt() status -1, error: "));
  EXPECT_NE(sealed.error().message().find("not a compressed point"), std::string::npos)
      << sealed.error().message();
}

TEST(HybridSign, SignsAndVerifies) {
  const HybridPair s = newPair(SignatureUsage);
  const Bytes msg = text("FSEnvelope bytes");
  auto sig = HybridSign(s.x.privateKey, s.p.privateKey, msg);
  ASSERT_TRUE(sig) << sig.error().message();
  ASSERT_EQ(sig->size(), hybridSignatureLength);
  auto ok = HybridVerify(s.x.publicKey, s.p.publicKey, *sig, msg);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);
  // An empty message can be signed and verified like any other; the wrapper gives the library a
  // valid pointer with a length of 0.
  auto empty = HybridSign(s.x.privateKey, s.p.privateKey, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(HybridVerify(s.x.publicKey, s.p.publicKey, *empty, {}));
}

TEST(HybridSign, Ed25519HalfComesFirst) {
  // RFC 8032 test 1: the Ed25519 signature of the empty message is deterministic.
  auto p = GenerateEcKey(NistP256, SignatureUsage);
  ASSERT_TRUE(p);
  // The Curve25519 key is the vector's, while the P-256 key is random. Hence only the first 64 of
  // the 128 bytes can be compared with a fixed value.
  auto sig = HybridSign(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
                        p->privateKey, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(Bytes(sig->begin(), sig->begin() + 64),
            hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
                "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(HybridSign, EveryRejectionIsFalseWithTheVerifyError) {
  const HybridPair s = newPair(SignatureUsage);
  const HybridPair other = newPair(SignatureUsage);
  const Bytes msg = text("request");
  auto sig = HybridSign(s.x.privateKey, s.p.privateKey, msg);
  ASSERT_TRUE(sig);
  struct Case {
    const char* what;
    Bytes x, p, sig, msg;
  };
  // Index 10 falls in the Ed25519 half, bytes 0 to 63, and index 100 in the ECDSA half, bytes 64
  // to 127. In the half and key cases the other half stays valid, so they show that one good
  // signature is not enough.
  const Case cases[] = {
      {"changed message", s.x.publicKey, s.p.publicKey, *sig, text("requesT")},
      {"Ed25519 half", s.x.publicKey, s.p.publicKey, flipped(*sig, 10), msg},
      {"ECDSA half", s.x.publicKey, s.p.publicKey, flipped(*sig, 100), msg},
      {"other Curve25519 key", other.x.publicKey, s.p.publicKey, *sig, msg},
      {"other P-256 key", s.x.publicKey, other.p.publicKey, *sig, msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = HybridVerify(c.x, c.p, c.sig, c.msg);
    // A rejected signature gives an error, not a result holding false, so testing the result
    // itself is sufficient.
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(r.error().message(), "HybridVerify: C.ec_verify() status 0, error: "))
        << r.error().message();
  }
  EXPECT_EQ(HybridVerify(s.x.publicKey, s.p.publicKey, Bytes(127, 0), msg).error().message(),
            "HybridVerify: invalid signature length 127 (want 128)");
  EXPECT_EQ(HybridSign(s.x.privateKey, s.p.publicKey, msg).error().message(),
            "HybridSign: invalid P-256 private key length 33 (want 32)");
}

// A key imported once gives what its bytes give each time, shared by threads at once, and a key
// of the wrong usage or kind is refused by the library rather than used.
TEST(HybridKey, ImportedOnceServesEveryCallAndThread) {
  const HybridPair enc = newPair(EncryptionUsage);
  const HybridPair sig = newPair(SignatureUsage);
  // Four handles, one for each combination of usage and public or private half. All threads below
  // share them without a lock.
  auto sealer = HybridKey::Import(enc.x.publicKey, enc.p.publicKey, EncryptionUsage, false);
  auto opener = HybridKey::Import(enc.x.privateKey, enc.p.privateKey, EncryptionUsage, true);
  auto signer = HybridKey::Import(sig.x.privateKey, sig.p.privateKey, SignatureUsage, true);
  auto verifier = HybridKey::Import(sig.x.publicKey, sig.p.publicKey, SignatureUsage, false);
  ASSERT_TRUE(sealer && opener && signer && verifier);
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write the same element. Failures are counted here and
  // checked on the main thread after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const Bytes msg = text("thread " + std::to_string(t) + " round " + std::to_string(i));
        // Handles and bytes interwork both ways.
        auto sealed = HybridSeal(*sealer, msg, true);
        // If sealing failed, its error is carried on instead of reading a value that is not there;
        // openedAgain does the same.
        auto opened = sealed ? HybridUnseal(enc.x.privateKey, enc.p.privateKey, *sealed, true) : sealed;
        auto again = HybridSeal(enc.x.publicKey, enc.p.publicKey, msg, true);
        auto openedAgain = again ? HybridUnseal(*opener, *again, true) : again;
        auto s = HybridSign(*signer, msg);
        // Each result is tested before it is dereferenced, and && stops at the first failure. The
        // signature is verified from bytes and from the handle, so both forms must accept it.
        const bool ok = opened && *opened == msg && openedAgain && *openedAgain == msg && s &&
                        HybridVerify(sig.x.publicKey, sig.p.publicKey, *s, msg) && HybridVerify(*verifier, *s, msg);
        failures[static_cast<std::size_t>(t)] += !ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));

  auto s = HybridSign(*signer, text("m"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(HybridVerify(*verifier, *s, text("M")));
  // The imported form takes no key bytes to measure, but the signature length is still checked, in
  // verifyWith.
  EXPECT_EQ(HybridVerify(*verifier, Bytes(3, 0), text("m")).error().message(),
            "HybridVerify: invalid signature length 3 (want 128)");
  EXPECT_FALSE(HybridSign(*opener, text("m")));   // an encryption key does not sign
  EXPECT_FALSE(HybridSeal(*verifier, text("m"), true));  // nor a signature key seal
  EXPECT_FALSE(HybridUnseal(*sealer, *HybridSeal(*sealer, text("m"), true), true));  // a public key opens nothing
  // 33 bytes is the right length, so it is the content that is refused. Import reports it at once
  // and names ec_key_from_binary, unlike the byte forms, which fail one call later.
  auto bad = HybridKey::Import(enc.x.publicKey, Bytes(33, 0), EncryptionUsage, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(startsWith(bad.error().message(), "HybridKey: C.ec_key_from_binary()")) << bad.error().message();
}

TEST(Fips, ConcurrentCallsKeepTheirOwnErrors) {
  const HybridPair enc = newPair(EncryptionUsage);
  const HybridPair sig = newPair(SignatureUsage);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const Bytes msg = text("thread " + std::to_string(t) + " round " + std::to_string(i));
        // Threads 0 and 2 use the FIPS derivation, 1 and 3 the other, so both kinds are in use at
        // the same time.
        auto sealed = HybridSeal(enc.x.publicKey, enc.p.publicKey, msg, t % 2 == 0);
        if (!sealed) {
          ++failures[t];
          // Without a sealed value the rest of the round has nothing to work on, so it counts as
          // one failure.
          continue;
        }
        auto opened = HybridUnseal(enc.x.privateKey, enc.p.privateKey, *sealed, t % 2 == 0);
        if (!opened || *opened != msg) ++failures[t];
        // A deliberate failure amid the other threads' successful calls. Its text must still speak
        // of the key derivation, which it would not if another thread's call had replaced or
        // cleared it.
        auto wrongKdf = HybridUnseal(enc.x.privateKey, enc.p.privateKey, *sealed, t % 2 != 0);
        // An unexpected success is tested first, as the error may be read only when there is one.
        if (wrongKdf || wrongKdf.error().message().find("key derivation") == std::string::npos)
          ++failures[t];
        auto s = HybridSign(sig.x.privateKey, sig.p.privateKey, msg);
        if (!s || !HybridVerify(sig.x.publicKey, sig.p.publicKey, *s, msg)) ++failures[t];
      }
    });
  }
  // The joins must come before the comparison: they make the threads' writes to failures visible
  // here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zx::fips
