/*
 * Builds P-256 keys from 33-byte compressed points and checks raw 64-byte signatures with OpenSSL.
 * KeyFromPoint packs the point, and the scalar if there is one, into an OpenSSL parameter list and
 * imports it as an EC key. Verify takes such a key, re-encodes r and s as DER and hands them to
 * the digest-verify call. The small deleter types release the OpenSSL objects on the early returns
 * too.
 */
#include "common/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace zx::p256 {
namespace {

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Defined here so that the header needs only a forward declaration of the key type, not the
// OpenSSL headers.
void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Key KeyFromPoint(std::string_view point, const BIGNUM* scalar) {
  // The length is tested first, so point[0] is not read from an empty view.
  if (point.size() != kCompressedPointLength || (point[0] != 0x02 && point[0] != 0x03)) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the point and the scalar; both must stay alive until
  // OSSL_PARAM_BLD_to_param copies them.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      (scalar && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  const int selection = scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  // A secure scalar's copy sits in the secure part of the parameters, which freeing them clears.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1)
    return nullptr;
  return Key(raw);
}

bool Verify(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  if (!key || signature.size() != kSignatureLength) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(signature), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(signature) + 32, 32, nullptr);
  // Once set0 succeeds, sig owns r and s. On failure they still belong to this function; freeing a
  // null one does nothing.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // A null der makes i2d_ECDSA_SIG allocate the buffer, which OPENSSL_free must release.
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  const bool valid = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                     EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLen), bytes(message), message.size()) == 1;
  OPENSSL_free(der);
  return valid;
}

}  // namespace zx::p256
