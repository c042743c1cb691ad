#include "drive/filesync_daemon/collection/user_key.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/collection/key_internal.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace {

std::unexpected<Error> wrongKeyVersion(std::uint64_t asked, std::uint64_t own) {
  return fail(fmt::format("unwrap: wrong key version: {} != {}", asked, own));
}

bool versionMatches(std::uint64_t own, std::uint64_t asked, std::string_view userID) {
  if (own == asked) return true;
  logging::UserField(userID)
      .WithField("k.Version", own)
      .WithField("key_version", asked)
      .Warn("keyver.Verify: version mismatch");
  return false;
}

void wipeRecord(::collection::Key& record) { wipeBytes(*record.mutable_key()); }

}  // namespace

::collection::Key keyRecord(std::uint64_t protocolVersion, std::string keyBytes) {
  ::collection::Key record;
  record.set_protocol_version(protocolVersion);
  record.set_key(std::move(keyBytes));
  return record;
}

// ---- version 0 ----

::collection::FSRequest_PublicKey PublicKeyV0::FSRequestKey() const {
  ::collection::FSRequest_PublicKey out;
  out.set_version(version_);
  out.set_public_key(encryptKey_.publicKey().str());
  out.set_verify_key(verifyKey_.verifyKey().str());
  return out;
}

::collection::PublicUserKey PublicKeyV0::PublicPermissionKey() const {
  ::collection::PublicUserKey out;
  out.set_key_version(version_);
  out.mutable_public_key()->set_key(encryptKey_.publicKey().str());
  out.mutable_verify_key()->set_key(verifyKey_.verifyKey().str());
  return out;
}

bool PublicKeyV0::Verify(std::string_view message, std::string_view signature, std::uint64_t keyVersion) const {
  return versionMatches(version_, keyVersion, userID_) && verifyKey_.verify(message, signature);
}

Result<WrappedSecret> PublicKeyV0::Wrap(std::string_view plaintext) const {
  auto sealed = encryptKey_.wrap(plaintext);
  if (!sealed) return fail(sealed.error());
  return WrappedSecret{std::move(*sealed), version_};
}

Result<std::string> PrivateKeyV0::Encode() const {
  nlohmann::ordered_json j;
  j["version"] = version_;
  j["private_key"] = base64::encode(encryptionKey_.encryptSeed().view());
  j["signing_key"] = base64::encode(signingKey_.signingSeed().view());
  // Written as it was read: with another flag the same seed would give another key pair.
  j["is_crypto_key"] = isCryptoKey_;
  std::string out = j.dump();
  wipeBytes(j["private_key"].get_ref<std::string&>());
  wipeBytes(j["signing_key"].get_ref<std::string&>());
  return out;
}

std::shared_ptr<const PublicKeyI> PrivateKeyV0::Public() const {
  return std::make_shared<const PublicKeyV0>(version_, encryptionKey_.Public(), signingKey_.Public(), userID_);
}

Result<KeySignature> PrivateKeyV0::Sign(std::string_view message) const {
  auto sig = signingKey_.sign(message);
  if (!sig) return fail(sig.error());
  return KeySignature{std::move(*sig), version_};
}

Result<std::string> PrivateKeyV0::Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const {
  if (keyVersion != version_) return wrongKeyVersion(keyVersion, version_);
  return encryptionKey_.unwrap(wrapped);
}

// ---- version 1 ----

::collection::FSRequest_PublicKey PublicKeyV1::FSRequestKey() const {
  ::collection::FSRequest_PublicKey out;
  out.set_version(version_);
  out.set_public_key(encryptKey_->keyBytes());
  out.set_public_key_protocol(encryptKey_->protocolVersion());
  out.set_verify_key(verifyKey_->keyBytes());
  out.set_verify_key_protocol(verifyKey_->protocolVersion());
  return out;
}

::collection::PublicUserKey PublicKeyV1::PublicPermissionKey() const {
  ::collection::PublicUserKey out;
  out.set_protocol_version(1);
  out.set_key_version(version_);
  *out.mutable_public_key() = keyRecord(encryptKey_->protocolVersion(), encryptKey_->keyBytes());
  *out.mutable_verify_key() = keyRecord(verifyKey_->protocolVersion(), verifyKey_->keyBytes());
  return out;
}

bool PublicKeyV1::Verify(std::string_view message, std::string_view signature, std::uint64_t keyVersion) const {
  return versionMatches(version_, keyVersion, userID_) && verifyKey_->verify(message, signature, userID_);
}

Result<WrappedSecret> PublicKeyV1::Wrap(std::string_view plaintext) const {
  auto sealed = encryptKey_->wrap(plaintext);
  if (!sealed) return fail(sealed.error());
  return WrappedSecret{std::move(*sealed), version_};
}

Result<std::string> PrivateKeyV1::Encode() const {
  ::collection::UserKey record;
  record.set_protocol_version(1);
  record.set_key_version(version_);
  *record.mutable_private_key() = keyRecord(encryptionKey_->protocolVersion(), encryptionKey_->keyBytes());
  *record.mutable_signing_key() = keyRecord(signingKey_->protocolVersion(), signingKey_->keyBytes());
  std::string out;
  const bool ok = record.SerializeToString(&out);
  wipeRecord(*record.mutable_private_key());
  wipeRecord(*record.mutable_signing_key());
  if (!ok) {
    Error err("v1Encode: cannot serialise user key");
    logging::UserField(userID_).WithField("err", err).Error("v1Encode: proto.Marshal");
    return fail(err);
  }
  return out;
}

std::shared_ptr<const PublicKeyI> PrivateKeyV1::Public() const {
  return std::make_shared<const PublicKeyV1>(version_, encryptionKey_->Public(), signingKey_->Public());
}

Result<KeySignature> PrivateKeyV1::Sign(std::string_view message) const {
  auto sig = signingKey_->sign(message);
  if (!sig) return fail(sig.error());
  return KeySignature{std::move(*sig), version_};
}

Result<std::string> PrivateKeyV1::Unwrap(std::string_view wrapped, std::uint64_t keyVersion) const {
  if (keyVersion != version_) return wrongKeyVersion(keyVersion, version_);
  return encryptionKey_->unwrap(wrapped);
}

Result<std::shared_ptr<const PrivateKeyV1>> newV1PrivateKey(std::uint64_t version) {
  auto enc = newV3EncryptionKey();
  if (!enc) return fail(enc.error());
  auto sig = newV3SigningKey();
  if (!sig) return fail(sig.error());
  return std::make_shared<const PrivateKeyV1>(version, *enc, *sig);
}

}  // namespace zx::collection
