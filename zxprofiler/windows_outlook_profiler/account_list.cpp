#include <fmt/format.h>

#include <cstdlib>

#include "zxprofiler/windows_outlook_profiler/accounts.hpp"
#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

using platform::registry::HKEY_CURRENT_USER;

bool Readable(const std::string& key, const char* value) {
  std::string text;
  return ReadRegValueText(HKEY_CURRENT_USER, key, value, text, "%02X ") == kReadOk;
}

// The stored names are UTF-16: read as such, every name comes back as it was written, the empty
// one and those beyond ASCII included.
std::string UnicodeValue(const std::string& key, const char* value) {
  return ReadRegUnicodeText(HKEY_CURRENT_USER, key, value).value_or(std::string());
}

bool OfKind(const std::string& key, const std::string& name, const std::string& kind) {
  if (kind == "MSEMS") return UnicodeValue(key, "Service Name") == "MSEMS";
  if (kind == "POP3") return Readable(key, "POP3 Server");
  if (kind == "IMAP") return Readable(key, "IMAP Server");
  if (kind == "HTTP") return Readable(key, "HTTP User");
  if (kind == "FAX") return name == "Fax Mail Transport";
  return kind == "OTHER";
}

}  // namespace

void ListAccounts(const ProfileRegistryLocation& location, const std::string& kind,
                  std::vector<AccountEntry>& accounts) {
  accounts.clear();
  std::vector<std::string> keys;
  ListRegSubKeys(HKEY_CURRENT_USER, location.AccountManagerKey(), keys);
  for (const auto& key_name : keys) {
    std::string key = location.AccountManagerKey() + "\\" + key_name;
    std::string name = UnicodeValue(key, "Account Name");
    if (OfKind(key, name, kind)) accounts.push_back({name, key_name});
  }
}

AccountId AllocateAccountId(const ProfileRegistryLocation& location) {
  std::string text;
  ReadRegValueText(HKEY_CURRENT_USER, location.AccountManagerKey(), "NextAccountID", text, "%02x");
  AccountId id;
  id.id = text.empty() ? 1 : static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  id.next = id.id + 1;
  id.key_name = fmt::format("{:08x}", id.id);
  for (int i = 0; i < 4; ++i) id.list_entry += static_cast<char>((id.id >> (8 * i)) & 0xFF);
  return id;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
