/*
 * Makes, rebuilds and uses the signing keys of versions 0, 1 and 3. Versions 0 and 1 share one
 * Ed25519 path: version 1 wraps a version 0 key, so the same seed gives the same signatures.
 * Version 3 hands its work to the hybrid key library and imports its stored bytes through a holder
 * when a key is first needed. Making and signing return errors to the caller, while verifying
 * answers only true or false.
 */
#include "drive/filesync_daemon/collection/signing_key.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/key_internal.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::collection {

namespace {

bool ed25519Verify(const KeyBytes<32>& verifyKey, std::string_view message, std::string_view signature) {
  return ed25519::verify(verifyKey.view(), message, signature);
}

}  // namespace

bool VerifyKeyV0::verify(std::string_view message, std::string_view signature) const {
  return ed25519Verify(verifyKey_, message, signature);
}

// An empty seed fails with "EOF" and one of 1 to 31 bytes with "unexpected EOF"; the text is also
// printed with a prefix. Bytes past the 32nd are dropped, so a 64-byte seed gives the key of its
// first half.
Result<SigningKeyV0> SigningKeyV0::seedToV0SigningKey(std::string_view seed) {
  if (seed.size() < ed25519::kSeedLength) {
    const char* eof = seed.empty() ? "EOF" : "unexpected EOF";
    keyimpl::printStdout(fmt::format("ed25519.GenerateKey: {}", eof));
    return fail(eof);
  }
  const KeyBytes<32> first(seed);
  auto key = ed25519::PrivateKey::from_seed(first.view());
  if (!key) return fail(key.error());
  // The seed is kept beside the key because version 1 gives it out as its encoded form, from which
  // the same key can be rebuilt.
  return SigningKeyV0(std::move(*key), first);
}

bool VerifyKeyV1::verify(std::string_view message, std::string_view signature, std::string_view) const {
  return ed25519Verify(verifyKey_, message, signature);
}

Result<std::shared_ptr<const SigningKeyV1>> SigningKeyV1::seedToV1SigningKey(std::string_view seed) {
  auto key = SigningKeyV0::seedToV0SigningKey(seed);
  if (!key) return fail(key.error());
  return std::make_shared<const SigningKeyV1>(*key);
}

// Builds a new object on each call, unlike version 3, which hands out one shared object.
std::shared_ptr<const ProtoVerifyKey> SigningKeyV1::Public() const {
  return std::make_shared<const VerifyKeyV1>(key_.verifyKey());
}

Result<std::string> SigningKeyV1::sign(std::string_view message) const { return key_.sign(message); }

// ---- version 3 ----

Result<std::shared_ptr<const V3VerifyKey>> V3VerifyKey::fromKeyBytes(std::string_view bytes) {
  auto key = keyimpl::hybridPublicKeyFromBytes("hybrid verify key", bytes);
  if (!key) return fail(key.error());
  return std::make_shared<const V3VerifyKey>(*key);
}

// A failed import and an error from the library end alike: the error is logged under the user id
// and the caller sees false. Callers therefore cannot tell an unusable key from a bad signature
// except by the log.
bool V3VerifyKey::verify(std::string_view message, std::string_view signature, std::string_view userID) const {
  const auto& key = imported_.Get([&] { return keyimpl::importPublic(key_, fips::SignatureUsage); });
  auto valid = key ? fips::HybridVerify(*key, keyimpl::bv(signature), keyimpl::bv(message))
                   : Result<bool>(std::unexpected(key.error()));
  if (!valid) {
    logging::UserField(userID).Info(valid.error().message());
    return false;
  }
  return *valid;
}

Result<std::shared_ptr<const SigningKeyV3>> SigningKeyV3::fromKeyBytes(std::string_view bytes) {
  auto pair = keyimpl::hybridKeyPairFromBytes("hybrid signing key", bytes, fips::SignatureUsage);
  if (!pair) return fail(pair.error());
  return std::make_shared<const SigningKeyV3>(*pair);
}

std::shared_ptr<const ProtoVerifyKey> SigningKeyV3::Public() const { return public_; }

// Importing waits until the first signature, so a pair that the library refuses at that step shows
// up here as an error.
Result<std::string> SigningKeyV3::sign(std::string_view message) const {
  const auto& key = imported_.Get([&] { return keyimpl::importPair(pair_, fips::SignatureUsage); });
  if (!key) return fail(key.error());
  auto sig = fips::HybridSign(*key, keyimpl::bv(message));
  if (!sig) return fail(sig.error());
  return keyimpl::str(*sig);
}

Result<std::shared_ptr<const SigningKeyV3>> newV3SigningKey() {
  auto pair = keyimpl::newHybridKeyPair(fips::SignatureUsage);
  if (!pair) return fail(pair.error());
  return std::make_shared<const SigningKeyV3>(*pair);
}

}  // namespace zx::collection
