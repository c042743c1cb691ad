/*
 * Wraps small secrets for a public key and opens them again, by two schemes. Versions 0 to 2 all
 * end in the same two sealed-box helpers and differ in how the private key is obtained: used as
 * given, or cut from a SHA-512 digest. The box-key factories compute the public half from the
 * private half, so a key they return holds a matching pair. Version 3 seals through the fips
 * library instead and stores the result as a sealed-data record. Errors travel upward as Result
 * values, and the helpers make sure libsodium is ready before they call it.
 */
#include "drive/filesync_daemon/collection/box_key.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "common/digest.hpp"
#include "drive/filesync_daemon/collection/key_internal.hpp"
#include "drive/filesync_daemon/zxkeys/sealed_data.hpp"

namespace zx::collection {

// The result is 48 bytes longer than the secret: a 32-byte ephemeral public key and a 16-byte tag.
// A 14-byte secret gives 62 bytes and an empty one gives 48. The ephemeral key is new on each
// call, so sealing the same secret twice gives different bytes.
Result<std::string> libsodiumCryptoBoxSeal(std::string_view secret, const BoxPublicKey& recipient) {
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  std::string out(secret.size() + crypto_box_SEALBYTES, '\0');
  // Fails for a recipient key whose agreement is all zeros (a low-order point such as 0).
  if (crypto_box_seal(ucharData(out), ucharData(secret), secret.size(), recipient.data()) != 0) {
    return fail("wrap: cannot seal box to this public key");
  }
  return out;
}

Result<std::string> libsodiumCryptoBoxSealOpen(const BoxPublicKey& publicKey, const BoxPrivateKey& privateKey,
                                               std::string_view sealed) {
  // Two length checks give two messages: 0 to 31 bytes cannot even hold the ephemeral key and
  // report their size, while 32 to 47 bytes get the same message as a failed open.
  if (sealed.size() < crypto_box_PUBLICKEYBYTES) {
    return fail(fmt::format("unwrap: ciphertext too short ({} bytes", sealed.size()));
  }
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  // Must come before the subtraction below, which is unsigned: for 40 bytes, 40 - 48 would wrap to
  // a huge allocation size. Exactly 48 bytes is valid and opens to an empty string.
  if (sealed.size() < crypto_box_SEALBYTES) return fail("unwrap: cannot open box");
  std::string out(sealed.size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(ucharData(out), ucharData(sealed), sealed.size(), publicKey.data(), privateKey.data()) !=
      0) {
    // Clears whatever the failed call may have left in the buffer before the string is freed.
    wipeBytes(out);
    return fail("unwrap: cannot open box");
  }
  return out;
}

Result<BoxPublicKey> boxPublicKey(const BoxPrivateKey& privateKey) {
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  BoxPublicKey pub;
  if (crypto_scalarmult_base(pub.data(), privateKey.data()) != 0) return fail("box: invalid private key");
  return pub;
}

Result<BoxKeyPair> boxKeysFromSeed(std::string_view seed) {
  if (auto ok = keyimpl::requireLength("box key seed", seed, 32); !ok) return fail(ok.error());
  std::string digest = digest::sha512(seed);
  // Wipes the whole digest on both the error return and the normal one; only the half copied into
  // the private key lives on.
  ScopedWipe wipe(digest);
  BoxKeyPair pair{BoxPublicKey(), BoxPrivateKey(digest)};
  auto pub = boxPublicKey(pair.privateKey);
  if (!pub) return fail(pub.error());
  pair.publicKey = *pub;
  return pair;
}

Result<std::string> PublicEncryptionKeyV0::wrap(std::string_view secret) const {
  return libsodiumCryptoBoxSeal(secret, publicKey_);
}

Result<EncryptionKeyV0> EncryptionKeyV0::seedToEncryptionKeyV0(std::string_view seed, bool isCryptoKey) {
  if (seed.size() < 32) {
    // The seed would be zero-filled into the stored key, so such a key is refused outright.
    if (isCryptoKey) {
      // An empty seed reports "EOF" and one of 1 to 31 bytes reports "unexpected EOF"; the same
      // text is printed and returned.
      const char* eof = seed.empty() ? "EOF" : "unexpected EOF";
      keyimpl::printStdout(fmt::format("box.GenerateKey: {}", eof));
      return fail(eof);
    }
    return fail(fmt::format("encryption key seed of {} bytes, but expect 32", seed.size()));
  }
  EncryptionKeyV0 key;
  key.encryptSeed_ = KeyBytes<32>(seed);
  if (isCryptoKey) {
    // The flag changes the key pair, so a stored seed rebuilds the same key only when it is passed
    // again with the same isCryptoKey value.
    key.privateKey_ = BoxPrivateKey(seed);
  } else {
    std::string digest = digest::sha512(seed);
    ScopedWipe wipe(digest);
    key.privateKey_ = BoxPrivateKey(digest);
  }
  auto pub = boxPublicKey(key.privateKey_);
  if (!pub) return fail(pub.error());
  key.publicKey_ = *pub;
  return key;
}

Result<std::string> EncryptionKeyV0::unwrap(std::string_view sealed) const {
  return libsodiumCryptoBoxSealOpen(publicKey_, privateKey_, sealed);
}

Result<std::string> PublicBoxEncryptionKey::wrap(std::string_view secret) const {
  return libsodiumCryptoBoxSeal(secret, publicKey_);
}

Result<std::shared_ptr<const EncryptionKeyV1>> EncryptionKeyV1::fromPrivateKey(std::string_view privateKey) {
  // The length must match exactly, so 31 and 33 bytes both fail here, before KeyBytes could
  // zero-fill a short key.
  if (auto ok = keyimpl::requireLength("encryption private key", privateKey, kBoxKeyLength); !ok) return fail(ok.error());
  BoxPrivateKey sk(privateKey);
  auto pub = boxPublicKey(sk);
  if (!pub) return fail(pub.error());
  return std::make_shared<const EncryptionKeyV1>(*pub, sk);
}

std::shared_ptr<const PublicProtoEncryptionKey> EncryptionKeyV1::Public() const {
  return std::make_shared<const PublicBoxEncryptionKey>(1, publicKey_);
}

Result<std::string> EncryptionKeyV1::unwrap(std::string_view sealed) const {
  return libsodiumCryptoBoxSealOpen(publicKey_, privateKey_, sealed);
}

Result<std::shared_ptr<const EncryptionKeyV2>> EncryptionKeyV2::fromSeed(std::string_view seed) {
  // The seed's length is checked inside this call, so the KeyBytes copy below only ever sees 32
  // bytes.
  auto pair = boxKeysFromSeed(seed);
  if (!pair) return fail(pair.error());
  return std::make_shared<const EncryptionKeyV2>(KeyBytes<32>(seed), *pair);
}

std::shared_ptr<const PublicProtoEncryptionKey> EncryptionKeyV2::Public() const {
  return std::make_shared<const PublicBoxEncryptionKey>(2, publicKey_);
}

Result<std::string> EncryptionKeyV2::unwrap(std::string_view sealed) const {
  return libsodiumCryptoBoxSealOpen(publicKey_, privateKey_, sealed);
}

// ---- version 3 ----

Result<std::shared_ptr<const PublicEncryptionKeyV3>> PublicEncryptionKeyV3::fromKeyBytes(std::string_view bytes) {
  auto key = keyimpl::hybridPublicKeyFromBytes("hybrid public encryption key", bytes);
  if (!key) return fail(key.error());
  return std::make_shared<const PublicEncryptionKeyV3>(*key);
}

Result<std::string> PublicEncryptionKeyV3::wrap(std::string_view secret) const {
  // The constructor just stores the key bytes; the import happens through imported_ when a wrap
  // needs it, so an import error surfaces here and not at construction.
  const auto& key = imported_.Get([&] { return keyimpl::importPublic(key_, fips::EncryptionUsage); });
  if (!key) return fail(key.error());
  auto sealed = fips::HybridSeal(*key, keyimpl::bv(secret), true);
  if (!sealed) return fail(sealed.error());
  return zxkeys::EncodeSealedData(keyimpl::str(*sealed));
}

Result<std::shared_ptr<const EncryptionKeyV3>> EncryptionKeyV3::fromKeyBytes(std::string_view bytes) {
  auto pair = keyimpl::hybridKeyPairFromBytes("hybrid encryption key", bytes, fips::EncryptionUsage);
  if (!pair) return fail(pair.error());
  return std::make_shared<const EncryptionKeyV3>(*pair);
}

std::shared_ptr<const PublicProtoEncryptionKey> EncryptionKeyV3::Public() const { return public_; }

Result<std::string> EncryptionKeyV3::unwrap(std::string_view sealed) const {
  const zxkeys::StoredSeal stored = zxkeys::ReadStoredSeal(sealed);
  const auto& key = imported_.Get([&] { return keyimpl::importPair(pair_, fips::EncryptionUsage); });
  if (!key) return fail(key.error());
  // The stored form decides which key derivation is used, and it is tried once: a failed open is
  // not repeated with the other derivation.
  auto plain = fips::HybridUnseal(*key, keyimpl::bv(stored.ciphertext), stored.fips);
  if (!plain) return fail(plain.error());
  return keyimpl::takeSecret(*plain);
}

Result<std::shared_ptr<const EncryptionKeyV3>> newV3EncryptionKey() {
  auto pair = keyimpl::newHybridKeyPair(fips::EncryptionUsage);
  if (!pair) return fail(pair.error());
  return std::make_shared<const EncryptionKeyV3>(*pair);
}

}  // namespace zx::collection
