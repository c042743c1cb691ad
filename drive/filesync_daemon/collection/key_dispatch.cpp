/*
 * Turns encoded keys into key objects of the right protocol version and passes encryption,
 * wrapping and unwrapping on to them. Block and filename calls decode their symmetric key anew
 * each time. A wrapped key carries the version number of the key that wrapped it, and unwrapping
 * uses that number to pick a private key from a PermissionRoleKey map. Private keys are recognised
 * by trying one format after another, whereas public keys state their protocols outright. Failures
 * come back as Result errors.
 */
#include "drive/filesync_daemon/collection/key_dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/hex.hpp"
#include "drive/filesync_daemon/collection/key_internal.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

// ---- blocks and names ----

Result<std::string> EncryptBlock(std::string_view encodedFileKey, std::string_view plaintext, std::string_view userID) {
  // Decoding comes first, so a bad key is reported before the plaintext is touched. No decoded key
  // is kept between calls, which makes many blocks under one key pay for the decoding each time.
  auto key = decodeSymmetricKey(encodedFileKey, userID);
  if (!key) return fail(key.error());
  return (*key)->EncryptBlock(plaintext);
}

Result<std::string> DecryptBlock(std::string_view encodedFileKey, std::string_view ciphertext, std::string_view userID) {
  auto key = decodeSymmetricKey(encodedFileKey, userID);
  if (!key) return fail(key.error());
  return (*key)->DecryptBlock(ciphertext);
}

Status DecryptBlockWithBuffer(std::string_view encodedFileKey, std::string_view ciphertext, std::string& buffer,
                              std::string_view userID) {
  auto key = decodeSymmetricKey(encodedFileKey, userID);
  if (!key) return fail(key.error());
  return (*key)->DecryptBlockWithBuffer(ciphertext, buffer);
}

Result<std::string> EncryptFilename(std::string_view encodedDirKey, std::string_view name, std::string_view userID) {
  auto key = decodeSymmetricKey(encodedDirKey, userID);
  if (!key) return fail(key.error());
  // The nonce is computed from the name instead of drawn at random, so encrypting the same name
  // under the same key uses the same nonce again. Version 0 mixes in the encoded directory key
  // through the HMAC; version 1 depends on the name alone and takes bytes 20 to 31 of its SHA-256
  // digest. Changing either rule would give existing names a different nonce.
  std::string nonce;
  switch ((*key)->Version()) {
    case 0: nonce = digest::hmac_sha256(encodedDirKey, name); break;
    case 1: nonce = digest::sha256(name).substr(20, 12); break;
    default: return fail(fmt::format("unsupported symmetric key version {}", (*key)->Version()));
  }
  return (*key)->EncryptFilename(name, nonce);
}

Result<std::string> DecryptFilename(std::string_view encodedDirKey, std::string_view encryptedName,
                                    std::string_view userID) {
  auto key = decodeSymmetricKey(encodedDirKey, userID);
  if (!key) return fail(key.error());
  return (*key)->DecryptFilename(encryptedName);
}

// ---- wrapping ----

Result<::collection::FSWrappedKey> WrapFSK(std::string_view encodedKey, const WrapKeyI& publicKey) {
  auto wrapped = publicKey.Wrap(encodedKey);
  if (!wrapped) return fail(wrapped.error());
  ::collection::FSWrappedKey out;
  // UnwrapFSKWithKeyVersion looks up the private key by this number, so it has to be the one Wrap
  // reported.
  out.set_key_version(wrapped->keyVersion);
  out.set_wrapped_key(std::move(wrapped->wrapped));
  return out;
}

Result<WrappedSecret> WrapPrivate(const PrivateKeyI& privateKey, const WrapKeyI& publicKey) {
  auto encoded = privateKey.Encode();
  if (!encoded) return fail(encoded.error());
  // Declared after the encoded key, so it is destroyed first and wipes the string while it still
  // exists. The wrapped result is already built by then.
  ScopedWipe wipe(*encoded);
  return publicKey.Wrap(*encoded);
}

namespace {

// The key of the stated version; -1 (all bits set) asks for the newest.
Result<const PrivateKey*> keyOfVersion(std::int64_t stated, const PermissionRoleKey& keys) {
  // With keys 1, 2 and 5, a stated -1 picks 5, 2 picks 2, and 3 is an error. An empty map with -1
  // looks for version 0, finds nothing, and the error still names the stated -1. The returned
  // pointer refers into the map, which must outlive it and keep that element.
  std::int64_t version = stated;
  if (stated == -1) {
    version = 0;
    for (const auto& [v, _] : keys) version = std::max(version, v);
  }
  auto it = keys.find(version);
  if (it == keys.end()) {
    return fail(MissingDecryptKeyVersion(stated));
  }
  return &it->second;
}

}  // namespace

// Tries the key the record names, then falls back to the others in case the recorded number is
// wrong. The fallback runs only when a key of the stated version exists; a missing version fails
// at once.
Result<std::string> UnwrapFSKWithKeyVersion(const ::collection::FSWrappedKey& wrapped, const PermissionRoleKey& keys,
                                            std::string_view userID) {
  const auto stated = static_cast<std::int64_t>(wrapped.key_version());
  auto key = keyOfVersion(stated, keys);
  if (!key) return fail(key.error());
  auto first = (*key)->Unwrap(wrapped.wrapped_key(), wrapped.key_version());
  if (first) return first;

  for (const auto& [version, other] : keys) {
    // The stated key has already been tried under its own number, so it is skipped. For -1 the
    // newest key was tried with the all-bits-set number, so it gets a second try with its real
    // one. For example, -1 with keys 2 and 3 tries 3 first, then both 2 and 3 under their own
    // versions.
    if (&other == *key && stated != -1) continue;
    auto out = other.Unwrap(wrapped.wrapped_key(), static_cast<std::uint64_t>(version));
    if (!out) continue;
    logging::UserField(userID)
        .WithField("err", first.error())
        .WithField("expectedKeyVersion", stated)
        .WithField("actualWorkingKeyVersion", version)
        .Warn("wrong keyVersion inside FSWrappedKey");
    return out;
  }
  // Reports the failure of the stated key, not of the last fallback, since that is the one
  // matching the record.
  return fail(Error(first.error().message()));
}

Result<std::string> UnwrapSealContentWithKeyVersion(const ::collection::SealedContent& sealed,
                                                    const PermissionRoleKey& keys) {
  // Only the chosen key is tried here; there is no search through the others as in
  // UnwrapFSKWithKeyVersion, so a wrong version number is an error.
  auto key = keyOfVersion(static_cast<std::int64_t>(sealed.key_version()), keys);
  if (!key) return fail(key.error());
  auto out = (*key)->Unwrap(sealed.content(), sealed.key_version());
  if (!out) return fail(Error(out.error().message()));
  return out;
}

bool ByVersion::operator()(const ::collection::FSWrappedKey& a, const ::collection::FSWrappedKey& b) const {
  // Strict less-than, as sorting and ordered containers require. Two records of the same version
  // count as equivalent even if their wrapped bytes differ.
  return a.key_version() < b.key_version();
}

// ---- hashes ----

std::string Sha256hash(std::string_view bytes) { return digest::sha256_hex(bytes); }

std::string EmptyHash() { return Sha256hash({}); }

// ---- decoding private keys ----

namespace {

// The protocol version decides how the key bytes are read: 1 as a private key, 2 as a seed, 3 as
// the V3 encoding. Version 0 is refused because those keys arrive as JSON through decodeV0Json.
Result<std::shared_ptr<const ProtoEncryptionKey>> decodeEncryptionKey(const ::collection::Key& record) {
  switch (record.protocol_version()) {
    case 1: {
      auto key = EncryptionKeyV1::fromPrivateKey(record.key());
      if (!key) return fail(key.error());
      return *key;
    }
    case 2: {
      auto key = EncryptionKeyV2::fromSeed(record.key());
      if (!key) return fail(key.error());
      return *key;
    }
    case 3: {
      auto key = EncryptionKeyV3::fromKeyBytes(record.key());
      if (!key) return fail(key.error());
      return *key;
    }
    default:
      return fail(fmt::format("encrypt key protocol version {}, which is not supported", record.protocol_version()));
  }
}

// There is no signing version 2, so a user key whose encryption half is version 2 must pair it
// with a signing key of version 1 or 3.
Result<std::shared_ptr<const ProtoSiginingKey>> decodeSigningKey(const ::collection::Key& record) {
  switch (record.protocol_version()) {
    case 1: {
      auto key = SigningKeyV1::seedToV1SigningKey(record.key());
      if (!key) return fail(key.error());
      return *key;
    }
    case 3: {
      auto key = SigningKeyV3::fromKeyBytes(record.key());
      if (!key) return fail(key.error());
      return *key;
    }
    default:
      return fail(fmt::format("signing key protocol version {}, which is not supported", record.protocol_version()));
  }
}

Result<std::shared_ptr<const PrivateKeyI>> decodeV0Json(std::string_view encoded, std::string_view userID) {
  // The last argument turns parse exceptions off. Input that is not JSON is an ordinary case here,
  // because decodeWhole tries this format first on every key.
  auto j = nlohmann::json::parse(encoded, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("v0 key: not a JSON object");
  std::uint64_t version = 0;
  bool isCryptoKey = false;
  std::string privateText, signingText;
  // Absent members keep their defaults, but get() throws on a wrong type: a version given as a
  // string, for example, ends in the catch and becomes an error result.
  try {
    if (j.contains("version")) version = j.at("version").get<std::uint64_t>();
    if (j.contains("is_crypto_key")) isCryptoKey = j.at("is_crypto_key").get<bool>();
    if (j.contains("private_key")) privateText = j.at("private_key").get<std::string>();
    if (j.contains("signing_key")) signingText = j.at("signing_key").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("v0 key: {}", e.what()));
  }
  ScopedWipe wipePrivateText(privateText), wipeSigningText(signingText);
  auto privateSeed = base64::decode(privateText);
  if (!privateSeed) return fail(privateSeed.error());
  ScopedWipe wipePrivate(*privateSeed);
  auto encryption = EncryptionKeyV0::seedToEncryptionKeyV0(*privateSeed, isCryptoKey);
  if (!encryption) return fail(encryption.error());
  auto signingSeed = base64::decode(signingText);
  if (!signingSeed) return fail(signingSeed.error());
  ScopedWipe wipeSigning(*signingSeed);
  auto signing = SigningKeyV0::seedToV0SigningKey(*signingSeed);
  if (!signing) return fail(signing.error());
  return std::make_shared<const PrivateKeyV0>(version, *encryption, *signing, isCryptoKey, std::string(userID));
}

Result<std::shared_ptr<const PrivateKeyI>> decodeUserKey(std::string_view encoded) {
  ::collection::UserKey record;
  const bool parsed = record.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()));
  // Set up before the parse result is checked, because a failed parse can leave part of the key
  // bytes in the record.
  struct Wipe {
    ::collection::UserKey& r;
    ~Wipe() {
      // The mutable accessors create a missing sub-message, which would make the has_ checks below
      // pass. Running in the destructor keeps this after them.
      wipeBytes(*r.mutable_private_key()->mutable_key());
      wipeBytes(*r.mutable_signing_key()->mutable_key());
    }
  } wipe{record};
  if (!parsed) return fail("proto: cannot parse invalid wire-format data");
  // Presence is tested, not value, so an explicit key version of 0 is accepted while an absent one
  // is refused. The message gives only the length, which keeps key bytes out of errors and logs.
  if (!record.has_protocol_version() || !record.has_key_version() || !record.has_private_key() ||
      !record.has_signing_key()) {
    return fail(fmt::format("invalid user key of length {}", encoded.size()));
  }
  auto encryption = decodeEncryptionKey(record.private_key());
  if (!encryption) return fail(encryption.error());
  auto signing = decodeSigningKey(record.signing_key());
  if (!signing) return fail(signing.error());
  // This is the version of the enclosing record, separate from the versions of its two halves.
  // They are decoded first, so an unsupported half is reported ahead of an unsupported record.
  if (record.protocol_version() != 1) {
    return fail(fmt::format("private key protocol version {}, which is not supported", record.protocol_version()));
  }
  return std::make_shared<const PrivateKeyV1>(record.key_version(), *encryption, *signing);
}

Result<std::shared_ptr<const PrivateKeyI>> decodeWhole(std::string_view encoded, std::string_view userID) {
  // The JSON error is dropped, so when both formats fail the caller sees only the one from
  // decodeUserKey, even for input that was JSON.
  if (auto key = decodeV0Json(encoded, userID)) return key;
  return decodeUserKey(encoded);
}

}  // namespace

// Makes up to four attempts: both formats on the whole input, then both again without the first 4
// bytes. The header is skipped unread. If everything fails, the error returned and logged comes
// from the second round.
Result<std::shared_ptr<const PrivateKeyI>> DeserializePrivateKey(std::string_view encoded, std::string_view userID) {
  if (auto key = decodeWhole(encoded, userID)) return key;
  logging::UserField(userID).WithField("fallback", "decoding legacy key with header").Debug("DecodePrivateKey");
  Result<std::shared_ptr<const PrivateKeyI>> key =
      encoded.size() < 4 ? fail(fmt::format("legacy key of {} bytes is shorter than its 4-byte header", encoded.size()))
                         : decodeWhole(encoded.substr(4), userID);
  if (!key) logging::UserField(userID).WithField("err", key.error()).Error("DecodePrivateKey");
  return key;
}

// ---- decoding public keys ----

std::string FSMessagePublicKey::GetPublicKey() const { return record_.public_key(); }
std::uint64_t FSMessagePublicKey::GetPublicKeyProtocol() const { return record_.public_key_protocol(); }
std::string FSMessagePublicKey::GetVerifyKey() const { return record_.verify_key(); }
std::uint64_t FSMessagePublicKey::GetVerifyKeyProtocol() const { return record_.verify_key_protocol(); }
std::uint64_t FSMessagePublicKey::GetVersion() const { return record_.version(); }

Result<std::shared_ptr<const PublicKeyI>> DecodePublicKey(const EncodedPublicKeyI& encoded) {
  // Exact lengths only: a short key zero-filled into a public key would seal to a known key.
  const std::string publicBytes = encoded.GetPublicKey();
  std::shared_ptr<const PublicProtoEncryptionKey> encryptKey;
  switch (const auto protocol = encoded.GetPublicKeyProtocol()) {
    case 0:
    case 1:
    case 2: {
      if (auto ok = keyimpl::requireLength("public encryption key", publicBytes, kBoxKeyLength); !ok) {
        return fail(ok.error());
      }
      // Protocols 0 and 1 both give a box key marked 1, and only protocol 2 is marked 2.
      encryptKey = std::make_shared<const PublicBoxEncryptionKey>(protocol == 2 ? 2 : 1, BoxPublicKey(publicBytes));
      break;
    }
    case 3: {
      auto key = PublicEncryptionKeyV3::fromKeyBytes(publicBytes);
      if (!key) return fail(key.error());
      encryptKey = *key;
      break;
    }
    default: return fail(fmt::format("encrypt key protocol version {}, which is not supported", protocol));
  }

  const std::string verifyBytes = encoded.GetVerifyKey();
  std::shared_ptr<const ProtoVerifyKey> verifyKey;
  switch (const auto protocol = encoded.GetVerifyKeyProtocol()) {
    case 0:
    case 1: {
      // KeyBytes also cuts long input without complaint: a 33-byte verify key would lose its last
      // byte and pass for another key.
      if (auto ok = keyimpl::requireLength("verify key", verifyBytes, 32); !ok) return fail(ok.error());
      verifyKey = std::make_shared<const VerifyKeyV1>(KeyBytes<32>(verifyBytes));
      break;
    }
    case 3: {
      auto key = V3VerifyKey::fromKeyBytes(verifyBytes);
      if (!key) return fail(key.error());
      verifyKey = *key;
      break;
    }
    default: return fail(fmt::format("verify key protocol version {}, which is not supported", protocol));
  }
  return std::make_shared<const PublicKeyV1>(encoded.GetVersion(), std::move(encryptKey), std::move(verifyKey));
}

// ---- new keys ----

Result<PrivateKey> NewKey(std::uint64_t version) {
  // The caller chooses the version, and it should exceed those already in use, because
  // keyOfVersion takes the highest number as the newest key.
  auto key = newV1PrivateKey(version);
  if (!key) return fail(key.error());
  return PrivateKey(*key);
}

}  // namespace zx::collection
