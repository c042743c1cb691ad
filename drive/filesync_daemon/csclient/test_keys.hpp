#pragma once

// Local signing keys for tests: Ed25519 keys made from a fixed seed, with a key version.

#include <atomic>
#include <memory>
#include <string>

#include "common/limiter.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"

namespace zx::csclient::testing {

class TestKey final : public PrivateKeyI {
 public:
  TestKey(char seed, std::uint64_t version)
      : key_(*collection::SigningKeyV1::seedToV1SigningKey(std::string(32, seed))), version_(version) {}

  Result<KeySignature> Sign(std::string_view message) const override {
    ++signs;
    if (failing) return fail("sign: key unavailable");
    if (busy) return fail(kErrTimeoutSemaphoreTimeout);
    return KeySignature{*key_->sign(message), version_};
  }
  std::uint64_t Version() const override { return version_; }
  Result<std::string> Encode() const override { return fail("test key: not encodable"); }
  std::shared_ptr<const collection::PublicKeyI> Public() const override { return nullptr; }
  Result<std::string> Unwrap(std::string_view, std::uint64_t) const override { return fail("test key: cannot unwrap"); }
  std::string VerifyBytes() const { return key_->Public()->keyBytes(); }
  bool Verifies(std::string_view message, std::string_view signature) const {
    return key_->Public()->verify(message, signature, "");
  }

  mutable std::atomic<int> signs{0};
  std::atomic<bool> failing{false};
  // Fails as a signer that waited too long for its turn at the crypto service.
  std::atomic<bool> busy{false};

 private:
  std::shared_ptr<const collection::SigningKeyV1> key_;
  std::uint64_t version_;
};

}  // namespace zx::csclient::testing
