/*
 * Computes SHA digests and HMACs through OpenSSL and returns them as raw bytes in a string. The
 * one-shot functions share a single helper, and the incremental hasher keeps an OpenSSL context
 * between calls. Both take their algorithm from objects that are fetched on first use and kept for
 * the life of the process.
 */
#include "common/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "common/hex.hpp"

namespace zx::digest {

namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a short name.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the default provider always has these
  return md;
}

const EVP_MD* sha256_md() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* md = fetched("SHA1");
  return md;
}

const EVP_MD* sha512_md() {
  static const EVP_MD* md = fetched("SHA512");
  return md;
}

// length must be the digest size of md, because OpenSSL writes the whole digest into out.
std::string one_shot(const EVP_MD* md, std::string_view data, std::size_t length) {
  std::string out(length, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, md, nullptr);
  return out;
}

}  // namespace

std::string sha1(std::string_view data) { return one_shot(sha1_md(), data, kSha1Length); }

std::string sha256(std::string_view data) { return one_shot(sha256_md(), data, kSha256Length); }

std::string sha256_hex(std::string_view data) { return hex::encode(sha256(data)); }

std::string sha512(std::string_view data) { return one_shot(sha512_md(), data, kSha512Length); }

std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::string out(kSha256Length, '\0');
  unsigned int n = 0;
  HMAC(sha256_md(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr); }

// Defined here, where Ctx is complete, as unique_ptr needs that to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

std::string Sha256::finish() {
  std::string out(kSha256Length, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, reinterpret_cast<unsigned char*>(out.data()), &n);
  // A finalised context takes no more data until it is initialised again; this makes the next
  // update() start a new digest.
  EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr);
  return out;
}

}  // namespace zx::digest
