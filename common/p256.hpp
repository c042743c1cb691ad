#pragma once

// ECDSA P-256 signature checks over SHA-256, with the signature as the hybrid signatures carry
// it: r then s, 32 bytes each.

#include <cstddef>
#include <memory>
#include <string_view>

using EVP_PKEY = struct evp_pkey_st;
using BIGNUM = struct bignum_st;

namespace zx::p256 {

inline constexpr std::size_t kCompressedPointLength = 33;
inline constexpr std::size_t kSignatureLength = 64;

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The key of a compressed point, private too when its scalar is given; null when the bytes are
// no point on the curve.
Key KeyFromPoint(std::string_view point, const BIGNUM* scalar = nullptr);

bool Verify(EVP_PKEY* key, std::string_view message, std::string_view signature);

}  // namespace zx::p256
