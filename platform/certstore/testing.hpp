/*
 * Builds throwaway Ed25519 certificates and writes them where the store code looks for them.
 * MakeCertificate gives DER bytes, which AddToStore saves as a file and PemOf turns into text.
 */
#pragma once

// For tests: certificates made on the spot and put into a user's store folder.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/base64.hpp"

namespace zx::platform::certstore::testing {

// A self-signed certificate valid from `not_before` to `not_after`, as DER.
inline std::string MakeCertificate(const std::string& common_name, std::time_t not_before, std::time_t not_after,
                                   bool authority = true) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  // The mask keeps the hash within 31 bits, so the serial is never negative. Certificates of one
  // name share a serial, though each has a new key.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::hash<std::string>{}(common_name) & 0x7fffffff));
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE")) {
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes after all fields are set, because the signature covers them. The digest is null
  // as Ed25519 takes none.
  X509_sign(cert.get(), key.get(), nullptr);
  // A null pointer makes i2d_X509 allocate the buffer, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The PEM block of RFC 7468: begin line, base64 in lines of 64 characters, end line.
inline std::string PemOf(const std::string& der) {
  const std::string b64 = base64::encode(std::string_view(der));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // For 100 characters this writes a line of 64 and one of 36; substr stops at the end by itself.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

// Puts the blob into `<root>/<user>/<store>/<file>.der`.
inline void AddToStore(const std::filesystem::path& root, const std::string& user, const std::string& store,
                       const std::string& file, const std::string& der) {
  const auto folder = root / user / store;
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the file is written out before the
  // function returns. An existing file of that name is replaced.
  std::ofstream(folder / (file + ".der"), std::ios::binary) << der;
}

}  // namespace zx::platform::certstore::testing
