#pragma once

// Helpers shared by the key sources; not for use outside them.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/key_bytes.hpp"
#include "drive/filesync_daemon/fips/fips.hpp"

namespace zx::collection::keyimpl {

// Makes sure the sodium library is initialised; safe to call from any thread.
Status ensureSodium();

// Writes a line to standard output, as the key code does where the random source fails.
void printStdout(std::string_view text);

// Keys are built only from bytes of their exact length: a short key would be zero-filled.
Status requireLength(std::string_view what, std::string_view bytes, std::size_t want);

// Crossing into the crypto-library wrapper, whose byte strings are byte vectors.
inline fips::ByteView bv(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string str(const fips::Bytes& b) { return std::string(b.begin(), b.end()); }
// Copies key material out of a wrapper result and wipes the vector.
template <std::size_t N>
KeyBytes<N> takeKey(fips::Bytes& b) {
  KeyBytes<N> key(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  wipeBytes(b.data(), b.size());
  return key;
}
// Takes the bytes out of a wrapper result that held key material and wipes the vector.
std::string takeSecret(fips::Bytes& b);

// Hybrid pairs of the crypto library, for encryption or for signing.
Result<HybridKeyPair> newHybridKeyPair(fips::keyUsage usage);
// From the 64-byte private form; the public halves come from the library.
Result<HybridKeyPair> hybridKeyPairFromBytes(std::string_view what, std::string_view bytes, fips::keyUsage usage);
// From the 65-byte public form.
Result<HybridPublicKey> hybridPublicKeyFromBytes(std::string_view what, std::string_view bytes);
// The library's key objects of a pair's private halves, or of a public key.
Result<fips::HybridKey> importPair(const HybridKeyPair& pair, fips::keyUsage usage);
Result<fips::HybridKey> importPublic(const HybridPublicKey& key, fips::keyUsage usage);

}  // namespace zx::collection::keyimpl
