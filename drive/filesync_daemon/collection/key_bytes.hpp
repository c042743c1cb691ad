#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zx::collection {

// Overwrites memory that held key material so that it does not linger after release.
void wipeBytes(void* data, std::size_t size);
inline void wipeBytes(std::string& s) { wipeBytes(s.data(), s.size()); }

// Wipes a temporary byte string that holds key material when it goes out of scope.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& s) : s_(s) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { wipeBytes(s_); }

 private:
  std::string& s_;
};

// A fixed-size byte array for key material: wiped when the object is released.
template <std::size_t N>
class KeyBytes {
 public:
  static constexpr std::size_t kSize = N;

  KeyBytes() { bytes_.fill(0); }
  // Copies min(N, src.size()) bytes; callers check lengths before building keys.
  explicit KeyBytes(std::string_view src) {
    bytes_.fill(0);
    for (std::size_t i = 0; i < N && i < src.size(); ++i) bytes_[i] = static_cast<std::uint8_t>(src[i]);
  }
  KeyBytes(const KeyBytes&) = default;
  KeyBytes& operator=(const KeyBytes&) = default;
  ~KeyBytes() { wipeBytes(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), N}; }
  std::string str() const { return std::string(view()); }

  bool operator==(const KeyBytes& other) const { return bytes_ == other.bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// The public halves of a hybrid Curve25519 + P-256 key: 32 bytes, then a 33-byte compressed point.
struct HybridPublicKey {
  KeyBytes<32> curve25519Pk;
  KeyBytes<33> p256Pk;
  std::string bytes() const { return curve25519Pk.str() + p256Pk.str(); }
};

// A hybrid key pair; its encoded private form is the two 32-byte private keys.
struct HybridKeyPair {
  KeyBytes<32> curve25519Sk;
  KeyBytes<32> p256Sk;
  HybridPublicKey pub;
  std::string privateBytes() const { return curve25519Sk.str() + p256Sk.str(); }
};

// Views a byte string as the unsigned bytes the C libraries take.
inline const unsigned char* ucharData(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* ucharData(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace zx::collection
