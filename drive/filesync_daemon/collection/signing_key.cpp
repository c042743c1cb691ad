#include "drive/filesync_daemon/collection/signing_key.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "drive/filesync_daemon/collection/key_internal.hpp"

namespace zx::collection {

namespace {

bool ed25519Verify(const KeyBytes<32>& verifyKey, std::string_view message, std::string_view signature) {
  if (signature.size() != kEd25519SignatureLength) return false;
  if (!keyimpl::ensureSodium()) return false;
  return crypto_sign_verify_detached(ucharData(signature), ucharData(message), message.size(), verifyKey.data()) ==
         0;
}

}  // namespace

bool VerifyKeyV0::verify(std::string_view message, std::string_view signature) const {
  return ed25519Verify(verifyKey_, message, signature);
}

Result<SigningKeyV0> SigningKeyV0::seedToV0SigningKey(std::string_view seed) {
  if (seed.size() < crypto_sign_SEEDBYTES) {
    const char* eof = seed.empty() ? "EOF" : "unexpected EOF";
    keyimpl::printStdout(fmt::format("ed25519.GenerateKey: {}", eof));
    return fail(eof);
  }
  if (auto ok = keyimpl::ensureSodium(); !ok) return fail(ok.error());
  SigningKeyV0 key;
  key.signingSeed_ = KeyBytes<32>(seed);
  if (crypto_sign_seed_keypair(key.verifyKey_.data(), key.signingKey_.data(), key.signingSeed_.data()) != 0) {
    return fail("ed25519: cannot derive key pair");
  }
  return key;
}

std::string SigningKeyV0::sign(std::string_view message) const {
  std::string sig(kEd25519SignatureLength, '\0');
  // Cannot fail for a well-formed 64-byte private key, which the constructor guarantees.
  (void)keyimpl::ensureSodium();
  crypto_sign_detached(ucharData(sig), nullptr, ucharData(message), message.size(), signingKey_.data());
  return sig;
}

bool VerifyKeyV1::verify(std::string_view message, std::string_view signature, std::string_view) const {
  return ed25519Verify(verifyKey_, message, signature);
}

Result<std::shared_ptr<const SigningKeyV1>> SigningKeyV1::seedToV1SigningKey(std::string_view seed) {
  auto key = SigningKeyV0::seedToV0SigningKey(seed);
  if (!key) return fail(key.error());
  return std::make_shared<const SigningKeyV1>(*key);
}

std::shared_ptr<const ProtoVerifyKey> SigningKeyV1::Public() const {
  return std::make_shared<const VerifyKeyV1>(key_.verifyKey());
}

Result<std::string> SigningKeyV1::sign(std::string_view message) const { return key_.sign(message); }

}  // namespace zx::collection
