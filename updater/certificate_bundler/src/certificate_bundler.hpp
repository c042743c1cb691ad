#pragma once

// The certificates of the current user's "ROOT" and "My" stores (on an impersonating thread, the
// impersonated user's) that are valid now, and the PEM bundle the update service writes of them.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

struct x509_st;

namespace zx::updater::certificate_bundler {

struct CertificateFree {
  void operator()(x509_st* cert) const;
};
using Certificate = std::unique_ptr<x509_st, CertificateFree>;

// "ROOT" then "My", each in the store's order; a certificate outside its validity period or one
// that does not decode is left out. The error, when either store cannot be opened, is the
// platform's.
std::expected<std::vector<Certificate>, std::string> build_certificate_bundle();

// The certificates as PEM blocks in list order, written to a new file that then replaces the
// old one whole, so that a failure leaves the previous bundle as it was. Readable by everyone,
// writable only by the account that writes it.
Status write_pem_bundle(std::vector<Certificate> certificates, const std::filesystem::path& path);

}  // namespace zx::updater::certificate_bundler
