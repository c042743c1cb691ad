/*
 * Checks the stored form of keys, the byte layout of encrypted blocks and names, and the errors
 * for bad input, for both key versions. Keys are made through decodeSymmetricKey, as stored keys
 * would be, and then used through the SymmetricKey interface. The layout tests also open a block
 * with the underlying crypto call, so a change that altered encryption and decryption together
 * would still be noticed. The failure tests run tables of cases and compare messages, because the
 * message shows which check refused the input.
 */
#include "drive/filesync_daemon/collection/symmetric_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/base64.hpp"
#include "drive/filesync_daemon/collection/key_internal.hpp"
#include "drive/filesync_daemon/fips/fips.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace symmetric_key_test {

std::string bytes(std::size_t n, char fill) { return std::string(n, fill); }

// A bare 32-byte string decodes as version 0. Equal fill values give equal keys, so a test can
// rebuild the raw key bytes itself, and another fill serves as the wrong key.
std::shared_ptr<const SymmetricKey> v0Key(char fill = 7) {
  auto key = decodeSymmetricKey(bytes(32, fill), "u");
  EXPECT_TRUE(key.has_value());
  return *key;
}

// With nullopt the version field is left out of the record altogether, which the decoder then
// reads as version 0.
std::string keyRecordBytes(std::optional<std::uint64_t> protocol, std::string key) {
  ::collection::Key record;
  if (protocol) record.set_protocol_version(*protocol);
  record.set_key(std::move(key));
  return record.SerializeAsString();
}

// Draws a new random key on each call, so a second call gives a key that cannot open what the
// first one encrypted.
std::shared_ptr<const SymmetricKey> v1Key() {
  auto encoded = NewFileKey("u");
  EXPECT_TRUE(encoded.has_value());
  auto key = decodeSymmetricKey(*encoded, "u");
  EXPECT_TRUE(key.has_value());
  return *key;
}

TEST(SymmetricKeyDecode, NewFileKeyIsA36ByteVersion1Record) {
  auto encoded = NewFileKey("u");
  ASSERT_TRUE(encoded);
  ASSERT_EQ(encoded->size(), 36u);
  // Two bytes hold the version field (tag, value 1) and two the key's tag and length (0x20 = 32),
  // so 4 + 32 = 36. Stored keys depend on this exact form.
  EXPECT_EQ(encoded->substr(0, 4), std::string("\x08\x01\x12\x20"));
  auto key = decodeSymmetricKey(*encoded, "u");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->Version(), 1);
  EXPECT_EQ(*(*key)->Encode(), *encoded);
  EXPECT_NE(*NewFileKey("u"), *encoded);
}

// Each input is longer than 32 bytes, since exactly 32 would be taken as a version 0 key and never
// reach the record parser. Even the record without a version has 2 + 32 = 34, and the one with a
// 31-byte key has 4 + 31 = 35.
TEST(SymmetricKeyDecode, BadRecordsFail) {
  struct Case {
    std::string name, encoded, message;  // an empty message: the parser's own words
  } cases[] = {
      {"not a record", bytes(40, '\xff'), ""},
      {"protocol 2", keyRecordBytes(2, bytes(32, 1)), "symmetric key protocol version 2, which is not supported"},
      {"no protocol", keyRecordBytes(std::nullopt, bytes(32, 1)),
       "symmetric key protocol version 0, which is not supported"},
      {"short key", keyRecordBytes(1, bytes(31, 1)), "symmetric key of 31 bytes, but expect 32"},
      {"long key", keyRecordBytes(1, bytes(33, 1)), "symmetric key of 33 bytes, but expect 32"},
  };
  for (const auto& c : cases) {
    auto key = decodeSymmetricKey(c.encoded, "u");
    ASSERT_FALSE(key) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(key.error().message(), c.message) << c.name;
    }
  }
}

// Covers both sides of the boundary: 32 bytes are a version 0 key that encodes back to itself, 31
// are refused.
TEST(SymmetricKeyDecode, LengthsPickVersionOrFail) {
  auto v0 = decodeSymmetricKey(bytes(32, 1), "u");
  ASSERT_TRUE(v0);
  EXPECT_EQ((*v0)->Version(), 0);
  EXPECT_EQ(*(*v0)->Encode(), bytes(32, 1));

  auto shortKey = decodeSymmetricKey(bytes(31, 1), "u");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "decodeSymmetricKey: len(encoded): 31, but expect 32+");
}

TEST(SymmetricKeyV0, BlockLayoutIsNonceThenSecretbox) {
  auto key = v0Key();
  auto enc = key->EncryptBlock("hello block");
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), 11u + 40u);
  // Opens with the plain library call: 24-byte nonce, then tag and ciphertext.
  std::string plain(11, '\0');
  const std::string k = bytes(32, 7);
  // Byte 24 is where the tag begins; the nonce is read from the front of the same string.
  ASSERT_EQ(crypto_secretbox_open_easy(ucharData(plain), ucharData(*enc) + 24, enc->size() - 24, ucharData(*enc),
                                       ucharData(k)),
            0);
  EXPECT_EQ(plain, "hello block");
  EXPECT_EQ(*key->DecryptBlock(*enc), "hello block");
  EXPECT_NE(*key->EncryptBlock("hello block"), *enc);  // fresh nonce per block

  auto empty = key->EncryptBlock("");
  ASSERT_TRUE(empty);
  // An empty block still carries the 24-byte nonce and the 16-byte tag, so it can be
  // authenticated.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(*key->DecryptBlock(*empty), "");
}

TEST(SymmetricKeyV0, BadBlocksFail) {
  auto key = v0Key();
  auto enc = *key->EncryptBlock("secret data");
  std::string tampered = enc;
  // The last byte belongs to the ciphertext, as the tag sits before it in this layout.
  tampered.back() ^= 1;
  struct Case {
    std::string name, input, message;
    std::shared_ptr<const SymmetricKey> key;
  } cases[] = {
      {"short", bytes(23, 0), "ciphertext is shorter than nonce. Len of ciphertext: 23", key},
      {"nonce only", bytes(24, 0), "decryptBlock: ciphertext not authenticated", key},
      {"tampered", tampered, "decryptBlock: ciphertext not authenticated", key},
      {"wrong key", enc, "decryptBlock: ciphertext not authenticated", v0Key(8)},
  };
  for (const auto& c : cases) {
    auto out = c.key->DecryptBlock(c.input);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
    std::string buf = "keep";
    // Room for far more than the 11 bytes of plaintext, so a failure cannot be due to capacity.
    buf.reserve(100);
    ASSERT_FALSE(c.key->DecryptBlockWithBuffer(c.input, buf)) << c.name;
    EXPECT_EQ(buf, "keep") << c.name;
  }
}

TEST(SymmetricKeyV0, DecryptIntoBufferNeedsCapacity) {
  auto key = v0Key();
  std::string buf;
  buf.reserve(64);
  // reserve may give more than was asked for, so the exact limit is read back and a plaintext of
  // just that size is used.
  const std::size_t cap = buf.capacity();
  auto fits = *key->EncryptBlock(bytes(cap, 'a'));
  ASSERT_TRUE(key->DecryptBlockWithBuffer(fits, buf));
  EXPECT_EQ(buf, bytes(cap, 'a'));

  std::string small = "old";
  small.shrink_to_fit();
  // Even after shrinking, a short string may keep room inside the object, so the oversized block
  // is measured from the real capacity and not from the three characters.
  auto tooBig = *key->EncryptBlock(bytes(small.capacity() + 1, 'b'));
  auto st = key->DecryptBlockWithBuffer(tooBig, small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "input buf does not have enough cap");
  EXPECT_EQ(small, "old");
}

TEST(SymmetricKeyV0, NamesAreStableUnderOneNonceAndRoundTrip) {
  auto key = v0Key();
  const std::string nonce = bytes(32, 3);  // only the first 24 bytes are used
  auto a = key->EncryptFilename("report.docx", nonce);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *key->EncryptFilename("report.docx", nonce.substr(0, 24)));
  EXPECT_EQ(*key->DecryptFilename(*a), "report.docx");
  // A short nonce is zero-filled.
  EXPECT_EQ(*key->EncryptFilename("x", "ab"), *key->EncryptFilename("x", std::string("ab") + bytes(22, 0)));
}

// The explicit length 4 in the string constructors keeps the zero bytes, which a plain literal
// would end at. The third case has a non-zero byte 3, so it is no length prefix and stays whole.
TEST(SymmetricKeyV0, LegacyLengthPrefixedNames) {
  auto key = v0Key();
  struct Case {
    std::string opened, name;
  } cases[] = {
      {std::string("\x0a\0\0\0", 4) + "0123456789", "0123456789"},
      {std::string("\x0a\0\0\0", 4), std::string("\x0a\0\0\0", 4)},  // exactly 4 bytes: kept whole
      {std::string("a\0\0b", 4) + "c", std::string("a\0\0b", 4) + "c"},
  };
  for (const auto& c : cases) {
    // Build the stored form by hand: base64(nonce || secretbox(opened)).
    std::string nonce = bytes(24, 9), k = bytes(32, 7);
    // 16 more bytes for the secretbox tag. The key bytes k match the default fill of v0Key, so the
    // key under test can open the result.
    std::string box(c.opened.size() + 16, '\0');
    ASSERT_EQ(crypto_secretbox_easy(ucharData(box), ucharData(c.opened), c.opened.size(), ucharData(nonce),
                                    ucharData(k)),
              0);
    auto name = key->DecryptFilename(base64::encode(nonce + box));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, c.name);
  }
}

TEST(SymmetricKeyV1, BlockLayoutIsCiphertextIvTag) {
  auto key = v1Key();
  auto enc = key->EncryptBlock("hello block");
  ASSERT_TRUE(enc);
  // 11 bytes of ciphertext, then 12 of IV and 16 of tag, make 39.
  ASSERT_EQ(enc->size(), 11u + 28u);
  EXPECT_EQ(*key->DecryptBlock(*enc), "hello block");
  // The same split read straight through the wrapper.
  std::string raw = key->Encode()->substr(4);
  // Dropping the 4-byte record header leaves the raw 32-byte key. The call takes the tag (from
  // byte 23) before the IV (bytes 11 to 22), the reverse of their order in the block.
  auto plain = fips::AesDecrypt(keyimpl::bv(raw), keyimpl::bv(enc->substr(0, 11)), keyimpl::bv(enc->substr(23)),
                                keyimpl::bv(enc->substr(11, 12)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(keyimpl::str(*plain), "hello block");
  EXPECT_NE(enc->substr(11, 12), key->EncryptBlock("hello block")->substr(11, 12));  // fresh IV per block

  auto empty = key->EncryptBlock("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(*key->DecryptBlock(*empty), "");
}

// Flips one bit in each part of a 39-byte block: byte 0 is ciphertext, byte 12 lies in the IV and
// the last byte in the tag. All three, like a wrong key, must fail at the final tag check. The
// 27-byte input is one short of IV plus tag and is refused earlier.
TEST(SymmetricKeyV1, BadBlocksFail) {
  auto key = v1Key();
  auto enc = *key->EncryptBlock("secret data");
  // Compared as a prefix only, so the test does not depend on what follows the word status.
  const std::string finalize = "AesDecrypt: C.aes_decrypt_finalize() status";
  struct Case {
    std::string name, input, messageStart;
    std::shared_ptr<const SymmetricKey> key;
  } cases[] = {
      {"27 bytes", bytes(27, 0), "encryptedData is too short to contain iv and tag. Len: 27", key},
      {"ciphertext bit", std::string(enc).replace(0, 1, 1, static_cast<char>(enc[0] ^ 1)), finalize, key},
      {"iv bit", std::string(enc).replace(12, 1, 1, static_cast<char>(enc[12] ^ 1)), finalize, key},
      {"tag bit", std::string(enc).replace(enc.size() - 1, 1, 1, static_cast<char>(enc.back() ^ 1)), finalize, key},
      {"wrong key", enc, finalize, v1Key()},
  };
  for (const auto& c : cases) {
    auto out = c.key->DecryptBlock(c.input);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message().substr(0, c.messageStart.size()), c.messageStart) << c.name;
    std::string buf = "keep";
    buf.reserve(100);
    auto st = c.key->DecryptBlockWithBuffer(c.input, buf);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message().substr(0, c.messageStart.size()), c.messageStart) << c.name;
    // Decrypted in place: a block too short to open leaves the buffer alone, and one that does
    // not authenticate leaves nothing of what it decrypted to.
    EXPECT_EQ(buf, c.name == "27 bytes" ? "keep" : "") << c.name;
  }
}

TEST(SymmetricKeyV1, DecryptIntoBufferNeedsCapacity) {
  auto key = v1Key();
  std::string buf;
  buf.reserve(64);
  const std::size_t cap = buf.capacity();
  ASSERT_TRUE(key->DecryptBlockWithBuffer(*key->EncryptBlock(bytes(cap, 'a')), buf));
  EXPECT_EQ(buf, bytes(cap, 'a'));
  // One byte over the limit. Capacity is tested before decryption starts, so the text from the
  // previous block is still in the buffer afterwards.
  auto st = key->DecryptBlockWithBuffer(*key->EncryptBlock(bytes(cap + 1, 'a')), buf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "provided buf does not have sufficient cap for the output");
  EXPECT_EQ(buf, bytes(cap, 'a'));
}

// AES-GCM gives the same output for the same key, IV and plaintext, which is what makes the names
// stable.
TEST(SymmetricKeyV1, NamesUnderOneIvAreStableAndRoundTrip) {
  auto key = v1Key();
  const std::string iv = bytes(12, 4);
  auto a = key->EncryptFilename("report.docx", iv);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *key->EncryptFilename("report.docx", iv));
  EXPECT_EQ(*key->DecryptFilename(*a), "report.docx");
  // No prefix is dropped in version 1.
  const std::string prefixed = std::string("\x0a\0\0\0", 4) + "0123456789";
  EXPECT_EQ(*key->DecryptFilename(*key->EncryptFilename(prefixed, iv)), prefixed);
  EXPECT_FALSE(key->EncryptFilename("x", bytes(8, 1)));  // an IV must be 12 bytes
  EXPECT_FALSE(key->DecryptFilename("!!not base64"));
  // The text is valid base64 with a full IV and tag, so only the different key can make it fail.
  EXPECT_FALSE(v1Key()->DecryptFilename(*a));
}

// Both table inputs are valid base64, so their errors come from the opening step. 23 bytes are too
// short for a nonce; 50 leave a 26-byte box, long enough for a tag, that does not authenticate.
// The message names decryptFilename, unlike the one for blocks.
TEST(SymmetricKeyV0, BadNamesFail) {
  auto key = v0Key();
  auto good = *key->EncryptFilename("n", bytes(24, 1));
  struct Case {
    std::string input, message;
  } cases[] = {
      {base64::encode(bytes(23, 0)), "ciphertext is shorter than nonce. Len of ciphertext: 23"},
      {base64::encode(bytes(50, 0)), "decryptFilename: ciphertext not authenticated"},
  };
  for (const auto& c : cases) {
    auto out = key->DecryptFilename(c.input);
    ASSERT_FALSE(out) << c.input;
    EXPECT_EQ(out.error().message(), c.message);
  }
  // Fails in the base64 decoder, before any key is used, so only the failure is checked and not
  // its wording.
  EXPECT_FALSE(key->DecryptFilename("!!not base64"));
  EXPECT_FALSE(v0Key(8)->DecryptFilename(good));
}

}  // namespace symmetric_key_test
}  // namespace zx::collection
