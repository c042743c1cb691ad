#pragma once

// The current user's system certificate stores of crypt32.dll: the calling thread's user (the
// impersonated one, else the process's account) has a "ROOT" and a "My" store of DER-encoded
// certificates. A store is the folder ZX_CERTSTORE_DIR/<user>/<store> (by default "certstore"
// under the Windows state folder), its certificates the "*.der" files in it in name order; a
// store that does not exist is empty, as Windows creates it on first open. The validity period
// comes from the certificate itself; a blob that is no certificate at all is valid at all times,
// so that its reader finds out for itself.

#include <string>

#include "common/clock.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::certstore {

using win32::BOOL;
using win32::BYTE;
using win32::DWORD;
using win32::FILETIME;
using win32::LONG;
using win32::LPCSTR;

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = std::uintptr_t;

struct CERT_INFO {
  FILETIME NotBefore;
  FILETIME NotAfter;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(std::uintptr_t{10});
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

// Only the system-store provider with the current-user location; the store name is a wide
// string. Null with the last error set on failure.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void* pvPara);
// The certificate after `prev` (null: the first), or null at the end (last error
// CRYPT_E_NOT_FOUND); `prev` is freed, as Windows frees it.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// -1 before the period, 1 after it, 0 within; a null time is now.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, const CERT_INFO* pCertInfo);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

namespace testing {
// The clock behind "now" (null: the system's); it must outlive its use.
void SetClock(const Clock* clock);
// Opening the named store fails with the code (0: opens again).
void SetOpenFault(const std::string& store, DWORD code);
}  // namespace testing

}  // namespace zx::platform::certstore
