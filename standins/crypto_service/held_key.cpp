#include "standins/crypto_service/held_key.hpp"

#include <sodium.h>

#include "drive/filesync_daemon/collection/box_key.hpp"
#include "drive/filesync_daemon/collection/key_bytes.hpp"
#include "drive/filesync_daemon/collection/signing_key.hpp"
#include "proto/collections.pb.h"

namespace zx::cryptoservice {

namespace coll = zx::collection;

std::string RandomBytes(std::size_t n) {
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to go on with
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

namespace {

class UserKeyV1 final : public HeldUserKey {
 public:
  UserKeyV1(std::uint64_t version, std::shared_ptr<const coll::EncryptionKeyV1> enc,
            std::shared_ptr<const coll::SigningKeyV1> sig)
      : version_(version), enc_(std::move(enc)), sig_(std::move(sig)) {}

  std::uint64_t version() const override { return version_; }

  Result<std::string> encode() const override {
    ::collection::UserKey rec;
    rec.set_protocol_version(1);
    rec.set_key_version(version_);
    rec.mutable_private_key()->set_protocol_version(enc_->protocolVersion());
    rec.mutable_private_key()->set_key(enc_->keyBytes());
    rec.mutable_signing_key()->set_protocol_version(sig_->protocolVersion());
    rec.mutable_signing_key()->set_key(sig_->keyBytes());
    std::string out;
    if (!rec.SerializeToString(&out)) return fail("encode user key: cannot serialise");
    return out;
  }

  PublicKeyRecord publicRecord() const override {
    auto pub = enc_->Public();
    auto verify = sig_->Public();
    return {version_, pub->keyBytes(), pub->protocolVersion(), verify->keyBytes(), verify->protocolVersion()};
  }

  Result<std::string> sign(std::string_view message) const override { return sig_->sign(message); }

  bool verify(std::string_view message, std::string_view signature) const override {
    return sig_->Public()->verify(message, signature, "");
  }

  Result<std::string> wrap(std::string_view plaintext) const override { return enc_->Public()->wrap(plaintext); }

  Result<std::string> unwrap(std::string_view wrapped) const override { return enc_->unwrap(wrapped); }

 private:
  std::uint64_t version_;
  std::shared_ptr<const coll::EncryptionKeyV1> enc_;
  std::shared_ptr<const coll::SigningKeyV1> sig_;
};

Result<std::shared_ptr<const HeldUserKey>> fromHalves(std::uint64_t version, std::string_view encPrivate,
                                                      std::string_view signSeed) {
  auto enc = coll::EncryptionKeyV1::fromPrivateKey(encPrivate);
  if (!enc) return fail(enc.error().wrap("user key"));
  auto sig = coll::SigningKeyV1::seedToV1SigningKey(signSeed);
  if (!sig) return fail(sig.error().wrap("user key"));
  return std::make_shared<const UserKeyV1>(version, *enc, *sig);
}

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

Result<std::shared_ptr<const HeldUserKey>> HeldUserKey::Generate(std::uint64_t version) {
  std::string enc = RandomBytes(32), seed = RandomBytes(32);
  coll::ScopedWipe w1(enc), w2(seed);
  return fromHalves(version, enc, seed);
}

Result<std::shared_ptr<const HeldUserKey>> HeldUserKey::Decode(std::string_view encoded) {
  ::collection::UserKey rec;
  if (!rec.ParseFromArray(encoded.data(), static_cast<int>(encoded.size()))) {
    return fail("decode user key: not a UserKey record");
  }
  if (rec.private_key().protocol_version() != 1 || rec.signing_key().protocol_version() != 1) {
    return fail("decode user key: unsupported key halves");
  }
  return fromHalves(rec.key_version(), rec.private_key().key(), rec.signing_key().key());
}

Result<std::shared_ptr<const HeldDeviceKey>> HeldDeviceKey::Generate(std::uint64_t version) {
  std::string seed = RandomBytes(32);
  coll::ScopedWipe wipe(seed);
  return FromSeed(version, seed);
}

Result<std::shared_ptr<const HeldDeviceKey>> HeldDeviceKey::FromSeed(std::uint64_t version, std::string_view seed) {
  auto key = coll::SigningKeyV1::seedToV1SigningKey(seed);
  if (!key) return fail(key.error().wrap("device key"));
  return std::make_shared<const DeviceKeyV1>(version, *key);
}

}  // namespace zx::cryptoservice
