#include "updater/certificate_bundler/src/certificate_bundler.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "platform/certstore/certstore.hpp"
#include "platform/win32/error.hpp"
#include "updater/src/context/os_text.hpp"
#include "updater/src/context/store_file.hpp"

namespace zx::updater::certificate_bundler {
namespace {

namespace cs = platform::certstore;

struct StoreClose {
  void operator()(cs::HCERTSTORE store) const { cs::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

std::expected<Store, std::string> open_store(const char16_t* name) {
  Store store(cs::CertOpenStore(cs::CERT_STORE_PROV_SYSTEM_W, 0, 0, cs::CERT_SYSTEM_STORE_CURRENT_USER, name));
  if (store) return store;
  const auto code = platform::win32::GetLastError();
  return std::unexpected(context::os_text(platform::win32::FormatMessageW(code).value_or("Unknown error"), code));
}

// Every certificate of the store, each a duplicated handle of its own.
void collect(cs::HCERTSTORE store, std::vector<cs::PCCERT_CONTEXT>& handles) {
  for (auto c = cs::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = cs::CertEnumCertificatesInStore(store, c)) {
    handles.push_back(cs::CertDuplicateCertificateContext(c));
  }
}

Certificate decode(cs::PCCERT_CONTEXT handle) {
  const unsigned char* bytes = handle->pbCertEncoded;
  Certificate cert(d2i_X509(nullptr, &bytes, static_cast<long>(handle->cbCertEncoded)));
  // A certificate that does not decode is left out without a word.
  if (!cert) ERR_clear_error();
  return cert;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::expected<std::string, std::string> pem_of(const std::vector<Certificate>& certificates) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::unexpected("failed to encode the certificate bundle");
  for (const auto& cert : certificates) {
    if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) return std::unexpected("failed to encode a certificate as PEM");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void CertificateFree::operator()(x509_st* cert) const { X509_free(cert); }

std::expected<std::vector<Certificate>, std::string> build_certificate_bundle() {
  auto root = open_store(u"ROOT");
  if (!root) return std::unexpected(std::move(root.error()));
  auto my = open_store(u"My");
  if (!my) return std::unexpected(std::move(my.error()));

  std::vector<cs::PCCERT_CONTEXT> handles;
  collect(root->get(), handles);
  collect(my->get(), handles);
  std::vector<Certificate> certificates;
  for (auto handle : handles) {
    if (cs::CertVerifyTimeValidity(nullptr, handle->pCertInfo) == 0) {
      if (auto cert = decode(handle)) certificates.push_back(std::move(cert));
    }
    cs::CertFreeCertificateContext(handle);
  }
  my->reset();
  root->reset();
  return certificates;
}

Status write_pem_bundle(std::vector<Certificate> certificates, const std::filesystem::path& path) {
  auto pem = pem_of(certificates);
  certificates.clear();
  if (!pem) return fail(std::move(pem.error()));
  // A new file renamed over the old one: a failure leaves the old bundle whole.
  if (auto written = context::replace_store_file(path, *pem); !written) {
    return fail(written.error().wrap(fmt::format("failed to write certificate bundle {}", path.string())));
  }
  return {};
}

}  // namespace zx::updater::certificate_bundler
