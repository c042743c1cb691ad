/*
 * Serves the certificate-store calls from folders of DER files. Opening a store reads its blobs
 * once into a shared snapshot, and the handle returned is just a key to that snapshot in a global
 * map. Enumeration hands out reference-counted contexts, each with its own copy of the bytes, so a
 * context stays usable after its store is closed. One mutex guards the open handles, the injected
 * faults and the clock; a snapshot does not change once it is in the map, so it is read without
 * the lock.
 */
#include "platform/certstore/certstore.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/fs/state_dir.hpp"
#include "platform/security/accounts.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/wide.hpp"
#include "platform/wts/wts.hpp"

namespace zx::platform::certstore {
namespace {

constexpr DWORD kInvalidParameter = 87;
constexpr DWORD kNotFound = 0x80092004;  // CRYPT_E_NOT_FOUND

struct Store;

// A certificate context and the bytes it points at; it lives while anyone holds a reference.
struct Context {
  // Must stay the first member, because Owner() casts a pointer to it back to the whole Context.
  CERT_CONTEXT context{};
  CERT_INFO info{};
  std::string der;
  std::shared_ptr<Store> store;
  // Position in the store's blobs; enumeration resumes from here plus one.
  std::size_t index = 0;
  // Starts at one, the reference of the caller that receives the context.
  std::atomic<int> references{1};
};

// What the folder held at the time of opening; files added later show up only in a store opened
// after that.
struct Store {
  std::vector<std::string> blobs;  // in the store's order
};

std::mutex g_mu;
const Clock* g_clock = nullptr;                   // guarded by g_mu
std::map<std::string, DWORD> g_open_faults;       // guarded by g_mu
std::map<HCERTSTORE, std::shared_ptr<Store>> g_open;  // guarded by g_mu

FILETIME FileTimeOf(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  return {static_cast<DWORD>(bits & 0xFFFFFFFF), static_cast<DWORD>(bits >> 32)};
}
// Inverse of FileTimeOf. The high half is widened before the shift, as shifting a 32-bit value by
// 32 is undefined.
std::int64_t ValueOf(const FILETIME& time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

FILETIME FileTimeOfAsn1(const ASN1_TIME* time) {
  std::tm tm{};
  ASN1_TIME_to_tm(time, &tm);
  // ASN1_TIME_to_tm yields GMT, so timegm is needed; mktime would shift the result by the local
  // zone.
  const std::int64_t seconds = ::timegm(&tm);
  return FileTimeOf(win32::FileTimeFromUnixNs(seconds * 1'000'000'000));
}

// The validity period written in the certificate; all time for a blob that is none.
CERT_INFO ValidityOf(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets this local one.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), X509_free);
  if (!cert) return {FileTimeOf(0), FileTimeOf(INT64_MAX)};
  return {FileTimeOfAsn1(X509_get0_notBefore(cert.get())), FileTimeOfAsn1(X509_get0_notAfter(cert.get()))};
}

std::string CallersName() {
  if (auto thread = wts::CurrentThreadIdentity()) return thread->user;
  return security::CurrentUser().name;
}

std::filesystem::path StoreFolder(const std::string& user, const std::string& store) {
  std::filesystem::path root;
  // An empty variable counts as unset.
  if (const char* named = ::getenv("ZX_CERTSTORE_DIR"); named != nullptr && *named != '\0') {
    root = named;
  } else if (auto state = fs::WindowsStateDir()) {
    root = std::filesystem::path(*state) / "certstore";
  }
  return root / user / store;
}

std::vector<std::string> ReadBlobs(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code, a missing folder gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".der" && entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the indexes repeatable. The order is by text, so
  // "10.der" comes before "2.der".
  std::sort(files.begin(), files.end());
  std::vector<std::string> blobs;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    blobs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return blobs;
}

PCCERT_CONTEXT NewContext(const std::shared_ptr<Store>& store, HCERTSTORE handle, std::size_t index) {
  auto* c = new Context;
  c->der = store->blobs[index];
  c->info = ValidityOf(c->der);
  c->store = store;
  c->index = index;
  // Filled last, since it points into der and info, which must not be reassigned from here on.
  c->context = {X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<BYTE*>(c->der.data()),
                static_cast<DWORD>(c->der.size()), &c->info, handle};
  return &c->context;
}

Context* Owner(PCCERT_CONTEXT context) {
  // The context is the first member of its owner.
  return reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(context));
}

}  // namespace

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD dwFlags, const void* pvPara) {
  if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W || (dwFlags & CERT_SYSTEM_STORE_CURRENT_USER) == 0 ||
      pvPara == nullptr) {
    win32::SetLastError(kInvalidParameter);
    return nullptr;
  }
  auto name = win32::FromWide(static_cast<win32::LPCWSTR>(pvPara));
  if (!name) {
    win32::SetLastError(kInvalidParameter);
    return nullptr;
  }
  {
    // Locked in a block of its own: the mutex is not recursive and is taken again below, and the
    // files are read without holding it.
    std::lock_guard lock(g_mu);
    if (auto fault = g_open_faults.find(*name); fault != g_open_faults.end() && fault->second != 0) {
      win32::SetLastError(fault->second);
      return nullptr;
    }
  }
  auto store = std::make_shared<Store>();
  store->blobs = ReadBlobs(StoreFolder(CallersName(), *name));
  // The one-byte allocation only supplies an address that no other open handle has; CertCloseStore
  // deletes it.
  auto* handle = static_cast<HCERTSTORE>(new char);
  std::lock_guard lock(g_mu);
  g_open.emplace(handle, std::move(store));
  return handle;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  std::shared_ptr<Store> store;
  {
    std::lock_guard lock(g_mu);
    auto it = g_open.find(hCertStore);
    if (it != g_open.end()) store = it->second;
  }
  // The index is read before the free, which may delete the context. With two certificates, null
  // gives 0, then index 0 gives 1, then index 1 gives 2, which ends the enumeration.
  std::size_t next = pPrevCertContext == nullptr ? 0 : Owner(pPrevCertContext)->index + 1;
  if (pPrevCertContext != nullptr) CertFreeCertificateContext(pPrevCertContext);
  if (!store) {
    win32::SetLastError(kInvalidParameter);
    return nullptr;
  }
  if (next >= store->blobs.size()) {
    win32::SetLastError(kNotFound);
    return nullptr;
  }
  return NewContext(store, hCertStore, next);
}

// Returns the same pointer, not a copy, so each duplicate needs a free of its own.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext != nullptr) ++Owner(pCertContext)->references;
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  // Decrement and test are one atomic step, so just one of several concurrent callers sees zero
  // and deletes.
  if (pCertContext != nullptr && --Owner(pCertContext)->references == 0) delete Owner(pCertContext);
  return 1;
}

LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, const CERT_INFO* pCertInfo) {
  std::int64_t now = 0;
  if (pTimeToVerify != nullptr) {
    now = ValueOf(*pTimeToVerify);
  } else {
    std::lock_guard lock(g_mu);
    const auto at = g_clock ? g_clock->now() : Clock::time_point(std::chrono::system_clock::now());
    now = win32::FileTimeFromUnixNs(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  }
  // Both ends are inclusive: a time equal to NotBefore or NotAfter gives 0.
  if (now < ValueOf(pCertInfo->NotBefore)) return -1;
  if (now > ValueOf(pCertInfo->NotAfter)) return 1;
  return 0;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
  std::lock_guard lock(g_mu);
  // Erasing first tells whether the handle is a known one, so the delete below runs only for an
  // entry that was in the map.
  if (g_open.erase(hCertStore) == 0) {
    win32::SetLastError(kInvalidParameter);
    return 0;
  }
  delete static_cast<char*>(hCertStore);
  return 1;
}

namespace testing {

void SetClock(const Clock* clock) {
  std::lock_guard lock(g_mu);
  g_clock = clock;
}

void SetOpenFault(const std::string& store, DWORD code) {
  std::lock_guard lock(g_mu);
  // Keyed by store name alone, so the fault applies whichever user opens the store.
  g_open_faults[store] = code;
}

}  // namespace testing
}  // namespace zx::platform::certstore
