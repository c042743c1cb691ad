/*
 * Makes Ed25519 keys from seeds, then signs and verifies with one of two libraries chosen by
 * message size. A key is prepared once in the forms of both libraries and is not changed
 * afterwards, so copies can share it. Either library accepts the other's signatures, as both
 * follow the same scheme.
 */
#include "common/ed25519.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

namespace zx::ed25519 {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// These deleters let the early returns below release the OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool sodiumReady() {
  // sodium_init() gives 0 the first time, 1 when already initialised and -1 on failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// If libsodium cannot start, small messages go through OpenSSL as well.
bool small(std::string_view message) { return message.size() <= kSmallMessage && sodiumReady(); }

}  // namespace

struct PrivateKey::Key {
  Pkey pkey;
  unsigned char secret[crypto_sign_SECRETKEYBYTES] = {};  // libsodium's form: the seed, then the public key
  ~Key() { sodium_memzero(secret, sizeof secret); }
};

Result<PrivateKey> PrivateKey::from_seed(std::string_view seed) {
  if (seed.size() != kSeedLength) return fail("ed25519: the seed must be 32 bytes");
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!pkey) return fail("ed25519: cannot make a key from the seed");
  std::string pub(kPublicKeyLength, '\0');
  // Holds the buffer size going in and the number of bytes written coming out.
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 ||
      n != kPublicKeyLength)
    return fail("ed25519: cannot derive the public key");
  // Filled while still mutable; PrivateKey then holds it as const.
  auto key = std::make_shared<Key>();
  key->pkey = std::move(pkey);
  std::memcpy(key->secret, seed.data(), kSeedLength);
  std::memcpy(key->secret + kSeedLength, pub.data(), kPublicKeyLength);
  return PrivateKey(std::move(key), std::move(pub));
}

Result<std::string> PrivateKey::sign(std::string_view message) const {
  std::string sig(kSignatureLength, '\0');
  if (small(message)) {
    if (crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, bytes(message), message.size(),
                             key_->secret) != 0)
      return fail("ed25519: cannot sign");
    return sig;
  }
  std::size_t n = sig.size();
  // Each call has its own context, so threads signing at once share only the key.
  MdCtx ctx(EVP_MD_CTX_new());
  // No digest is named, because Ed25519 does its own hashing and takes the message in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(message), message.size()) !=
          1 ||
      n != kSignatureLength)
    return fail("ed25519: cannot sign");
  return sig;
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Has to come first: libsodium gets bare pointers for key and signature and reads 32 and 64
  // bytes from them.
  if (public_key.size() != kPublicKeyLength || signature.size() != kSignatureLength) return false;
  if (small(message))
    return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), bytes(public_key)) == 0;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // Only 1 means a valid signature; OpenSSL reports a mismatch as 0 and may report other errors as
  // negative numbers.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

}  // namespace zx::ed25519
