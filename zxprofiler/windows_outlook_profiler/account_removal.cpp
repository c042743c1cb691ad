#include "zxprofiler/windows_outlook_profiler/account_removal.hpp"

#include <cstdlib>
#include <vector>

#include "common/hex.hpp"
#include "platform/win32/environment.hpp"
#include "platform/win32/file.hpp"
#include "platform/shell/file_operation.hpp"
#include "zxprofiler/windows_outlook_profiler/accounts.hpp"
#include "zxprofiler/windows_outlook_profiler/ascii_case.hpp"
#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"
#include "zxprofiler/windows_outlook_profiler/user_files.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

using platform::registry::HKEY_CURRENT_USER;

constexpr const char* kStoreProviders = "01023d00";  // PR_STORE_PROVIDERS
constexpr const char* kPstPath = "001f6700";         // PR_PST_PATH_W

std::string Read(const std::string& key, const char* value, const char* format) {
  std::string text;
  ReadRegValueText(HKEY_CURRENT_USER, key, value, text, format);
  return text;
}

// Read as the UTF-16 they are, so that names and paths beyond ASCII are found too.
std::string ReadUnicode(const std::string& key, const char* value) {
  return ReadRegUnicodeText(HKEY_CURRENT_USER, key, value).value_or(std::string());
}

bool AccountKeyExists(const ProfileRegistryLocation& location, const std::string& account_key) {
  std::vector<std::string> keys;
  ListRegSubKeys(HKEY_CURRENT_USER, location.AccountManagerKey(), keys);
  for (const auto& key : keys) {
    if (EqualsIgnoringAsciiCase(key, account_key)) return true;
  }
  return false;
}

void TakeOutOfList(const ProfileRegistryLocation& location, const std::string& account_key) {
  std::string list = hex::decode(Read(location.AccountManagerKey(), kAccountList, "%02x")).value_or(std::string());
  auto id = static_cast<std::uint32_t>(std::strtoul(account_key.c_str(), nullptr, 16));
  WriteRegBinaryHex(HKEY_CURRENT_USER, location.AccountManagerKey(), kAccountList,
                    hex::encode(RemoveAccountIdFromList(list, id)));
}

void DeleteSection(const ProfileRegistryLocation& location, const std::string& uid) {
  if (!uid.empty()) DeleteRegSubKey(HKEY_CURRENT_USER, location.ProfileKey(), uid);
}

void DeleteDataFile(const std::string& path) {
  if (path.empty()) return;
  if (!IsUsersDataFile(path)) {
    Log().write("\t\t\tData file left in place: " + path);
    return;
  }
  platform::win32::DeleteFileA(path.c_str());
}

std::string SignatureFolder() {
  const std::string folder = "%USERPROFILE%\\Application Data\\Microsoft\\Signatures\\";
  char expanded[2048];
  auto size = platform::win32::ExpandEnvironmentStringsA(folder.c_str(), expanded, sizeof expanded);
  return size == 0 || size > sizeof expanded ? folder : std::string(expanded);
}

void DeleteSignature(const std::string& name) {
  if (name.empty()) return;
  if (!IsOnePathElement(name)) {
    Log().write("\t\t\tSignature left in place: " + name);
    return;
  }
  std::string base = SignatureFolder() + name;
  namespace shell = platform::shell;
  std::string from = base + "_files" + std::string(2, '\0');
  shell::SHFILEOPSTRUCTA op{nullptr, shell::FO_DELETE, from.c_str(), nullptr,
                            shell::FOF_SILENT | shell::FOF_NOCONFIRMATION | shell::FOF_NOERRORUI,
                            0, nullptr, nullptr};
  shell::SHFileOperationA(&op);
  for (const char* ending : {".htm", ".rtf", ".txt"}) platform::win32::DeleteFileA((base + ending).c_str());
}

}  // namespace

std::string RemoveAccountIdFromList(std::string list, std::uint32_t account_id) {
  std::string entry;
  for (int i = 0; i < 4; ++i) entry += static_cast<char>((account_id >> (8 * i)) & 0xFF);
  for (std::size_t at = 0; at + 4 <= list.size(); at += 4) {
    if (list.compare(at, 4, entry) == 0) return list.erase(at, 4);
  }
  return list;
}

void IMAP_DeleteAccount(const ProfileRegistryLocation& location, const std::string& account_name,
                        const std::string& account_key) {
  Log().write("IMAP_DeleteAccount: " + account_name);
  std::vector<AccountEntry> accounts;
  ListAccounts(location, "IMAP", accounts);
  bool listed = false;
  for (const auto& account : accounts) {
    listed = listed || (account.key == account_key && EqualsIgnoringAsciiCase(account.name, account_name));
  }
  if (!listed) return;

  TakeOutOfList(location, account_key);

  std::string key = location.AccountManagerKey() + "\\" + account_key;
  std::string service = Read(key, "Service UID", "%02x");
  std::string preferences = Read(key, "Preferences UID", "%02x");
  std::string store = service.empty() ? std::string() : Read(location.ProfileKey() + "\\" + service, kStoreProviders, "%02x");
  std::string data_file = store.empty() ? std::string() : ReadUnicode(location.ProfileKey() + "\\" + store, kPstPath);
  std::string signature = ReadUnicode(key, "New Signature");

  DeleteRegSubKey(HKEY_CURRENT_USER, location.AccountManagerKey(), account_key);
  DeleteSection(location, service);
  DeleteSection(location, preferences);
  DeleteSection(location, store);
  DeleteDataFile(data_file);
  DeleteSignature(signature);
}

bool IMAP_DeleteZembrixAccounts(const ProfileRegistryLocation& location, const std::string& email) {
  Log().write("IMAP_DeleteZembrixAccounts: " + email);
  std::vector<std::string> keys;
  ListRegSubKeys(HKEY_CURRENT_USER, location.AccountManagerKey(), keys);
  bool all_gone = true;
  for (const auto& account_key : keys) {
    std::string key = location.AccountManagerKey() + "\\" + account_key;
    std::string text;
    if (ReadRegValueText(HKEY_CURRENT_USER, key, "IMAP Server", text, "%02X ") != kReadOk) continue;
    if (ReadRegValueText(HKEY_CURRENT_USER, key, kMarker, text, "%02X ") != kReadOk) {
      Log().write("\tRegular Account");
      continue;
    }
    Log().write("\tZembrix Account");
    std::string stored = HexBytesToText(text);
    Log().write("\t\tFound Email: " + location.ProfileName + ":" + stored);
    if (!EqualsIgnoringAsciiCase(stored, email)) {
      Log().write("\t\t\tEmail Address doesn't match");
      continue;
    }
    IMAP_DeleteAccount(location, ReadUnicode(key, "Account Name"), account_key);
    Log().write("\t\t\tDeleted");
    all_gone = all_gone && !AccountKeyExists(location, account_key);
  }
  return all_gone;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
