#pragma once

// The private keys the service keeps for its users: user keys (an encryption and a signing
// half under one key version) and device keys (Ed25519).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::cryptoservice {

// The public halves of a user key as other parties receive them.
struct PublicKeyRecord {
  std::uint64_t version = 0;
  std::string publicKey;
  std::uint64_t publicKeyProtocol = 0;
  std::string verifyKey;
  std::uint64_t verifyKeyProtocol = 0;
};

class HeldUserKey {
 public:
  virtual ~HeldUserKey() = default;

  // A version 1 user key; with `hybrid` its halves are the hybrid kind every new key of the
  // drive client has, otherwise an X25519 and an Ed25519 half.
  static Result<std::shared_ptr<const HeldUserKey>> Generate(std::uint64_t version, bool hybrid = false);
  // From the encoded private key (a serialised UserKey record).
  static Result<std::shared_ptr<const HeldUserKey>> Decode(std::string_view encoded);

  virtual std::uint64_t version() const = 0;
  virtual Result<std::string> encode() const = 0;
  virtual PublicKeyRecord publicRecord() const = 0;
  // The serialised PublicUserKey record of the public halves.
  virtual std::string publicUserKey() const = 0;
  virtual Result<std::string> sign(std::string_view message) const = 0;
  virtual bool verify(std::string_view message, std::string_view signature) const = 0;
  virtual Result<std::string> wrap(std::string_view plaintext) const = 0;
  virtual Result<std::string> unwrap(std::string_view wrapped) const = 0;
};

class HeldDeviceKey {
 public:
  virtual ~HeldDeviceKey() = default;

  static Result<std::shared_ptr<const HeldDeviceKey>> Generate(std::uint64_t version);
  static Result<std::shared_ptr<const HeldDeviceKey>> FromSeed(std::uint64_t version, std::string_view seed);

  virtual std::uint64_t version() const = 0;
  // The 32-byte Ed25519 seed; secret.
  virtual std::string seed() const = 0;
  virtual std::string verifyKey() const = 0;
  virtual std::uint64_t verifyKeyProtocol() const = 0;
  virtual std::string sign(std::string_view message) const = 0;
  virtual bool verify(std::string_view message, std::string_view signature) const = 0;
};

// Random bytes from the system's secure source.
std::string RandomBytes(std::size_t n);

}  // namespace zx::cryptoservice
