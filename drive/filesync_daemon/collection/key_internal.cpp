/*
 * Converts hybrid key material between flat byte strings, fixed-size key structs and the crypto
 * library's key objects, and wipes the buffers that held secrets. Lengths are checked before any
 * struct is filled, and a library error ends the conversion at once.
 */
#include "drive/filesync_daemon/collection/key_internal.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>

#include "drive/filesync_daemon/collection/key_bytes.hpp"

namespace zx::collection {

// sodium_memzero is not optimised away as a plain memset of a dying buffer may be. The size test
// skips empty buffers, whose data pointer may be null.
void wipeBytes(void* data, std::size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

namespace keyimpl {

Status ensureSodium() {
  // The static runs sodium_init once, even with several threads. It returns 1 if already
  // initialised, so only negative values are failures.
  static const int rc = sodium_init();
  if (rc < 0) return fail("sodium_init failed");
  return {};
}

void printStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Status requireLength(std::string_view what, std::string_view bytes, std::size_t want) {
  if (bytes.size() != want) return fail(fmt::format("{} of {} bytes, but expect {}", what, bytes.size(), want));
  return {};
}

std::string takeSecret(fips::Bytes& b) {
  std::string out = str(b);
  wipeBytes(b.data(), b.size());
  return out;
}

Result<HybridKeyPair> newHybridKeyPair(fips::keyUsage usage) {
  auto c = fips::GenerateEcKey(fips::Curve25519, usage);
  if (!c) return fail(c.error());
  HybridKeyPair pair;
  pair.curve25519Sk = takeKey<32>(c->privateKey);
  pair.pub.curve25519Pk = KeyBytes<32>(str(c->publicKey));
  auto p = fips::GenerateEcKey(fips::NistP256, usage);
  if (!p) return fail(p.error());
  pair.p256Sk = takeKey<32>(p->privateKey);
  pair.pub.p256Pk = KeyBytes<33>(str(p->publicKey));
  return pair;
}

// The layout is 32 bytes of Curve25519, then 32 of P-256. Public halves are recomputed, so they
// cannot disagree with the private ones.
Result<HybridKeyPair> hybridKeyPairFromBytes(std::string_view what, std::string_view bytes, fips::keyUsage usage) {
  if (auto ok = requireLength(what, bytes, 64); !ok) return fail(ok.error());
  HybridKeyPair pair;
  pair.curve25519Sk = KeyBytes<32>(bytes.substr(0, 32));
  pair.p256Sk = KeyBytes<32>(bytes.substr(32));
  auto c = fips::EcKeyToPublic(bv(pair.curve25519Sk.view()), fips::Curve25519, usage);
  if (!c) return fail(c.error());
  auto p = fips::EcKeyToPublic(bv(pair.p256Sk.view()), fips::NistP256, usage);
  if (!p) return fail(p.error());
  pair.pub = HybridPublicKey{KeyBytes<32>(str(*c)), KeyBytes<33>(str(*p))};
  return pair;
}

Result<HybridPublicKey> hybridPublicKeyFromBytes(std::string_view what, std::string_view bytes) {
  if (auto ok = requireLength(what, bytes, 65); !ok) return fail(ok.error());
  return HybridPublicKey{KeyBytes<32>(bytes.substr(0, 32)), KeyBytes<33>(bytes.substr(32))};
}

Result<fips::HybridKey> importPair(const HybridKeyPair& pair, fips::keyUsage usage) {
  // The final true marks private halves; importPublic passes false.
  return fips::HybridKey::Import(bv(pair.curve25519Sk.view()), bv(pair.p256Sk.view()), usage, true);
}

Result<fips::HybridKey> importPublic(const HybridPublicKey& key, fips::keyUsage usage) {
  return fips::HybridKey::Import(bv(key.curve25519Pk.view()), bv(key.p256Pk.view()), usage, false);
}

}  // namespace keyimpl
}  // namespace zx::collection
