/*
 * Wraps a native crypto library's handles, raw pointers and status numbers in length-checked calls
 * that return a Result or a Status. Data follows one path: sizes are checked, keys are copied into
 * heap buffers that wipe themselves, the library is called, and any status other than 1 becomes an
 * error carrying the library's own text. Hybrid operations come in two forms, from key bytes and
 * from an imported HybridKey, and both end in the same helpers, hybridWith, signWith and
 * verifyWith. Those helpers borrow the key handles; EcKey objects own them. Nothing is kept
 * between calls except what a HybridKey holds.
 */
#include "drive/filesync_daemon/fips/fips.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "standins/vaultcore/vaultcore.h"

namespace zx::fips {

// The header states its sizes as plain constants so that its users need not include the library.
// These checks stop the build if the two sets ever drift apart, since buffers are sized from the
// header's values and filled by the library.
static_assert(aesKeyLength == AES_KEY_LENGTH);
static_assert(ivLength == AES_IV_LENGTH);
static_assert(gcmTagLength == AES_TAG_LENGTH);
static_assert(ecPrivateKeyLength == EC_PRIVATE_KEY_LENGTH);
static_assert(curve25519PubKeyLength == CURVE25519_PUB_KEY_LENGTH);
static_assert(p256PubKeyLength == P256_PUB_KEY_LENGTH);
// 64 + 64 = 128: signWith allocates this much for both halves together.
static_assert(hybridSignatureLength == ed25519SignatureLength + ecdsaSignatureLength);

int CType(keyType t) { return t == NistP256 ? NIST_P256 : CURVE_25519; }
int CType(keyUsage u) { return u == EncryptionUsage ? ENCRYPTION_USAGE : SIGNATURE_USAGE; }
int CType(keyDerivationFunction k) { return k == KdfFips ? KDF_FIPS : KDF_SHA256; }

// There is no default case, so a compiler can warn when an enumerator is added but not handled. A
// value outside the enum falls through to 0.
std::size_t keyLen(keyType t) {
  switch (t) {
    case Curve25519: return curve25519PubKeyLength;
    case NistP256: return p256PubKeyLength;
  }
  return 0;
}

namespace {

// CType gives a plain int, which C++ does not convert to an enum by itself, so these casts sit
// between it and the library's signatures.
EC_KEY_TYPE libType(keyType t) { return static_cast<EC_KEY_TYPE>(CType(t)); }
EC_KEY_USAGE libUsage(keyUsage u) { return static_cast<EC_KEY_USAGE>(CType(u)); }
KDF_TYPE libKdf(keyDerivationFunction k) { return static_cast<KDF_TYPE>(CType(k)); }

// A buffer in the library-side heap. Keys and plaintexts pass through these, so the bytes
// are wiped before the memory goes back. Never holds a null pointer, even when empty.
class UnsignedArr {
 public:
  static UnsignedArr newUnsignedArr(ByteView in) {
    UnsignedArr a(in.size());
    // An empty view may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (!in.empty()) std::memcpy(a.p_, in.data(), in.size());
    return a;
  }
  // For outputs: the library fills the buffer through Uchar() and the caller then takes a copy
  // with bytes().
  static UnsignedArr zeroed(std::size_t size) { return UnsignedArr(size); }

  // The source gives up its pointer, so only one of the two objects wipes and frees the block.
  // Copying is deleted for the same reason.
  UnsignedArr(UnsignedArr&& o) noexcept : p_(o.p_), size_(o.size_) {
    o.p_ = nullptr;
    o.size_ = 0;
  }
  UnsignedArr(const UnsignedArr&) = delete;
  UnsignedArr& operator=(const UnsignedArr&) = delete;
  UnsignedArr& operator=(UnsignedArr&&) = delete;
  ~UnsignedArr() { Free(); }

  unsigned char* Uchar() const { return p_; }
  std::int64_t size() const { return size_; }
  std::uint64_t usize() const { return static_cast<std::uint64_t>(size_); }
  // The first n bytes (n is at most size).
  Bytes bytes(std::size_t n) const { return Bytes(p_, p_ + n); }
  Bytes bytes() const { return bytes(static_cast<std::size_t>(size_)); }

  // The order matters: the wipe needs both the pointer and the size, so they are reset last. A
  // second call finds a null pointer and does nothing. sodium_memzero is used because a plain
  // memset just before a free may be optimised away.
  void Free() {
    if (!p_) return;
    sodium_memzero(p_, static_cast<std::size_t>(size_));
    std::free(p_);
    p_ = nullptr;
    size_ = 0;
  }

 private:
  // At least one byte is requested, because calloc may return null for a size of zero and that
  // would look like running out of memory. For size 0 this allocates 1 byte while size_ stays 0,
  // so the library gets a usable pointer and a length of 0.
  explicit UnsignedArr(std::size_t size)
      : p_(static_cast<unsigned char*>(std::calloc(std::max<std::size_t>(size, 1), 1))),
        size_(static_cast<std::int64_t>(size)) {
    if (!p_) throw std::bad_alloc();
  }

  unsigned char* p_;
  std::int64_t size_;
};

}  // namespace

// Library handles, released through the library on every way out.
struct EcKey {
  // May be null after a failed load. The functions that take key bytes do not test it: they pass
  // it on, and the next library call reports the failure. HybridKey::Import does test it, since
  // its keys are used much later.
  EC_KEY_REF ref;
  explicit EcKey(EC_KEY_REF r) : ref(r) {}
  EcKey(const EcKey&) = delete;
  EcKey& operator=(const EcKey&) = delete;
  ~EcKey() { ec_key_free(ref); }
};

namespace {

// Declared after the key copy in both AES functions, so it is destroyed first: the context is gone
// before the key bytes it was made from are wiped.
struct AesCtx {
  AES_REF ref;
  explicit AesCtx(AES_REF r) : ref(r) {}
  AesCtx(const AesCtx&) = delete;
  AesCtx& operator=(const AesCtx&) = delete;
  ~AesCtx() { aes_free(ref); }
};

// Holds an output that the library allocates itself and hands back through &p. Such memory has to
// return through vaultcore_free, not std::free, which is why UnsignedArr cannot hold it.
struct LibBuffer {
  unsigned char* p = nullptr;
  LibBuffer() = default;
  LibBuffer(const LibBuffer&) = delete;
  LibBuffer& operator=(const LibBuffer&) = delete;
  ~LibBuffer() { vaultcore_free(p); }
};

// The error of a failed library call: "<where> status <n>, error: <library text>".
std::unexpected<Error> libFailure(std::string_view where, int status) {
  // vaultcore_last_error takes no call to ask about, so the text must be fetched before the
  // library is used again. Callers write "return libFailure(...)", which builds the error before
  // their local handles are destroyed and released through the library.
  return fail(fmt::format("{} status {}, error: {}", where, status, vaultcore_last_error()));
}

// The library reads fixed sizes it is not told, so wrong lengths stop here.
Status checkLen(std::string_view op, std::string_view what, ByteView v, std::size_t want) {
  // Longer input is refused as well as shorter. A 31-byte AES key gives "AesEncrypt: invalid key
  // length 31 (want 32)".
  if (v.size() == want) return {};
  return fail(fmt::format("{}: invalid {} length {} (want {})", op, what, v.size(), want));
}

// The key copy is wiped when this returns, while the handle lives on. The caller owns that handle
// and must give it to an EcKey. A failed parse is not reported here.
EC_KEY_REF load(ByteView key, keyType type, keyUsage usage, bool isPrivate) {
  UnsignedArr k = UnsignedArr::newUnsignedArr(key);
  return ec_key_from_binary(k.Uchar(), k.usize(), libType(type), libUsage(usage), isPrivate);
}

// A message for the library: read in place, as the library only reads it. Never null, even
// when empty.
const unsigned char* inPlace(ByteView in) {
  // Static, so that the address stays valid after the return. It is const and only ever read, so
  // threads can share it.
  static const unsigned char none = 0;
  return in.empty() ? &none : in.data();
}

// Shared core of all four seal and unseal functions. The handles are borrowed: public keys when
// sealing, private keys when unsealing, both made for EncryptionUsage.
Result<Bytes> hybridWith(bool seal, EC_KEY_REF c, EC_KEY_REF p, ByteView input, bool useFipsDerivation) {
  const std::string_view op = seal ? "HybridSeal" : "HybridUnseal";
  UnsignedArr in = UnsignedArr::newUnsignedArr(input);
  const keyDerivationFunction kdf = useFipsDerivation ? KdfFips : KdfSha256;

  LibBuffer out;
  std::int32_t n = 0;
  const auto call = seal ? hybrid_encrypt : hybrid_decrypt;
  // The derivation goes in twice, as an enum and as a flag. Both come from useFipsDerivation, so
  // they cannot disagree.
  const int st = call(c, p, in.Uchar(), in.usize(), &out.p, &n, libKdf(kdf), useFipsDerivation);
  if (st != 1)
    return libFailure(seal ? "HybridSeal: C.hybrid_encrypt()" : "HybridUnseal: C.hybrid_decrypt()",
                      st);
  // n is signed and set by the library. A negative count, or a positive one with no buffer, would
  // make the pointer range below invalid.
  if (n < 0 || (n > 0 && !out.p))
    return fail(fmt::format("{}: library returned an invalid output ({} bytes)", op, n));
  // Zero bytes is a valid result, as when a sealed empty plaintext is opened. The pointer is then
  // left alone, as it may be null.
  return n == 0 ? Bytes{} : Bytes(out.p, out.p + n);
}

Result<Bytes> hybrid(bool seal, ByteView k25519, ByteView kp256, ByteView input,
                     bool useFipsDerivation) {
  const std::string_view op = seal ? "HybridSeal" : "HybridUnseal";
  // Only the P-256 length depends on the direction: 33 bytes for the public key, 32 for the
  // private one. A Curve25519 key has 32 bytes either way, so one constant serves both checks
  // below.
  const std::size_t p256Len = seal ? p256PubKeyLength : ecPrivateKeyLength;
  const char* what25519 = seal ? "Curve25519 public key" : "Curve25519 private key";
  const char* whatP256 = seal ? "P-256 public key" : "P-256 private key";
  if (auto s = checkLen(op, what25519, k25519, curve25519PubKeyLength); !s) return fail(s.error());
  if (auto s = checkLen(op, whatP256, kp256, p256Len); !s) return fail(s.error());

  const bool isPrivate = !seal;
  // A key of the right length can still be malformed. Its null handle goes on to hybridWith, where
  // the library call fails and brings the reason along.
  EcKey c(load(k25519, Curve25519, EncryptionUsage, isPrivate));
  EcKey p(load(kp256, NistP256, EncryptionUsage, isPrivate));
  return hybridWith(seal, c.ref, p.ref, input, useFipsDerivation);
}

Result<Bytes> signWith(EC_KEY_REF c, EC_KEY_REF p, ByteView message) {
  // ec_sign is not told how large the buffer is, so it must have room for the full 128 bytes.
  UnsignedArr sig = UnsignedArr::zeroed(hybridSignatureLength);
  if (int st = ec_sign(c, p, inPlace(message), message.size(), sig.Uchar()); st != 1)
    return libFailure("HybridSign: C.ec_sign()", st);
  return sig.bytes();
}

Result<bool> verifyWith(EC_KEY_REF c, EC_KEY_REF p, ByteView signature, ByteView message) {
  // ec_verify gets no signature length either. The check is repeated here because the HybridKey
  // overload of HybridVerify arrives without one.
  if (auto s = checkLen("HybridVerify", "signature", signature, hybridSignatureLength); !s) return fail(s.error());
  UnsignedArr sig = UnsignedArr::newUnsignedArr(signature);
  if (int st = ec_verify(c, p, inPlace(message), message.size(), sig.Uchar()); st != 1)
    return libFailure("HybridVerify: C.ec_verify()", st);
  return true;
}

}  // namespace

Status AesEncryptInto(ByteView key, ByteView plaintext, ByteView iv, std::span<std::uint8_t> out) {
  if (auto s = checkLen("AesEncrypt", "key", key, aesKeyLength); !s) return fail(s.error());
  // Empty means that the library chooses the IV, so only lengths other than 0 and 12 are refused.
  if (!iv.empty() && iv.size() != ivLength) return fail("invalid iv length");
  const std::size_t len = plaintext.size();
  // An exact match is required: a 14-byte plaintext needs 14 + 12 + 16 = 42 bytes. After a later
  // failure out may be partly written, so it has meaning only when the status is good.
  if (out.size() != len + ivLength + gcmTagLength)
    return fail(fmt::format("AesEncrypt: {}-byte output for a {}-byte plaintext", out.size(), len));

  // The ciphertext, the IV and the tag go where they sit in the sealed block; the IV and tag's
  // room also gives update the 16 bytes beyond the input that it may be handed.
  unsigned char* ivOut = out.data() + len;
  unsigned char* tagOut = ivOut + ivLength;
  UnsignedArr k = UnsignedArr::newUnsignedArr(key);
  // The caller's IV must be in place before the context is made, since aes_encrypt_init_with_iv
  // reads it from ivOut. With an empty iv, aes_encrypt_init writes the one it chose to the same
  // spot, so the layout is the same either way.
  if (!iv.empty()) std::memcpy(ivOut, iv.data(), ivLength);
  AesCtx ctx(iv.empty() ? aes_encrypt_init(k.Uchar(), ivOut) : aes_encrypt_init_with_iv(k.Uchar(), ivOut));

  std::int32_t n = 0;
  if (int st = aes_encrypt_update(ctx.ref, out.data(), &n, inPlace(plaintext), len); st != 1)
    return libFailure("AesEncrypt: C.aes_encrypt_update()", st);
  if (n < 0 || static_cast<std::size_t>(n) != len)
    return fail(fmt::format("AesEncrypt: C.aes_encrypt_update() reported {} bytes for {}", n, len));
  // Finalize gets its own scratch block, so nothing it might emit can land on the IV. Only the tag
  // goes straight into out.
  unsigned char fin[aesBlockSize];
  std::int32_t finN = 0;
  if (int st = aes_encrypt_finalize(ctx.ref, fin, &finN, tagOut); st != 1)
    return libFailure("AesEncrypt: C.aes_encrypt_finalize()", st);
  // GCM is a stream mode: everything came out of update.
  if (finN != 0) return fail(fmt::format("AesEncrypt: C.aes_encrypt_finalize() reported {} bytes", finN));
  return {};
}

Status AesDecryptInto(ByteView key, ByteView ciphertext, ByteView tag, ByteView iv, std::span<std::uint8_t> out) {
  constexpr std::string_view op = "AesDecrypt";
  if (auto s = checkLen(op, "key", key, aesKeyLength); !s) return fail(s.error());
  // No empty IV here, unlike encryption: decrypting needs the very IV that was used to encrypt.
  if (iv.size() != ivLength) return fail("invalid iv length");
  if (auto s = checkLen(op, "tag", tag, gcmTagLength); !s) return fail(s.error());
  const std::size_t len = ciphertext.size();
  if (out.size() != len) return fail(fmt::format("AesDecrypt: {}-byte output for a {}-byte ciphertext", out.size(), len));

  UnsignedArr k = UnsignedArr::newUnsignedArr(key);
  UnsignedArr ivArr = UnsignedArr::newUnsignedArr(iv);
  AesCtx ctx(aes_decrypt_init(k.Uchar(), ivArr.Uchar()));
  // What was decrypted is not yet authenticated: on any failure it is wiped.
  auto refuse = [&](std::unexpected<Error> e) {
    if (!out.empty()) sodium_memzero(out.data(), out.size());
    return e;
  };
  // A writable stand-by byte for an empty output, whose data pointer may be null. The constant
  // behind inPlace cannot serve, as this pointer is one the library may write to.
  unsigned char none = 0;
  std::int32_t n = 0;
  if (int st = aes_decrypt_update(ctx.ref, out.empty() ? &none : out.data(), &n, inPlace(ciphertext), len); st != 1)
    return refuse(libFailure("AesDecrypt: C.aes_decrypt_update()", st));
  if (n < 0 || static_cast<std::size_t>(n) != len)
    return refuse(fail(fmt::format("AesDecrypt: C.aes_decrypt_update() reported {} bytes for {}", n, len)));
  UnsignedArr t = UnsignedArr::newUnsignedArr(tag);
  // The only point at which the tag is compared. Until it passes, out holds unverified plaintext,
  // so a wrong key, IV, tag or ciphertext shows up here and not in update.
  if (int st = aes_decrypt_finalize(ctx.ref, t.Uchar()); st != 1)
    return refuse(libFailure("AesDecrypt: C.aes_decrypt_finalize()", st));
  return {};
}

Result<AesResult> AesEncrypt(ByteView key, ByteView plaintext, ByteView iv) {
  Bytes sealed(plaintext.size() + ivLength + gcmTagLength);
  if (auto st = AesEncryptInto(key, plaintext, iv, sealed); !st) return fail(st.error());
  AesResult r;
  // The IV and tag must be copied out before the resize drops them. For a 14-byte plaintext, bytes
  // 14 to 25 are the IV and 26 to 41 the tag. Shrinking keeps the allocation, so the ciphertext is
  // moved into the result without being copied.
  r.iv.assign(sealed.begin() + static_cast<std::ptrdiff_t>(plaintext.size()),
              sealed.end() - static_cast<std::ptrdiff_t>(gcmTagLength));
  r.tag.assign(sealed.end() - static_cast<std::ptrdiff_t>(gcmTagLength), sealed.end());
  sealed.resize(plaintext.size());
  r.ciphertext = std::move(sealed);
  return r;
}

Result<Bytes> AesDecrypt(ByteView key, ByteView ciphertext, ByteView tag, ByteView iv) {
  Bytes out(ciphertext.size());
  if (auto st = AesDecryptInto(key, ciphertext, tag, iv, out); !st) return fail(st.error());
  return out;
}

Status AesDecryptWithBuffer(ByteView key, ByteView ciphertext, ByteView tag, ByteView iv,
                            Bytes& buf) {
  // Checked first so that the resize below cannot reallocate. On this refusal buf keeps its
  // contents.
  if (buf.capacity() < ciphertext.size()) return fail("provided buf does not have sufficient cap for the output");
  buf.resize(ciphertext.size());
  auto st = AesDecryptInto(key, ciphertext, tag, iv, buf);
  // A failed decryption leaves size 0, so the wiped bytes are not mistaken for a plaintext. The
  // capacity stays for the next use.
  if (!st) buf.clear();
  return st;
}

Result<EcKeyPair> GenerateEcKey(keyType type, keyUsage usage) {
  UnsignedArr priv = UnsignedArr::zeroed(ecPrivateKeyLength);
  EcKey key(generate_ec_key(libType(type), libUsage(usage)));
  // The last argument selects the half to export: true for the private key, false for the public
  // one.
  if (int st = ec_key_to_binary(key.ref, libType(type), priv.Uchar(), priv.usize(), true); st != 1)
    return libFailure("GenerateEcKey: C.ec_key_to_binary()", st);
  UnsignedArr pub = UnsignedArr::zeroed(keyLen(type));
  if (int st = ec_key_to_binary(key.ref, libType(type), pub.Uchar(), pub.usize(), false); st != 1)
    return libFailure("GenerateEcKey: C.ec_key_to_binary()", st);
  return EcKeyPair{priv.bytes(), pub.bytes()};
}

Result<Bytes> EcKeyToPublic(ByteView privateKey, keyType type, keyUsage usage) {
  if (auto s = checkLen("EcKeyToPublic", "private key", privateKey, ecPrivateKeyLength); !s)
    return fail(s.error());
  // The usage matters for Curve25519: the same 32 private bytes give an X25519 public key for
  // EncryptionUsage and an Ed25519 one for SignatureUsage.
  EcKey key(load(privateKey, type, usage, true));
  UnsignedArr pub = UnsignedArr::zeroed(keyLen(type));
  if (int st = ec_key_to_binary(key.ref, libType(type), pub.Uchar(), pub.usize(), false); st != 1)
    return libFailure("EcKeyToPublic: C.ec_key_to_binary()", st);
  return pub.bytes();
}

Result<Bytes> HybridSeal(ByteView curve25519Pk, ByteView p256Pk, ByteView plaintext,
                         bool useFipsDerivation) {
  return hybrid(true, curve25519Pk, p256Pk, plaintext, useFipsDerivation);
}

Result<Bytes> HybridUnseal(ByteView curve25519Sk, ByteView p256Sk, ByteView ciphertext,
                           bool useFipsDerivation) {
  return hybrid(false, curve25519Sk, p256Sk, ciphertext, useFipsDerivation);
}

Result<Bytes> HybridSign(ByteView curve25519Sk, ByteView p256Sk, ByteView message) {
  constexpr std::string_view op = "HybridSign";
  // Both private keys are 32 bytes, so the check catches a 33-byte P-256 public key passed by
  // mistake, but not two private keys in swapped places.
  if (auto s = checkLen(op, "Curve25519 private key", curve25519Sk, ecPrivateKeyLength); !s)
    return fail(s.error());
  if (auto s = checkLen(op, "P-256 private key", p256Sk, ecPrivateKeyLength); !s)
    return fail(s.error());
  EcKey c(load(curve25519Sk, Curve25519, SignatureUsage, true));
  EcKey p(load(p256Sk, NistP256, SignatureUsage, true));
  return signWith(c.ref, p.ref, message);
}

Result<bool> HybridVerify(ByteView curve25519Pk, ByteView p256Pk, ByteView signature,
                          ByteView message) {
  constexpr std::string_view op = "HybridVerify";
  if (auto s = checkLen(op, "Curve25519 public key", curve25519Pk, curve25519PubKeyLength); !s)
    return fail(s.error());
  if (auto s = checkLen(op, "P-256 public key", p256Pk, p256PubKeyLength); !s)
    return fail(s.error());
  // verifyWith would catch this too, but only after both keys had been parsed.
  if (auto s = checkLen(op, "signature", signature, hybridSignatureLength); !s)
    return fail(s.error());
  EcKey c(load(curve25519Pk, Curve25519, SignatureUsage, false));
  EcKey p(load(p256Pk, NistP256, SignatureUsage, false));
  return verifyWith(c.ref, p.ref, signature, message);
}

struct HybridKey::Objects {
  // Takes over two raw handles. EcKey can be neither copied nor moved, so its members are built in
  // place.
  Objects(EC_KEY_REF c, EC_KEY_REF p) : curve25519(c), p256(p) {}
  EcKey curve25519, p256;
};

Result<HybridKey> HybridKey::Import(ByteView curve25519, ByteView p256, keyUsage usage, bool isPrivate) {
  auto objects = std::make_shared<Objects>(load(curve25519, Curve25519, usage, isPrivate),
                                           load(p256, NistP256, usage, isPrivate));
  // Tested here because later operations use the handles as they are. The library returns a handle
  // and no status, so the 0 is a fixed filler. If just one half failed, the other is released with
  // objects on return.
  if (!objects->curve25519.ref || !objects->p256.ref) return libFailure("HybridKey: C.ec_key_from_binary()", 0);
  return HybridKey(std::move(objects));
}

Result<Bytes> HybridSeal(const HybridKey& publicKey, ByteView plaintext, bool useFipsDerivation) {
  // Neither the usage nor the public or private kind is checked on this side: a key imported for
  // signatures comes back as a library failure.
  return hybridWith(true, publicKey.objects_->curve25519.ref, publicKey.objects_->p256.ref, plaintext,
                    useFipsDerivation);
}

Result<Bytes> HybridUnseal(const HybridKey& privateKey, ByteView ciphertext, bool useFipsDerivation) {
  return hybridWith(false, privateKey.objects_->curve25519.ref, privateKey.objects_->p256.ref, ciphertext,
                    useFipsDerivation);
}

Result<Bytes> HybridSign(const HybridKey& privateKey, ByteView message) {
  return signWith(privateKey.objects_->curve25519.ref, privateKey.objects_->p256.ref, message);
}

Result<bool> HybridVerify(const HybridKey& publicKey, ByteView signature, ByteView message) {
  return verifyWith(publicKey.objects_->curve25519.ref, publicKey.objects_->p256.ref, signature, message);
}

}  // namespace zx::fips
