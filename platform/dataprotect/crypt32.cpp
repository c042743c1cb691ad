#include "platform/dataprotect/crypt32.hpp"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/dataprotect/sealing.hpp"
#include "platform/folders/folders.hpp"
#include "platform/fs/paths.hpp"
#include "platform/security/accounts.hpp"
#include "platform/security/process_account.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/wts/wts.hpp"

namespace zx::platform::dataprotect {
namespace {

constexpr unsigned char kBlobFormat = 2;
std::atomic<bool> protection_fails{false};

// The local application data of the calling thread's identity.
Result<std::string> CallerFolder() {
  auto thread = wts::CurrentThreadIdentity();
  if (thread) {
    auto account = security::LookupAccount(thread->user);
    if (!account) return fail(account.error());
    if (account->sid != security::CurrentUserSid()) {
      auto home = fs::ToNative(account->home);
      if (!home) return fail(home.error());
      return (std::filesystem::path(*home) / "AppData" / "Local").string();
    }
  }
  return folders::LocalAppData();
}

// The caller's key, bound to the entropy when there is some.
Result<detail::Key> CallerKey(const DATA_BLOB* entropy) {
  auto folder = CallerFolder();
  if (!folder) return fail(folder.error());
  auto key = detail::KeyInFolder(*folder);
  if (!key || entropy == nullptr || entropy->cbData == 0) return key;
  detail::Key bound{};
  crypto_generichash(bound.data(), bound.size(), entropy->pbData, entropy->cbData, key->data(), key->size());
  return bound;
}

std::string BytesOf(const DATA_BLOB& blob) {
  return blob.cbData == 0 ? std::string() : std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

BOOL Failed(DWORD code) {
  win32::SetLastError(code);
  return win32::FALSE;
}

// The bytes in LocalAlloc memory.
BOOL HandOut(const std::string& bytes, DATA_BLOB* out) {
  auto* data = static_cast<BYTE*>(win32::LocalAlloc(win32::LPTR, bytes.size()));
  if (data == nullptr) return Failed(win32::ERROR_NOT_ENOUGH_MEMORY);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  *out = DATA_BLOB{static_cast<DWORD>(bytes.size()), data};
  return win32::TRUE;
}

std::string LittleEndian32(std::size_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

BOOL CryptProtectData(const DATA_BLOB* in, LPCWSTR description, const DATA_BLOB* entropy, PVOID,
                      CRYPTPROTECT_PROMPTSTRUCT*, DWORD flags, DATA_BLOB* out) {
  if (in == nullptr || out == nullptr || (in->cbData != 0 && in->pbData == nullptr)) {
    return Failed(win32::ERROR_INVALID_PARAMETER);
  }
  if ((flags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0) return Failed(win32::ERROR_INVALID_PARAMETER);
  if (protection_fails.load()) return Failed(NTE_BAD_KEY_STATE);
  auto key = CallerKey(entropy);
  if (!key) return Failed(NTE_BAD_KEY_STATE);
  std::string described;
  if (description != nullptr) {
    std::size_t units = 0;
    while (description[units] != 0) ++units;
    described.assign(reinterpret_cast<const char*>(description), units * 2);
  }
  std::string plain = LittleEndian32(described.size()) + described + BytesOf(*in);
  return HandOut(detail::Seal(*key, plain, kBlobFormat), out);
}

BOOL CryptUnprotectData(const DATA_BLOB* in, LPWSTR* description, const DATA_BLOB* entropy, PVOID,
                        CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB* out) {
  if (in == nullptr || out == nullptr || (in->cbData != 0 && in->pbData == nullptr)) {
    return Failed(win32::ERROR_INVALID_PARAMETER);
  }
  auto key = CallerKey(entropy);
  if (!key) return Failed(NTE_BAD_KEY_STATE);
  auto plain = detail::Open(*key, BytesOf(*in), kBlobFormat);
  if (!plain || plain->size() < 4) return Failed(ERROR_INVALID_DATA);
  std::size_t described = 0;
  for (int i = 0; i < 4; ++i) described |= std::size_t(static_cast<BYTE>((*plain)[i])) << (8 * i);
  if (described % 2 != 0 || plain->size() - 4 < described) return Failed(ERROR_INVALID_DATA);
  if (description != nullptr) {
    auto* text = static_cast<LPWSTR>(win32::LocalAlloc(win32::LPTR, described + 2));
    if (text == nullptr) return Failed(win32::ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(text, plain->data() + 4, described);
    *description = text;
  }
  return HandOut(plain->substr(4 + described), out);
}

namespace testing {
void SetProtectionFails(bool fails) { protection_fails.store(fails); }
}  // namespace testing

}  // namespace zx::platform::dataprotect
