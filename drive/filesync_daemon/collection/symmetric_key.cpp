/*
 * Encrypts and decrypts blocks and names under two kinds of symmetric key, and converts those keys
 * to and from their stored bytes. decodeSymmetricKey picks the class by length and record content;
 * after that callers work through the SymmetricKey interface. Version 0 sends everything through
 * seal and open, which put the nonce first, while version 1 goes through aesEncrypt and
 * aesDecryptInto, which put IV and tag last. Names take the same path as blocks with base64 around
 * it. Failures come back as error results, and libsodium is initialised before each use of it.
 */
#include "drive/filesync_daemon/collection/symmetric_key.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "common/base64.hpp"
#include "common/overwrite.hpp"
#include "drive/filesync_daemon/collection/key_internal.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {


// Lays out nonce (24), tag (16), ciphertext: 11 bytes of plaintext give 51. The nonce must hold at
// least 24 bytes, because that many are copied without a check; both callers pass exactly 24.
Result<std::string> SymmetricKeyV0::seal(std::string_view nonce, std::string_view plaintext) const {
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  std::string out(kSecretboxNonceLength + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
  std::copy(nonce.begin(), nonce.begin() + kSecretboxNonceLength, out.begin());
  if (crypto_secretbox_easy(ucharData(out) + kSecretboxNonceLength, ucharData(plaintext), plaintext.size(),
                            ucharData(out), key_.data()) != 0) {
    return fail("secretbox: cannot seal");
  }
  return out;
}

// The caller supplies the text for a failed authentication, so block and name errors can be told
// apart. An input of 23 bytes is reported as shorter than the nonce; 24 to 39 bytes have a nonce
// but no full tag and get the caller's text.
Result<std::string> SymmetricKeyV0::open(std::string_view encrypted, std::string_view notAuthenticated) const {
  if (encrypted.size() < kSecretboxNonceLength) {
    return fail(fmt::format("ciphertext is shorter than nonce. Len of ciphertext: {}", encrypted.size()));
  }
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  const std::string_view box = encrypted.substr(kSecretboxNonceLength);
  // Has to come before the subtraction below, which would wrap round to a huge size for a box
  // under 16 bytes.
  if (box.size() < crypto_secretbox_MACBYTES) return fail(std::string(notAuthenticated));
  std::string out(box.size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(ucharData(out), ucharData(box), box.size(), ucharData(encrypted), key_.data()) !=
      0) {
    return fail(std::string(notAuthenticated));
  }
  return out;
}

Result<std::string> SymmetricKeyV0::EncryptBlock(std::string_view plaintext) const {
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  std::string nonce(kSecretboxNonceLength, '\0');
  // A random 24-byte nonce is long enough that repeats are not a practical concern, so no counter
  // is kept.
  randombytes_buf(nonce.data(), nonce.size());
  return seal(nonce, plaintext);
}

Result<std::string> SymmetricKeyV0::DecryptBlock(std::string_view encrypted) const {
  return open(encrypted, "decryptBlock: ciphertext not authenticated");
}

// Decrypts into a separate string first, so a bad block or a buffer that is too small leaves the
// caller's bytes as they were. The price is one extra allocation and copy per block.
Status SymmetricKeyV0::DecryptBlockWithBuffer(std::string_view encrypted, std::string& buffer) const {
  auto plain = DecryptBlock(encrypted);
  if (!plain) return fail(plain.error());
  if (buffer.capacity() < plain->size()) return fail("input buf does not have enough cap");
  buffer.assign(*plain);
  return {};
}

// Fits the nonce to 24 bytes: a longer one is cut, a shorter one is filled up with zeros. The same
// name and nonce therefore give the same text each time.
Result<std::string> SymmetricKeyV0::EncryptFilename(std::string_view name, std::string_view nonce) const {
  std::string n(kSecretboxNonceLength, '\0');
  std::copy_n(nonce.begin(), std::min(nonce.size(), kSecretboxNonceLength), n.begin());
  auto sealed = seal(n, name);
  if (!sealed) return fail(sealed.error());
  return base64::encode(*sealed);
}

// The prefix is recognised by zeros in bytes 1 to 3 alone; byte 0 is not compared with the real
// length. For example 0a 00 00 00 followed by ten characters loses its first four bytes, while a
// result of exactly four bytes is kept whole.
Result<std::string> SymmetricKeyV0::DecryptFilename(std::string_view encryptedName) const {
  auto raw = base64::decode(encryptedName);
  if (!raw) return fail(raw.error());
  auto name = open(*raw, "decryptFilename: ciphertext not authenticated");
  if (!name) return fail(name.error());
  // Some older writers put a 4-byte little-endian length in front of the name.
  if (name->size() > 4 && (*name)[1] == '\0' && (*name)[2] == '\0' && (*name)[3] == '\0') name->erase(0, 4);
  return name;
}

// The stored form is the bare 32 bytes with no record around them, and decodeSymmetricKey relies
// on that length to recognise version 0.
Result<std::string> SymmetricKeyV0::Encode() const { return key_.str(); }

// ---- version 1 ----

namespace {

constexpr std::size_t kIvLength = 12;
constexpr std::size_t kTagLength = 16;
// The shared overhead must cover both layouts: 24 + 16 = 40 for version 0, and 12 + 16 = 28 for
// version 1.
static_assert(kBlockCipherOverhead == kSecretboxNonceLength + crypto_secretbox_MACBYTES &&
              kBlockCipherOverhead >= kIvLength + kTagLength);

struct AesParts {
  std::string_view ciphertext, iv, tag;
};

// Cuts from the end, since only IV and tag have fixed lengths: 39 bytes split into ciphertext
// 0-10, IV 11-22 and tag 23-38. The parts are views, valid only as long as the input's bytes.
Result<AesParts> splitAes(std::string_view encrypted) {
  const std::size_t n = encrypted.size();
  if (n < kIvLength + kTagLength) {
    return fail(fmt::format("encryptedData is too short to contain iv and tag. Len: {}", n));
  }
  return AesParts{encrypted.substr(0, n - kIvLength - kTagLength), encrypted.substr(n - kIvLength - kTagLength, kIvLength),
                  encrypted.substr(n - kTagLength)};
}

}  // namespace

namespace {

std::span<std::uint8_t> writable(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

Result<std::string> aesEncrypt(const KeyBytes<kSymmetricKeyLength>& key, std::string_view plaintext,
                               std::string_view iv) {
  std::string out;
  ResizeForOverwrite(out, plaintext.size() + kIvLength + kTagLength);
  if (auto st = fips::AesEncryptInto(keyimpl::bv(key.view()), keyimpl::bv(plaintext), keyimpl::bv(iv), writable(out));
      !st)
    return fail(st.error());
  return out;
}

// The input must not point into out, because out is resized while the parts still refer to the
// input. An input too short to split returns before out is touched.
Status aesDecryptInto(const KeyBytes<kSymmetricKeyLength>& key, std::string_view encrypted, std::string& out) {
  auto parts = splitAes(encrypted);
  if (!parts) return fail(parts.error());
  // A buffer kept from block to block is written over, neither zero-filled nor taken anew.
  ResizeForOverwrite(out, parts->ciphertext.size());
  auto st = fips::AesDecryptInto(keyimpl::bv(key.view()), keyimpl::bv(parts->ciphertext), keyimpl::bv(parts->tag),
                                 keyimpl::bv(parts->iv), writable(out));
  // Bytes written before the tag was found wrong are unauthenticated, so none of them may reach
  // the caller.
  if (!st) out.clear();
  return st;
}

Result<std::string> aesDecrypt(const KeyBytes<kSymmetricKeyLength>& key, std::string_view encrypted) {
  std::string out;
  if (auto st = aesDecryptInto(key, encrypted, out); !st) return fail(st.error());
  return out;
}

Result<std::string> SymmetricKeyV1::EncryptBlock(std::string_view plaintext) const {
  return aesEncrypt(key_, plaintext, {});
}

Result<std::string> SymmetricKeyV1::DecryptBlock(std::string_view encrypted) const {
  return aesDecrypt(key_, encrypted);
}

Status SymmetricKeyV1::DecryptBlockWithBuffer(std::string_view encrypted, std::string& buffer) const {
  // Short inputs skip the capacity test, as the subtraction would wrap round, and get their error
  // from splitAes instead. For the rest the test comes before decryption, so a refused block
  // leaves the buffer unchanged.
  if (encrypted.size() >= kIvLength + kTagLength && buffer.capacity() < encrypted.size() - kIvLength - kTagLength)
    return fail("provided buf does not have sufficient cap for the output");
  return aesDecryptInto(key_, encrypted, buffer);
}

Result<std::string> SymmetricKeyV1::EncryptFilename(std::string_view name, std::string_view iv) const {
  auto enc = aesEncrypt(key_, name, iv);
  if (!enc) return fail(enc.error());
  return base64::encode(*enc);
}

Result<std::string> SymmetricKeyV1::DecryptFilename(std::string_view encryptedName) const {
  auto raw = base64::decode(encryptedName);
  if (!raw) return fail(raw.error());
  return aesDecrypt(key_, *raw);
}

Result<std::string> SymmetricKeyV1::Encode() const {
  ::collection::Key record;
  record.set_protocol_version(1);
  record.set_key(std::string(key_.view()));
  std::string out;
  const bool ok = record.SerializeToString(&out);
  // Wipes the record's copy of the key before the result is looked at, so that success and failure
  // both pass through it.
  wipeBytes(*record.mutable_key());
  if (!ok) {
    Error err("symmetricKeyV1: cannot serialise key record");
    logging::UserField(userID_).WithField("err", err).Error("symmetricKeyV1: proto.Marshal");
    return fail(err);
  }
  return out;
}

// libsodium must be ready before random bytes are drawn, and randombytes_buf reports no failure of
// its own, so ensureSodium is the only step that can fail here.
Result<std::shared_ptr<const SymmetricKeyV1>> newV1SymmetricKey(std::string_view userID) {
  if (auto ok = keyimpl::ensureSodium(); !ok) {
    keyimpl::printStdout("rand.Read:" + ok.error().message());
    return fail(ok.error());
  }
  KeyBytes<kSymmetricKeyLength> key;
  randombytes_buf(key.data(), key.size());
  return std::make_shared<const SymmetricKeyV1>(key, std::string(userID));
}

Result<std::string> NewFileKey(std::string_view userID) {
  auto key = newV1SymmetricKey(userID);
  if (!key) return fail(key.error());
  return (*key)->Encode();
}

// ---- decoding ----

Result<std::shared_ptr<const SymmetricKey>> _deserializeSymmetricKey(const ::collection::Key& record,
                                                                    std::string_view userID) {
  // A record without a version field reads as 0 and is refused as well; version 0 keys are
  // accepted only as bare bytes.
  if (record.protocol_version() != 1) {
    return fail(fmt::format("symmetric key protocol version {}, which is not supported", record.protocol_version()));
  }
  // The library reads exactly 32 key bytes, so any other length is refused here.
  if (record.key().size() != kSymmetricKeyLength) {
    return fail(fmt::format("symmetric key of {} bytes, but expect 32", record.key().size()));
  }
  return std::make_shared<const SymmetricKeyV1>(KeyBytes<kSymmetricKeyLength>(record.key()), std::string(userID));
}

// Exactly 32 bytes are taken as a version 0 key without further checks, fewer are an error, and
// more must parse as a key record. A valid version 1 record is 36 bytes, so the two forms do not
// collide.
Result<std::shared_ptr<const SymmetricKey>> decodeSymmetricKey(std::string_view encoded, std::string_view userID) {
  if (encoded.size() == kSymmetricKeyLength) {
    return std::make_shared<const SymmetricKeyV0>(KeyBytes<kSymmetricKeyLength>(encoded));
  }
  if (encoded.size() < kSymmetricKeyLength) {
    return fail(fmt::format("decodeSymmetricKey: len(encoded): {}, but expect 32+", encoded.size()));
  }
  ::collection::Key record;
  const bool parsed = record.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()));
  if (!parsed) {
    // A parse that fails partway may already have filled in the key field, so it is wiped on this
    // path too.
    wipeBytes(*record.mutable_key());
    return fail("proto: cannot parse invalid wire-format data");
  }
  auto key = _deserializeSymmetricKey(record, userID);
  // Must follow the call above, which still reads the key bytes from the record.
  wipeBytes(*record.mutable_key());
  return key;
}

}  // namespace zx::collection
