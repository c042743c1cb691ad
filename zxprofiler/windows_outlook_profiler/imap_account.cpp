#include <algorithm>

#include "common/hex.hpp"
#include "zxprofiler/windows_outlook_profiler/accounts.hpp"
#include "zxprofiler/windows_outlook_profiler/ascii_case.hpp"
#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

using platform::registry::HKEY_CURRENT_USER;

constexpr const char* kImapAccountClass = "{ED475412-B0D6-11D2-8C3B-00104B2A6676}";

std::string AccountKey(const ProfileRegistryLocation& location, const std::string& account_key) {
  return location.AccountManagerKey() + "\\" + account_key;
}

void Number(const std::string& key, const char* value, DWORD number) {
  WriteRegDword(HKEY_CURRENT_USER, key, value, number);
}

void Text(const std::string& key, const char* value, const std::string& text) {
  WriteRegUnicodeText(HKEY_CURRENT_USER, key, value, text);
}

// The numbers the configuration keeps as 16 bits and the mail client reads as signed.
DWORD WidenedWithSign(std::uint16_t number) { return static_cast<DWORD>(static_cast<std::int16_t>(number)); }

std::string AddAccount(const ProfileRegistryLocation& location) {
  AccountId id = AllocateAccountId(location);
  std::string list;
  ReadRegValueText(HKEY_CURRENT_USER, location.AccountManagerKey(), kAccountList, list, "%02x");
  WriteRegBinaryHex(HKEY_CURRENT_USER, location.AccountManagerKey(), kAccountList, list + hex::encode(id.list_entry));
  WriteRegDword(HKEY_CURRENT_USER, location.AccountManagerKey(), "NextAccountID", id.next);
  return id.key_name;
}

}  // namespace

std::string FindProductAccount(const ProfileRegistryLocation& location, const std::string& account_name) {
  std::vector<AccountEntry> accounts;
  ListAccounts(location, "IMAP", accounts);
  for (const auto& account : accounts) {
    std::string marker;
    if (EqualsIgnoringAsciiCase(account.name, account_name) &&
        ReadRegValueText(HKEY_CURRENT_USER, AccountKey(location, account.key), kMarker, marker, "%02X ") == kReadOk) {
      return account.key;
    }
  }
  return {};
}

std::string CreateImapAccount(const ProfileRegistryLocation& location, const std::string& account_name,
                              const std::string& display_name, const std::string& email, const std::string& imap_server,
                              const std::string& smtp_server, const std::string& imap_user) {
  std::string account_key = FindProductAccount(location, account_name);
  if (account_key.empty()) account_key = AddAccount(location);
  std::string key = AccountKey(location, account_key);
  WriteRegString(HKEY_CURRENT_USER, key, "clsid", kImapAccountClass);
  Text(key, "Account Name", account_name);
  Text(key, "Display Name", display_name);
  Text(key, "Email", email);
  Text(key, "IMAP Server", imap_server);
  Text(key, "SMTP Server", smtp_server);
  Text(key, "IMAP User", imap_user);
  Text(key, kMarker, email);
  return account_key;
}

void SetImapPassword(const ProfileRegistryLocation& location, const std::string& account_key,
                     const std::string& password, bool remember) {
  std::string key = AccountKey(location, account_key);
  if (!password.empty()) WriteRegProtected(HKEY_CURRENT_USER, key, "IMAP Password", password, "IMAP Password");
  Number(key, "IMAP Remember Passwd", remember ? 1 : 0);
}

void SetPorts(const ProfileRegistryLocation& location, const std::string& account_key, std::uint16_t imap_port,
              std::uint16_t smtp_port) {
  std::string key = AccountKey(location, account_key);
  Number(key, "IMAP Port", imap_port);
  Number(key, "SMTP Port", smtp_port);
}

void SetSecureConnections(const ProfileRegistryLocation& location, const std::string& account_key,
                          std::uint16_t imap_security, bool smtp_ssl, std::uint16_t smtp_security) {
  std::string key = AccountKey(location, account_key);
  Number(key, "IMAP Use SSL", WidenedWithSign(imap_security));
  Number(key, "SMTP Use SSL", smtp_ssl ? 1 : 0);
  Number(key, "SMTP Secure Connection", WidenedWithSign(smtp_security));
}

void SetTimeout(const ProfileRegistryLocation& location, const std::string& account_key, std::uint16_t seconds) {
  Number(AccountKey(location, account_key), "Timeout", std::min<DWORD>(seconds, 600));
}

void SetImapSpa(const ProfileRegistryLocation& location, const std::string& account_key, bool spa) {
  Number(AccountKey(location, account_key), "IMAP Use SPA", spa ? 1 : 0);
}

void SetReplyAndOrganization(const ProfileRegistryLocation& location, const std::string& account_key,
                             const std::string& reply_email, const std::string& organization) {
  std::string key = AccountKey(location, account_key);
  Text(key, "Reply Email", reply_email);
  Text(key, "Organization", organization);
}

void SetSmtpAuthentication(const ProfileRegistryLocation& location, const std::string& account_key, bool use_auth,
                           std::uint16_t method, bool spa, bool remember, const std::string& user,
                           const std::string& password) {
  std::string key = AccountKey(location, account_key);
  if (!password.empty()) WriteRegProtected(HKEY_CURRENT_USER, key, "SMTP Password", password, "SMTP Password");
  Number(key, "SMTP Use Auth", use_auth ? 1 : 0);
  Number(key, "SMTP Auth Method", method);
  Number(key, "SMTP Use SPA", spa ? 1 : 0);
  Number(key, "SMTP Remember Passwd", remember ? 1 : 0);
  Text(key, "SMTP User", user);
}

void SetConnectionType(const ProfileRegistryLocation& location, const std::string& account_key,
                       std::uint16_t connection_type) {
  Number(AccountKey(location, account_key), "Connection Type", connection_type);
}

void SetImapFolderPath(const ProfileRegistryLocation& location, const std::string& account_key,
                       const std::string& path) {
  Text(AccountKey(location, account_key), "IMAP Folder Path", path);
}

void WriteImapAccount(const ProfileRegistryLocation& location, const ImapAccountSettings& s) {
  std::string key =
      CreateImapAccount(location, s.AccountName, s.YourName, s.EmailAddress, s.IMAPServer, s.SMTPServer, s.UserName);
  SetImapPassword(location, key, s.IMAPPassword, s.RememberPassword != 0);
  SetPorts(location, key, s.IMAPPort, s.SMTPPort);
  SetSecureConnections(location, key, s.IMAPUseSSL, s.SMTPSSL != 0, s.SMTPSecureConnection);
  SetTimeout(location, key, s.TimeOutSeconds);
  SetImapSpa(location, key, s.IMAPSpa != 0);
  SetReplyAndOrganization(location, key, s.ReplyEmail, s.Organization);
  SetSmtpAuthentication(location, key, s.SMTPAuth != 0, s.SMTPAuthType, s.SMTPAuthUseSPA != 0,
                        s.SMTPAuthRememberPass != 0, s.SMTPLogonUsing, s.SMTPPassword);
  SetConnectionType(location, key, s.ConnectionType);
  SetImapFolderPath(location, key, s.RootFolderPath);
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
