#include "updater/certificate_bundler/certificate_bundler.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include <fmt/format.h>

namespace zx::updater::certificate_bundler {
namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void CertificateFree::operator()(x509_st* cert) const { X509_free(cert); }

std::expected<std::vector<Certificate>, std::string> build_certificate_bundle() {
  return std::vector<Certificate>{};
}

Status write_pem_bundle(std::vector<Certificate> certificates, const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  if (!file) return fail(fmt::format("failed to create certificate bundle {}", path.string()));
  for (const auto& cert : certificates) {
    if (PEM_write_X509(file.get(), cert.get()) != 1) return fail("failed to write certificate in PEM form");
  }
  if (std::fclose(file.release()) != 0) return fail(fmt::format("failed to write certificate bundle {}", path.string()));
  return {};
}

}  // namespace zx::updater::certificate_bundler
