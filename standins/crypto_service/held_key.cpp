/*
 * Wraps the collection library's private keys so that the service can sign, verify, wrap and
 * unwrap through two small interfaces. Generate draws fresh secrets, while Decode and FromSeed
 * rebuild keys from stored bytes; each of them ends in a shared pointer to a constant adapter. The
 * adapters hold no changing state: they pass calls on to the library key and turn its results into
 * plain strings and records. RandomBytes supplies the secrets that are drawn here and initialises
 * libsodium itself, so no caller has to.
 */
#include "standins/crypto_service/held_key.hpp"

#include <sodium.h>

#include "drive/filesync_daemon/collection/box_key.hpp"
#include "drive/filesync_daemon/collection/key_bytes.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"
#include "drive/filesync_daemon/collection/user_key.hpp"
#include "proto/collections.pb.h"

namespace zx::cryptoservice {

namespace coll = zx::collection;

std::string RandomBytes(std::size_t n) {
  // sodium_init may be called again at no harm: it gives 0 the first time, 1 when it has run
  // already and -1 on failure, so only a negative value ends the program.
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to go on with
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

namespace {

// A user key of the collection model, held whole: the service is where private keys live.
class UserKey final : public HeldUserKey {
 public:
  explicit UserKey(std::shared_ptr<const coll::PrivateKeyI> key) : key_(std::move(key)), public_(key_->Public()) {}

  std::uint64_t version() const override { return key_->Version(); }
  Result<std::string> encode() const override { return key_->Encode(); }

  PublicKeyRecord publicRecord() const override {
    auto rec = public_->FSRequestKey();
    // Filled by position in PublicKeyRecord's field order. Two strings and three integers stand
    // side by side, so a swapped pair would still compile.
    return {rec.version(), rec.public_key(), rec.public_key_protocol(), rec.verify_key(), rec.verify_key_protocol()};
  }

  std::string publicUserKey() const override { return public_->PublicPermissionKey().SerializeAsString(); }

  Result<std::string> sign(std::string_view message) const override {
    auto sig = key_->Sign(message);
    if (!sig) return fail(sig.error());
    return std::move(sig->signature);
  }

  bool verify(std::string_view message, std::string_view signature) const override {
    return public_->Verify(message, signature, key_->Version());
  }

  Result<std::string> wrap(std::string_view plaintext) const override {
    auto sealed = public_->Wrap(plaintext);
    if (!sealed) return fail(sealed.error());
    return std::move(sealed->wrapped);
  }

  Result<std::string> unwrap(std::string_view wrapped) const override { return key_->Unwrap(wrapped, key_->Version()); }

 private:
  // Must stay declared before public_: the constructor moves its argument into key_ and then reads
  // public_ from it, and members are built in this order.
  std::shared_ptr<const coll::PrivateKeyI> key_;
  std::shared_ptr<const coll::PublicKeyI> public_;
};

class DeviceKeyV1 final : public HeldDeviceKey {
 public:
  DeviceKeyV1(std::uint64_t version, std::shared_ptr<const coll::SigningKeyV1> key)
      : version_(version), key_(std::move(key)) {}
  std::uint64_t version() const override { return version_; }
  std::string seed() const override { return key_->keyBytes(); }
  std::string verifyKey() const override { return key_->Public()->keyBytes(); }
  std::uint64_t verifyKeyProtocol() const override { return key_->protocolVersion(); }
  std::string sign(std::string_view message) const override { return key_->sign(message).value_or(""); }
  bool verify(std::string_view message, std::string_view signature) const override {
    return key_->Public()->verify(message, signature, "");
  }

 private:
  std::uint64_t version_;
  std::shared_ptr<const coll::SigningKeyV1> key_;
};

}  // namespace

Result<std::shared_ptr<const HeldUserKey>> HeldUserKey::Generate(std::uint64_t version, bool hybrid) {
  // Both kinds end in the same UserKey adapter, so callers see no difference after this point.
  if (hybrid) {
    auto key = coll::NewKey(version);
    if (!key) return fail(key.error());
    return std::make_shared<const UserKey>(std::make_shared<const coll::PrivateKey>(std::move(*key)));
  }
  std::string encSecret = RandomBytes(32), signSeed = RandomBytes(32);
  // The guards stand before the first early return, so that they cover the failing paths as well.
  coll::ScopedWipe w1(encSecret), w2(signSeed);
  auto enc = coll::EncryptionKeyV1::fromPrivateKey(encSecret);
  if (!enc) return fail(enc.error().wrap("user key"));
  auto sig = coll::SigningKeyV1::seedToV1SigningKey(signSeed);
  if (!sig) return fail(sig.error().wrap("user key"));
  return std::make_shared<const UserKey>(std::make_shared<const coll::PrivateKeyV1>(version, *enc, *sig));
}

Result<std::shared_ptr<const HeldUserKey>> HeldUserKey::Decode(std::string_view encoded) {
  // The version comes out of the record; FromSeed has to be told it, since a seed carries none.
  auto key = coll::DeserializePrivateKey(encoded, "");
  if (!key) return fail(key.error().wrap("decode user key"));
  return std::make_shared<const UserKey>(*key);
}

Result<std::shared_ptr<const HeldDeviceKey>> HeldDeviceKey::Generate(std::uint64_t version) {
  std::string seed = RandomBytes(32);
  coll::ScopedWipe wipe(seed);
  return FromSeed(version, seed);
}

Result<std::shared_ptr<const HeldDeviceKey>> HeldDeviceKey::FromSeed(std::uint64_t version, std::string_view seed) {
  // Ed25519 derives the whole key pair from the seed, so the same seed gives the same key again.
  auto key = coll::SigningKeyV1::seedToV1SigningKey(seed);
  if (!key) return fail(key.error().wrap("device key"));
  return std::make_shared<const DeviceKeyV1>(version, *key);
}

}  // namespace zx::cryptoservice
