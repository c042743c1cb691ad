#pragma once

// The certificates the update service trusts for its registry: those of the current user's
// stores (on an impersonating thread, the impersonated user's), written as one PEM bundle.
// Until the store reading is built, the bundle holds no certificates.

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

// The error is the text with which collecting gives up on the calling thread (a store cannot
// be opened).
std::expected<std::vector<Certificate>, std::string> build_certificate_bundle();

// Creates or truncates the file and writes each certificate in PEM form, in list order.
Status write_pem_bundle(std::vector<Certificate> certificates, const std::filesystem::path& path);

}  // namespace zx::updater::certificate_bundler
