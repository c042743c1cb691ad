// Library behind vaultcore.h, on OpenSSL 3 (AES-GCM, P-256, HKDF, and Ed25519 and SHA-256
// through the support kit) and libsodium (X25519, random). Nothing here throws across the C boundary: every entry point
// catches and turns failures into a status and a thread-local text.
#include "standins/vaultcore/vaultcore.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "common/digest.hpp"
#include "common/ed25519.hpp"
#include "common/p256.hpp"

namespace {

// Each thread has its own text. Success does not clear it, so it says something about a call only
// when that call failed.
thread_local std::string g_last_error = "no error";
// Why the most recent constructor on this thread returned NULL, so that the failure of the
// next call on that NULL handle can say what really went wrong.
thread_local std::string g_load_failure;

// Returns the status it was given, so a check can record its text and leave in one statement.
int fail(int status, std::string text) {
  g_last_error = std::move(text);
  return status;
}
int invalid(std::string text) { return fail(VAULTCORE_INVALID_ARGUMENT, std::move(text)); }

// The text starts with the public function's name, as in "generate_ec_key: unknown key type". It
// is kept twice because later failures overwrite g_last_error while g_load_failure waits for
// null_handle.
template <class T>
T* fail_load(const char* function, std::string text) {
  g_last_error = std::string(function) + ": " + text;
  g_load_failure = g_last_error;
  return nullptr;
}

// If loading a 31-byte private key failed, signing with the resulting NULL reports "null
// Curve25519 key handle (ec_key_from_binary: private key must be 32 bytes, got 31)".
int null_handle(const char* what) {
  std::string text = std::string("null ") + what;
  if (!g_load_failure.empty()) text += " (" + g_load_failure + ")";
  return invalid(std::move(text));
}

// Clearing the load failure keeps an old constructor error from being blamed for a later NULL.
// Constructors do not call this, so when the first of two keys fails and the second loads, the
// first one's reason is still there.
int ok() {
  g_load_failure.clear();
  return VAULTCORE_OK;
}

// sodium_init returns 0 the first time, 1 when it was done before and -1 on failure. The static
// runs it once, even with several threads, and a failure is remembered for the life of the
// process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Runs an entry point's body; no exception (allocation failure) leaves the library.
template <class F>
int guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(VAULTCORE_FAILED, "out of memory");
  } catch (...) {
    return fail(VAULTCORE_FAILED, "internal error");
  }
}

// The counterpart of guarded for constructors: they have no status to return, so an exception
// becomes NULL with its reason kept for null_handle.
template <class T, class F>
T* guarded_ptr(const char* function, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail_load<T>(function, "out of memory");
  } catch (...) {
    return fail_load<T>(function, "internal error");
  }
}

// A byte array whose contents are wiped when it goes out of scope.
template <size_t N>
struct Secret {
  unsigned char b[N] = {};
  Secret() = default;
  // Copying is barred so that secret bytes do not spread to further arrays.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimized away.
  ~Secret() { OPENSSL_cleanse(b, N); }
};

// BIGNUMs here can hold private scalars, so they are wiped as they are freed.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One length serves both X25519 and Ed25519 public keys, which are 32 bytes each; a compressed
// P-256 point takes 33.
constexpr size_t kPubLen25519 = CURVE25519_PUB_KEY_LENGTH;
constexpr size_t kPubLenP256 = P256_PUB_KEY_LENGTH;
constexpr size_t kPrivLen = EC_PRIVATE_KEY_LENGTH;

// An empty message may arrive as a NULL pointer; the primitives want a valid address.
const unsigned char kEmpty[1] = {0};
const unsigned char* data_or_empty(const unsigned char* p) { return p ? p : kEmpty; }

}  // namespace

// A context works in one direction and for one message. Both flags are tested by aes_check before
// each update or finalize, and `finalized` is never reset.
struct vaultcore_aes_ctx {
  CipherCtx evp;
  bool encrypt = false;
  bool finalized = false;
};

// Constructors hand out a key only once `pub` is filled and, for P-256, `pkey` is built, so later
// calls use them without testing. The type and usage decide which of `pkey` and `signer` is set;
// an X25519 key has neither and works from the raw bytes.
struct vaultcore_ec_key {
  EC_KEY_TYPE type = CURVE_25519;
  EC_KEY_USAGE usage = SIGNATURE_USAGE;
  bool has_private = false;
  unsigned char priv[kPrivLen] = {};  // X25519 scalar, Ed25519 seed or P-256 scalar
  unsigned char pub[kPubLenP256] = {};
  Pkey pkey;  // P-256 only
  std::optional<zx::ed25519::PrivateKey> signer;  // a private Curve25519 signing key only

  vaultcore_ec_key() = default;
  vaultcore_ec_key(const vaultcore_ec_key&) = delete;
  vaultcore_ec_key& operator=(const vaultcore_ec_key&) = delete;
  ~vaultcore_ec_key() { OPENSSL_cleanse(priv, sizeof priv); }

  // The array is sized for the longer P-256 form, so a Curve25519 key uses only its first 32
  // bytes.
  size_t pub_len() const { return type == NIST_P256 ? kPubLenP256 : kPubLen25519; }
};

namespace {

// ---- P-256 helpers --------------------------------------------------------------------------

// One curve object for the process: building it costs more than the point arithmetic of a
// seal, and it is only read once made.
const EC_GROUP* p256_group() {
  // Initialization of a local static is thread-safe. If creating the group fails, the null stays,
  // so callers test for it.
  static const Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group.get();
}

// Builds the EVP key of a P-256 key object from its public point and, when present, scalar.
bool p256_build_pkey(vaultcore_ec_key& key, std::string& why) {
  // `pub` must already be filled, as the EVP key is made from the point and not from the scalar.
  // For a public key the scalar stays null and only the point is passed on.
  Bn scalar;
  if (key.has_private) {
    scalar.reset(BN_secure_new());
    if (!scalar || !BN_bin2bn(key.priv, kPrivLen, scalar.get()))
      return why = "cannot read P-256 scalar", false;
  }
  auto pkey = zx::p256::KeyFromPoint(std::string_view(reinterpret_cast<const char*>(key.pub), kPubLenP256),
                                     scalar.get());
  if (!pkey) return why = "cannot load P-256 key", false;
  // Ownership moves from the support kit's pointer to this file's own pointer type.
  key.pkey.reset(pkey.release());
  return true;
}

// Fills key.pub from key.priv, refusing scalars outside [1, n-1].
bool p256_public_from_scalar(vaultcore_ec_key& key, std::string& why) {
  const EC_GROUP* group = p256_group();
  Bn scalar(BN_secure_new());
  if (!group || !scalar || !BN_bin2bn(key.priv, kPrivLen, scalar.get()))
    return why = "out of memory", false;
  // Zero would give the point at infinity, and n+1 would act just like 1, giving one key two
  // encodings. Both ends are therefore refused instead of being reduced.
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0)
    return why = "P-256 private key is not a valid scalar", false;
  Point point(EC_POINT_new(group));
  // The scalar is in the generator's place and the other point and factor are null, so this
  // computes scalar times G.
  if (!point || EC_POINT_mul(group, point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_COMPRESSED, key.pub, kPubLenP256,
                         nullptr) != kPubLenP256)
    return why = "cannot compute P-256 public key", false;
  return true;
}

// p256_ecdh does not check points again, so a point from outside must pass here before
// p256_build_pkey makes a key of it.
bool p256_check_point(const unsigned char* pub, std::string& why) {
  const EC_GROUP* group = p256_group();
  Point point(group ? EC_POINT_new(group) : nullptr);
  if (!point) return why = "out of memory", false;
  // The first byte tells whether y is even (2) or odd (3), the two compressed forms. Decoding then
  // solves the curve equation for y and fails when that x has no point.
  if ((pub[0] != 0x02 && pub[0] != 0x03) ||
      EC_POINT_oct2point(group, point.get(), pub, kPubLenP256, nullptr) != 1)
    return why = "P-256 public key is not a compressed point on the curve", false;
  return true;
}

// A fresh scalar by rejection sampling, so it is uniform in [1, n-1].
bool p256_random_scalar(unsigned char* out) {
  const EC_GROUP* group = p256_group();
  Bn scalar(BN_secure_new());
  if (!group || !scalar) return false;
  // The order n lies just under 2^256, so about one draw in 2^32 is rejected and 64 tries run out
  // only if the random source is broken. Reducing a draw modulo n instead would favour small
  // scalars.
  for (int tries = 0; tries < 64; ++tries) {
    if (RAND_priv_bytes(out, kPrivLen) != 1) return false;
    if (!BN_bin2bn(out, kPrivLen, scalar.get())) return false;
    if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) < 0)
      return true;
  }
  return false;
}

// ---- key objects -----------------------------------------------------------------------------

// Completes a key object whose private half is set: derives the public half and any
// library state it needs.
bool finish_private(vaultcore_ec_key& key, std::string& why) {
  // The type, usage and `priv` must be set before this call. The flag goes first because
  // p256_build_pkey reads it to decide whether to include the scalar, and the public point is
  // computed before the EVP key that is built from it.
  key.has_private = true;
  if (key.type == NIST_P256) return p256_public_from_scalar(key, why) && p256_build_pkey(key, why);
  if (key.usage == ENCRYPTION_USAGE) {
    // Any 32 bytes will do as a scalar, since libsodium clamps a copy while multiplying. `priv`
    // keeps the bytes as given, and they are exported unchanged.
    if (crypto_scalarmult_base(key.pub, key.priv) != 0)
      return why = "cannot compute X25519 public key", false;
    return true;
  }
  // The private bytes are a seed here, from which the signing key is derived. The signer is kept
  // so that ec_sign need not derive it for each message.
  auto signer = zx::ed25519::PrivateKey::from_seed(
      std::string_view(reinterpret_cast<const char*>(key.priv), sizeof key.priv));
  if (!signer) return why = "cannot compute Ed25519 public key", false;
  std::memcpy(key.pub, signer->public_key().data(), kPubLen25519);
  key.signer = std::move(*signer);
  return true;
}

// The enums arrive through a C interface, where a caller can pass any integer, so their values are
// tested before use.
bool valid_type(int type) { return type == CURVE_25519 || type == NIST_P256; }
bool valid_usage(int usage) { return usage == SIGNATURE_USAGE || usage == ENCRYPTION_USAGE; }

// ---- key derivation for sealing --------------------------------------------------------------

constexpr unsigned char kHybridVersion = 1;
// Each offset builds on the one before: version at 0, KDF at 1, the X25519 ephemeral key at 2 to
// 33, the P-256 one at 34 to 66 and the IV from 67. The ciphertext and then the tag follow the
// header. Moving a field makes existing ciphertexts unreadable.
constexpr size_t kHeaderPrefix = 2;  // version, kdf
constexpr size_t kEphOffset = kHeaderPrefix;
constexpr size_t kEphP256Offset = kEphOffset + kPubLen25519;
constexpr size_t kIvOffset = kEphP256Offset + kPubLenP256;
constexpr size_t kHeaderLen = kIvOffset + AES_IV_LENGTH;
// This is how much longer a sealed message is than its plaintext, and so also the shortest input
// that can be opened.
constexpr size_t kOverhead = kHeaderLen + AES_TAG_LENGTH;
// Each derivation has its own label, so the same secrets give unrelated keys under the two. The
// labels are hashed without their closing zero byte, and changing one makes existing ciphertexts
// undecryptable.
const char kSha256Label[] = "vaultcore hybrid seal v1 sha256";
const char kHkdfLabel[] = "vaultcore hybrid seal v1 hkdf-sha256";

// Both key agreements, then the named KDF over the shared secrets and the transcript of both
// parties' public keys, so a ciphertext is bound to its recipient and its ephemeral keys.
bool derive_seal_key(KDF_TYPE kdf, const unsigned char* x25519_secret,
                     const unsigned char* p256_secret, const unsigned char* header,
                     const vaultcore_ec_key& recipient25519, const vaultcore_ec_key& recipientP256,
                     unsigned char* key_out) {
  // The transcript is 132 bytes: the first 67 of the header, then the recipient's 32-byte and
  // 33-byte public keys. The IV is left out here, as gcm authenticates it with the rest of the
  // header.
  unsigned char transcript[kIvOffset + kPubLen25519 + kPubLenP256];
  std::memcpy(transcript, header, kIvOffset);
  std::memcpy(transcript + kIvOffset, recipient25519.pub, kPubLen25519);
  std::memcpy(transcript + kIvOffset + kPubLen25519, recipientP256.pub, kPubLenP256);

  // Every field hashed here has a fixed length, so the joined bytes can be split in only one way
  // and no length prefixes are needed.
  if (kdf == KDF_SHA256) {
    auto text = [](const void* p, size_t n) { return std::string_view(static_cast<const char*>(p), n); };
    zx::digest::Sha256 h;
    h.update(text(kSha256Label, sizeof kSha256Label - 1));
    h.update(text(x25519_secret, 32));
    h.update(text(p256_secret, 32));
    h.update(text(transcript, sizeof transcript));
    std::string key = h.finish();
    std::memcpy(key_out, key.data(), key.size());
    // The digest is the key itself, so it is wiped before the string gives its memory back.
    OPENSSL_cleanse(key.data(), key.size());
    return true;
  }

  // The secrets are joined with P-256 first here, the reverse of the SHA-256 branch. Sealing and
  // opening share this function, so the order holds for both, but changing it would break stored
  // ciphertexts.
  Secret<64> ikm;
  std::memcpy(ikm.b, p256_secret, 32);
  std::memcpy(ikm.b + 32, x25519_secret, 32);
  std::unique_ptr<EVP_KDF, KdfFree> hkdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(hkdf ? EVP_KDF_CTX_new(hkdf.get()) : nullptr);
  if (!ctx) return false;
  // OpenSSL's parameter constructor takes a non-const pointer, hence the writable array. The size
  // 0 given with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.b, sizeof ikm.b),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kHkdfLabel),
                                        sizeof kHkdfLabel - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, transcript, sizeof transcript),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx.get(), key_out, AES_KEY_LENGTH, params) == 1;
}

// Every P-256 key object's point was checked on the curve when the object was made (a loaded
// public key and a ciphertext's ephemeral key by p256_check_point, a private key's from its
// scalar), which on this curve of cofactor 1 is the whole public-key check: it is not made again.
bool p256_ecdh(EVP_PKEY* own, EVP_PKEY* peer, unsigned char* out) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  // On entry this is the room in `out`, and afterwards it is the number of bytes written. The
  // shared secret is the x coordinate, 32 bytes on this curve.
  size_t len = 32;
  // The 0 passed with the peer turns off OpenSSL's own check of it, so a new caller must bring a
  // peer whose point has already been checked.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) == 1 &&
         EVP_PKEY_derive(ctx.get(), out, &len) == 1 && len == 32;
}

// One-shot AES-256-GCM with associated data; ciphertext and plaintext have equal length.
bool gcm(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* aad,
         size_t aad_len, const unsigned char* in, size_t len, unsigned char* out,
         unsigned char* tag) {
  // When decrypting, plaintext is written to `out` before the tag is compared, so a caller must
  // throw the output away if this returns false.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx) return false;
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // The order matters: the cipher is chosen first, then the IV length is set, and only then do the
  // key and IV go in. The update with a null output feeds the associated data, which must come
  // before the message.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, AES_IV_LENGTH, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key, iv) != 1 ||
      update(ctx.get(), nullptr, &n, aad, static_cast<int>(aad_len)) != 1)
    return false;
  // An empty message skips this step and is still authenticated through the associated data.
  if (len > 0 && update(ctx.get(), out, &n, in, static_cast<int>(len)) != 1) return false;
  // GCM gives no bytes at the final step; the array only provides a valid address.
  unsigned char last[AES_TAG_LENGTH];
  if (encrypt)
    return EVP_EncryptFinal_ex(ctx.get(), last, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, AES_TAG_LENGTH, tag) == 1;
  // The expected tag has to be set before the final call, because that call does the comparison.
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, AES_TAG_LENGTH, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), last, &n) == 1;
}

// Buffers handed to the caller carry their length in front, so vaultcore_free can wipe them.
constexpr size_t kBufferHeader = 16;

// The caller gets a pointer 16 bytes into the block, so it must go back through vaultcore_free and
// not through free. A length of 0 still gives a real buffer, so an empty plaintext is returned as
// a non-null pointer.
unsigned char* alloc_buffer(size_t len) {
  auto* base = static_cast<unsigned char*>(std::calloc(1, kBufferHeader + len));
  if (!base) return nullptr;
  std::memcpy(base, &len, sizeof len);
  return base + kBufferHeader;
}

// Checks shared by hybrid_encrypt and hybrid_decrypt.
int check_hybrid_args(EC_KEY_REF k25519, EC_KEY_REF kp256, const unsigned char* in,
                      uint64_t in_len, unsigned char** out, int32_t* out_len, KDF_TYPE kdf,
                      bool fips, bool need_private) {
  // The handles come first because the later checks read through them. Success returns the plain
  // constant and not ok(), which would drop a stored load failure before the operation itself has
  // succeeded.
  if (!k25519) return null_handle("Curve25519 key handle");
  if (!kp256) return null_handle("P-256 key handle");
  if (!out || !out_len) return invalid("null output pointer");
  if (!in && in_len > 0) return invalid("null input");
  if (k25519->type != CURVE_25519 || kp256->type != NIST_P256)
    return invalid("keys must be a Curve25519 key and a P-256 key, in that order");
  if (k25519->usage != ENCRYPTION_USAGE || kp256->usage != ENCRYPTION_USAGE)
    return invalid("hybrid sealing needs keys of encryption usage");
  if (need_private && (!k25519->has_private || !kp256->has_private))
    return invalid("hybrid decryption needs private keys");
  if (kdf != KDF_SHA256 && kdf != KDF_FIPS) return invalid("unknown key derivation function");
  // FIPS mode does not choose a derivation for the caller; any other than KDF_FIPS is refused.
  if (fips && kdf != KDF_FIPS) return invalid("FIPS mode requires the FIPS key derivation");
  return VAULTCORE_OK;
}

int hybrid_encrypt_impl(EC_KEY_REF k25519, EC_KEY_REF kp256, const unsigned char* in,
                        uint64_t in_len, unsigned char** out, int32_t* out_len, KDF_TYPE kdf) {
  // The total must fit the int32_t length output. Subtracting from the limit avoids the wrap that
  // in_len + kOverhead could suffer for a huge in_len.
  if (in_len > static_cast<uint64_t>(INT32_MAX) - kOverhead)
    return invalid("input too long");
  const size_t total = kOverhead + in_len;
  unsigned char* buf = alloc_buffer(total);
  if (!buf) return fail(VAULTCORE_FAILED, "out of memory");
  // Every early return below wipes and frees the buffer through this holder. The outputs are
  // written only at the end, so a failed call leaves them untouched.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> holder(buf, vaultcore_free);

  // The header is filled in place before the derivation and the encryption, since both read it
  // from the buffer.
  buf[0] = kHybridVersion;
  buf[1] = static_cast<unsigned char>(kdf);

  // Ephemeral halves.
  vaultcore_ec_key eph25519;
  // Both ephemeral keys are made anew for each message, so each one is sealed under its own key.
  // Their private halves are wiped by the destructor on every way out.
  eph25519.type = CURVE_25519;
  eph25519.usage = ENCRYPTION_USAGE;
  randombytes_buf(eph25519.priv, kPrivLen);
  vaultcore_ec_key ephP256;
  ephP256.type = NIST_P256;
  ephP256.usage = ENCRYPTION_USAGE;
  std::string why;
  if (!p256_random_scalar(ephP256.priv)) return fail(VAULTCORE_FAILED, "random source failed");
  if (!finish_private(eph25519, why) || !finish_private(ephP256, why))
    return fail(VAULTCORE_FAILED, why);
  std::memcpy(buf + kEphOffset, eph25519.pub, kPubLen25519);
  std::memcpy(buf + kEphP256Offset, ephP256.pub, kPubLenP256);
  if (RAND_bytes(buf + kIvOffset, AES_IV_LENGTH) != 1)
    return fail(VAULTCORE_FAILED, "random source failed");

  Secret<32> x_secret, p_secret, key;
  // libsodium returns nonzero when the shared secret is all zero, which happens when the public
  // key is a low-order point.
  if (crypto_scalarmult(x_secret.b, eph25519.priv, k25519->pub) != 0)
    return fail(VAULTCORE_FAILED, "X25519 key agreement failed (low-order public key)");
  if (!p256_ecdh(ephP256.pkey.get(), kp256->pkey.get(), p_secret.b))
    return fail(VAULTCORE_FAILED, "P-256 key agreement failed");
  if (!derive_seal_key(kdf, x_secret.b, p_secret.b, buf, *k25519, *kp256, key.b))
    return fail(VAULTCORE_FAILED, "key derivation failed");
  // The whole header, IV included, is the associated data, so changing any byte of it makes
  // opening fail. For a 5-byte plaintext, the ciphertext takes 5 bytes at kHeaderLen and the tag
  // starts at kHeaderLen + 5.
  if (!gcm(true, key.b, buf + kIvOffset, buf, kHeaderLen, data_or_empty(in), in_len,
           buf + kHeaderLen, buf + kHeaderLen + in_len))
    return fail(VAULTCORE_FAILED, "AES-GCM encryption failed");

  *out = holder.release();
  *out_len = static_cast<int32_t>(total);
  return ok();
}

int hybrid_decrypt_impl(EC_KEY_REF k25519, EC_KEY_REF kp256, const unsigned char* in,
                        uint64_t in_len, unsigned char** out, int32_t* out_len, KDF_TYPE kdf) {
  // This comes before any byte is read and also covers a NULL input, which the argument check lets
  // through only with length 0. Exactly kOverhead bytes is valid and stands for an empty message.
  if (in_len < kOverhead) return fail(VAULTCORE_FAILED, "hybrid ciphertext too short");
  if (in_len > static_cast<uint64_t>(INT32_MAX)) return invalid("input too long");
  // A ciphertext that cannot be read counts as VAULTCORE_FAILED, while a mistake in the call's own
  // arguments is VAULTCORE_INVALID_ARGUMENT.
  if (in[0] != kHybridVersion)
    return fail(VAULTCORE_FAILED,
                "unsupported hybrid ciphertext version " + std::to_string(in[0]));
  // The ciphertext does not pick the derivation. Its byte must agree with the caller's choice,
  // which check_hybrid_args has already held against FIPS mode.
  if (in[1] != kdf)
    return fail(VAULTCORE_FAILED,
                "hybrid ciphertext was sealed with another key derivation function");

  // Only the public half is filled in. `has_private` stays false, so p256_build_pkey loads the
  // point without a scalar.
  vaultcore_ec_key ephP256;
  ephP256.type = NIST_P256;
  std::memcpy(ephP256.pub, in + kEphP256Offset, kPubLenP256);
  std::string why;
  // The point is checked before a key is built from it; a failed check skips the build and leaves
  // its reason in `why`.
  if (!p256_check_point(ephP256.pub, why) || !p256_build_pkey(ephP256, why))
    return fail(VAULTCORE_FAILED, "hybrid ciphertext: ephemeral " + why);

  Secret<32> x_secret, p_secret, key;
  // The recipient's private key with the ephemeral public key gives the same secret that sealing
  // got from the ephemeral private key and the recipient's public key.
  if (crypto_scalarmult(x_secret.b, k25519->priv, in + kEphOffset) != 0)
    return fail(VAULTCORE_FAILED, "X25519 key agreement failed (low-order public key)");
  if (!p256_ecdh(kp256->pkey.get(), ephP256.pkey.get(), p_secret.b))
    return fail(VAULTCORE_FAILED, "P-256 key agreement failed");
  if (!derive_seal_key(kdf, x_secret.b, p_secret.b, in, *k25519, *kp256, key.b))
    return fail(VAULTCORE_FAILED, "key derivation failed");

  // The length check above keeps this from going below zero; an input of kOverhead + 5 bytes gives
  // 5.
  const size_t len = in_len - kOverhead;
  unsigned char* buf = alloc_buffer(len);
  if (!buf) return fail(VAULTCORE_FAILED, "out of memory");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> holder(buf, vaultcore_free);
  unsigned char tag[AES_TAG_LENGTH];
  // The tag is copied because gcm takes a writable pointer, while the input is const.
  std::memcpy(tag, in + kHeaderLen + len, AES_TAG_LENGTH);
  // If the tag does not match, the holder wipes the plaintext already written, and the caller
  // never gets a pointer to it.
  if (!gcm(false, key.b, in + kIvOffset, in, kHeaderLen, in + kHeaderLen, len, buf, tag))
    return fail(VAULTCORE_FAILED, "hybrid ciphertext does not authenticate");

  *out = holder.release();
  *out_len = static_cast<int32_t>(len);
  return ok();
}

// ---- signatures ------------------------------------------------------------------------------

int check_sign_keys(EC_KEY_REF k25519, EC_KEY_REF kp256, const unsigned char* msg,
                    uint64_t msg_len, const void* signature, bool need_private) {
  // The signature is taken as a const void pointer because it is only tested for null, which lets
  // the check serve both the output of ec_sign and the input of ec_verify.
  if (!k25519) return null_handle("Curve25519 key handle");
  if (!kp256) return null_handle("P-256 key handle");
  if (!signature) return invalid("null signature buffer");
  if (!msg && msg_len > 0) return invalid("null message");
  if (k25519->type != CURVE_25519 || kp256->type != NIST_P256)
    return invalid("keys must be a Curve25519 key and a P-256 key, in that order");
  if (k25519->usage != SIGNATURE_USAGE || kp256->usage != SIGNATURE_USAGE)
    return invalid("signing needs keys of signature usage");
  if (need_private && (!k25519->has_private || !kp256->has_private))
    return invalid("signing needs private keys");
  return VAULTCORE_OK;
}

bool ecdsa_sign(EVP_PKEY* key, const unsigned char* msg, size_t len, unsigned char* out) {
  MdCtx md(EVP_MD_CTX_new());
  // A DER signature for P-256 is at most 72 bytes: 2 for the sequence and, for each of two
  // integers, 2 of header and up to 33 of value.
  unsigned char der[80];
  size_t der_len = sizeof der;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), der, &der_len, msg, len) != 1)
    return false;
  const unsigned char* p = der;
  // DER integers vary in length, so r and s are taken out and rewritten as 32 bytes each. An r of
  // 31 bytes gets one leading zero, which keeps s at offset 32.
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to `sig`: they must not be freed here, and it has to outlive their use.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return BN_bn2binpad(r, out, 32) == 32 && BN_bn2binpad(s, out + 32, 32) == 32;
}

// ---- AES contexts ----------------------------------------------------------------------------

AES_REF aes_init(const char* function, bool encrypt, const unsigned char* key,
                 const unsigned char* iv) {
  // Failures carry the name of the public function that was called, which is why it is passed in.
  if (!key) return fail_load<vaultcore_aes_ctx>(function, "null key");
  if (!iv) return fail_load<vaultcore_aes_ctx>(function, "null IV");
  auto ctx = std::make_unique<vaultcore_aes_ctx>();
  ctx->encrypt = encrypt;
  ctx->evp.reset(EVP_CIPHER_CTX_new());
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (!ctx->evp || init(ctx->evp.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->evp.get(), EVP_CTRL_GCM_SET_IVLEN, AES_IV_LENGTH, nullptr) != 1 ||
      init(ctx->evp.get(), nullptr, nullptr, key, iv) != 1)
    return fail_load<vaultcore_aes_ctx>(function, "cannot start AES-256-GCM");
  // From here the caller owns the context and releases it with aes_free.
  return ctx.release();
}

// The null test comes first, as the other two read the context. The direction test keeps an
// encryption context from being fed to the decrypt calls, and the other way round.
int aes_check(AES_REF ctx, bool encrypt) {
  if (!ctx) return null_handle("AES context");
  if (ctx->encrypt != encrypt)
    return invalid(encrypt ? "context is a decryption context" : "context is an encryption context");
  if (ctx->finalized) return invalid("context already finalized");
  return VAULTCORE_OK;
}

int aes_update(AES_REF ctx, bool encrypt, unsigned char* out, int32_t* out_len,
               const unsigned char* in, uint64_t in_len) {
  if (int st = aes_check(ctx, encrypt); st != VAULTCORE_OK) return st;
  // Both output pointers are required even when there is no input, because the length is still
  // written.
  if (!out || !out_len) return invalid("null output buffer");
  if (!in && in_len > 0) return invalid("null input");
  // OpenSSL takes the length as an int, so a single call is bounded; a longer message has to be
  // split over several calls.
  if (in_len > static_cast<uint64_t>(INT32_MAX) - AES_TAG_LENGTH) return invalid("input too long");
  int n = 0;
  const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // With empty input OpenSSL is not called, and the reported length is 0.
  if (in_len > 0 && update(ctx->evp.get(), out, &n, in, static_cast<int>(in_len)) != 1)
    return fail(VAULTCORE_FAILED, "AES-GCM update failed");
  *out_len = n;
  return ok();
}

}  // namespace

extern "C" {

AES_REF aes_encrypt_init(const unsigned char* key, unsigned char* iv_out) {
  return guarded_ptr<vaultcore_aes_ctx>("aes_encrypt_init", [&]() -> AES_REF {
    if (!iv_out) return fail_load<vaultcore_aes_ctx>("aes_encrypt_init", "null IV buffer");
    unsigned char iv[AES_IV_LENGTH];
    if (RAND_bytes(iv, sizeof iv) != 1)
      return fail_load<vaultcore_aes_ctx>("aes_encrypt_init", "random source failed");
    AES_REF ctx = aes_init("aes_encrypt_init", true, key, iv);
    // The IV is handed out only once the context exists, so a failed call leaves the caller's
    // buffer as it was.
    if (ctx) std::memcpy(iv_out, iv, sizeof iv);
    return ctx;
  });
}

// The caller must not use the same IV twice under one key. In GCM, a repeat exposes the XOR of the
// two plaintexts and makes forged tags possible.
AES_REF aes_encrypt_init_with_iv(const unsigned char* key, const unsigned char* iv) {
  return guarded_ptr<vaultcore_aes_ctx>("aes_encrypt_init_with_iv", [&] {
    return aes_init("aes_encrypt_init_with_iv", true, key, iv);
  });
}

int aes_encrypt_update(AES_REF ctx, unsigned char* out, int32_t* out_len, const unsigned char* in,
                       uint64_t in_len) {
  return guarded([&] { return aes_update(ctx, true, out, out_len, in, in_len); });
}

int aes_encrypt_finalize(AES_REF ctx, unsigned char* out, int32_t* out_len, unsigned char* tag) {
  return guarded([&] {
    if (int st = aes_check(ctx, true); st != VAULTCORE_OK) return st;
    // Null buffers are refused before the context is marked, so the call can be repeated with
    // proper ones.
    if (!out || !out_len || !tag) return invalid("null output buffer");
    // The mark is set before the work, so the context is closed even if finalizing fails.
    ctx->finalized = true;
    int n = 0;
    if (EVP_EncryptFinal_ex(ctx->evp.get(), out, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx->evp.get(), EVP_CTRL_GCM_GET_TAG, AES_TAG_LENGTH, tag) != 1)
      return fail(VAULTCORE_FAILED, "AES-GCM finalize failed");
    *out_len = n;
    return ok();
  });
}

AES_REF aes_decrypt_init(const unsigned char* key, const unsigned char* iv) {
  return guarded_ptr<vaultcore_aes_ctx>("aes_decrypt_init",
                                        [&] { return aes_init("aes_decrypt_init", false, key, iv); });
}

// The plaintext written here is not yet authenticated. It must not be acted on until
// aes_decrypt_finalize has returned VAULTCORE_OK for the whole message.
int aes_decrypt_update(AES_REF ctx, unsigned char* out, int32_t* out_len, const unsigned char* in,
                       uint64_t in_len) {
  return guarded([&] { return aes_update(ctx, false, out, out_len, in, in_len); });
}

int aes_decrypt_finalize(AES_REF ctx, const unsigned char* tag) {
  return guarded([&] {
    if (int st = aes_check(ctx, false); st != VAULTCORE_OK) return st;
    if (!tag) return invalid("null tag");
    ctx->finalized = true;
    // OpenSSL takes the tag through a non-const pointer, so it gets a copy of the caller's const
    // bytes.
    unsigned char copy[AES_TAG_LENGTH];
    std::memcpy(copy, tag, sizeof copy);
    unsigned char last[AES_TAG_LENGTH];
    int n = 0;
    // The tag goes in first, and the final call then compares it with the one computed over the
    // updates.
    if (EVP_CIPHER_CTX_ctrl(ctx->evp.get(), EVP_CTRL_GCM_SET_TAG, AES_TAG_LENGTH, copy) != 1 ||
        EVP_DecryptFinal_ex(ctx->evp.get(), last, &n) != 1)
      return fail(VAULTCORE_FAILED, "message authentication failed");
    return ok();
  });
}

// Deleting a null pointer does nothing, so the result of a failed init may be passed here.
void aes_free(AES_REF ctx) { delete ctx; }

EC_KEY_REF generate_ec_key(EC_KEY_TYPE type, EC_KEY_USAGE usage) {
  return guarded_ptr<vaultcore_ec_key>("generate_ec_key", [&]() -> EC_KEY_REF {
    if (!sodium_ready()) return fail_load<vaultcore_ec_key>("generate_ec_key", "libsodium unavailable");
    if (!valid_type(type)) return fail_load<vaultcore_ec_key>("generate_ec_key", "unknown key type");
    if (!valid_usage(usage))
      return fail_load<vaultcore_ec_key>("generate_ec_key", "unknown key usage");
    auto key = std::make_unique<vaultcore_ec_key>();
    key->type = type;
    key->usage = usage;
    // A P-256 scalar must fall below the curve order and so needs sampling with rejection. For
    // Curve25519 any 32 bytes serve, as an X25519 scalar or as an Ed25519 seed.
    if (type == NIST_P256) {
      if (!p256_random_scalar(key->priv))
        return fail_load<vaultcore_ec_key>("generate_ec_key", "random source failed");
    } else {
      randombytes_buf(key->priv, kPrivLen);
    }
    std::string why;
    if (!finish_private(*key, why)) return fail_load<vaultcore_ec_key>("generate_ec_key", why);
    return key.release();
  });
}

int ec_key_to_binary(EC_KEY_REF key, EC_KEY_TYPE type, unsigned char* out, uint64_t len,
                     bool private_key) {
  return guarded([&] {
    if (!key) return null_handle("key handle");
    if (!out) return invalid("null output buffer");
    // The caller names the type it expects, so a mixed-up handle is caught here and not later
    // through bytes of the wrong kind.
    if (type != key->type) return invalid("key type does not match the key object");
    if (private_key) {
      if (!key->has_private) return invalid("key object holds no private key");
      // Lengths must match exactly. A larger buffer is refused too, because the call has no way to
      // report how many bytes it wrote.
      if (len != kPrivLen)
        return invalid("private key buffer must be 32 bytes, got " + std::to_string(len));
      std::memcpy(out, key->priv, kPrivLen);
      return ok();
    }
    if (len != key->pub_len())
      return invalid("public key buffer must be " + std::to_string(key->pub_len()) +
                     " bytes, got " + std::to_string(len));
    std::memcpy(out, key->pub, key->pub_len());
    return ok();
  });
}

EC_KEY_REF ec_key_from_binary(const unsigned char* in, uint64_t len, EC_KEY_TYPE type,
                              EC_KEY_USAGE usage, bool private_key) {
  static const char* fn = "ec_key_from_binary";
  return guarded_ptr<vaultcore_ec_key>(fn, [&]() -> EC_KEY_REF {
    if (!sodium_ready()) return fail_load<vaultcore_ec_key>(fn, "libsodium unavailable");
    if (!in) return fail_load<vaultcore_ec_key>(fn, "null input");
    if (!valid_type(type)) return fail_load<vaultcore_ec_key>(fn, "unknown key type");
    if (!valid_usage(usage)) return fail_load<vaultcore_ec_key>(fn, "unknown key usage");
    auto key = std::make_unique<vaultcore_ec_key>();
    key->type = type;
    key->usage = usage;
    // Private keys are 32 bytes for both types, while a public key is 32 for Curve25519 and 33 for
    // P-256.
    const size_t want = private_key ? kPrivLen : key->pub_len();
    if (len != want)
      return fail_load<vaultcore_ec_key>(fn, std::string(private_key ? "private" : "public") +
                                                 " key must be " + std::to_string(want) +
                                                 " bytes, got " + std::to_string(len));
    std::string why;
    if (private_key) {
      // Only the private bytes are given. The public half is computed from them, so the two cannot
      // disagree.
      std::memcpy(key->priv, in, kPrivLen);
      if (!finish_private(*key, why)) return fail_load<vaultcore_ec_key>(fn, why);
    } else {
      // A Curve25519 public key is only copied. A low-order X25519 one therefore loads, and
      // hybrid_encrypt fails later at the key agreement.
      std::memcpy(key->pub, in, want);
      if (type == NIST_P256 && (!p256_check_point(key->pub, why) || !p256_build_pkey(*key, why)))
        return fail_load<vaultcore_ec_key>(fn, why);
    }
    return key.release();
  });
}

void ec_key_free(EC_KEY_REF key) { delete key; }

int ec_sign(EC_KEY_REF curve25519_key, EC_KEY_REF p256_key, const unsigned char* msg,
            uint64_t msg_len, unsigned char* signature) {
  return guarded([&] {
    if (int st = check_sign_keys(curve25519_key, p256_key, msg, msg_len, signature, true);
        st != VAULTCORE_OK)
      return st;
    const unsigned char* m = data_or_empty(msg);
    // Both halves are built in a local array and copied out at the end, so a failure in the second
    // does not leave the caller with half a signature.
    unsigned char sig[HYBRID_SIGNATURE_LENGTH];
    // Every private Curve25519 signing key has its signer (finish_private).
    auto ed = curve25519_key->signer->sign(std::string_view(reinterpret_cast<const char*>(m), msg_len));
    if (!ed) return fail(VAULTCORE_FAILED, "Ed25519 signing failed");
    std::memcpy(sig, ed->data(), 64);
    // The ECDSA half signs the same message on its own and fills the 64 bytes after the Ed25519
    // half.
    if (!ecdsa_sign(p256_key->pkey.get(), m, msg_len, sig + 64))
      return fail(VAULTCORE_FAILED, "ECDSA signing failed");
    std::memcpy(signature, sig, sizeof sig);
    return ok();
  });
}

// Both halves must verify over the same message; one good half is not enough. Keys holding only
// public halves are accepted.
int ec_verify(EC_KEY_REF curve25519_key, EC_KEY_REF p256_key, const unsigned char* msg,
              uint64_t msg_len, const unsigned char* signature) {
  return guarded([&] {
    if (int st = check_sign_keys(curve25519_key, p256_key, msg, msg_len, signature, false);
        st != VAULTCORE_OK)
      return st;
    const unsigned char* m = data_or_empty(msg);
    if (!zx::ed25519::verify(std::string_view(reinterpret_cast<const char*>(curve25519_key->pub), kPubLen25519),
                             std::string_view(reinterpret_cast<const char*>(m), msg_len),
                             std::string_view(reinterpret_cast<const char*>(signature), 64)))
      return fail(VAULTCORE_FAILED, "Ed25519 signature does not verify");
    if (!zx::p256::Verify(p256_key->pkey.get(), std::string_view(reinterpret_cast<const char*>(m), msg_len),
                          std::string_view(reinterpret_cast<const char*>(signature) + 64, zx::p256::kSignatureLength)))
      return fail(VAULTCORE_FAILED, "ECDSA signature does not verify");
    return ok();
  });
}

// On success `*out` belongs to the caller, who gives it back with vaultcore_free. Arguments are
// checked in full before the implementation runs, which then uses the handles without testing
// them.
int hybrid_encrypt(EC_KEY_REF curve25519_key, EC_KEY_REF p256_key, const unsigned char* in,
                   uint64_t in_len, unsigned char** out, int32_t* out_len, KDF_TYPE kdf,
                   bool fips) {
  return guarded([&] {
    if (int st = check_hybrid_args(curve25519_key, p256_key, in, in_len, out, out_len, kdf, fips,
                                   false);
        st != VAULTCORE_OK)
      return st;
    return hybrid_encrypt_impl(curve25519_key, p256_key, in, in_len, out, out_len, kdf);
  });
}

int hybrid_decrypt(EC_KEY_REF curve25519_key, EC_KEY_REF p256_key, const unsigned char* in,
                   uint64_t in_len, unsigned char** out, int32_t* out_len, KDF_TYPE kdf,
                   bool fips) {
  return guarded([&] {
    if (int st = check_hybrid_args(curve25519_key, p256_key, in, in_len, out, out_len, kdf, fips,
                                   true);
        st != VAULTCORE_OK)
      return st;
    return hybrid_decrypt_impl(curve25519_key, p256_key, in, in_len, out, out_len, kdf);
  });
}

void vaultcore_free(unsigned char* buffer) {
  if (!buffer) return;
  // Only a pointer made by alloc_buffer has its length stored 16 bytes in front; any other pointer
  // would give a false length and a false start to free.
  unsigned char* base = buffer - kBufferHeader;
  size_t len = 0;
  std::memcpy(&len, base, sizeof len);
  // The length must be read before this, because the wipe covers the header as well as the
  // contents.
  OPENSSL_cleanse(base, kBufferHeader + len);
  std::free(base);
}

// The pointer leads into this thread's own string, so it holds only until the next failure on the
// same thread replaces the text; copy it to keep it longer.
const char* vaultcore_last_error(void) { return g_last_error.c_str(); }

}  // extern "C"
