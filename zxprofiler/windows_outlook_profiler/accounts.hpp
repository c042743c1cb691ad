#pragma once

// The product's IMAP and SMTP account, written straight into a profile's stored form: the
// profile section of the mail client's account manager, one key per account.

#include <cstdint>
#include <string>
#include <vector>

#include "zxprofiler/windows_outlook_profiler/config.hpp"
#include "zxprofiler/windows_outlook_profiler/mapi_session.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

// The account manager's list of account ids, a value of its key.
inline constexpr const char* kAccountList = "{ED475418-B0D6-11D2-8C3B-00104B2A6676}";
// Holds the e-mail address; by it the removal tells the product's accounts from the user's own.
inline constexpr const char* kMarker = "Zembrix";

struct AccountEntry {
  std::string name;  // its "Account Name", decoded from UTF-16
  std::string key;   // the account key's name: "00000001"
};

// The accounts of a kind ("MSEMS", "POP3", "IMAP", "HTTP", "FAX" or "OTHER"), in the registry's
// order; `accounts` is emptied first, and any other kind lists nothing.
void ListAccounts(const ProfileRegistryLocation& location, const std::string& kind,
                  std::vector<AccountEntry>& accounts);

struct AccountId {
  std::uint32_t id = 0;
  std::string key_name;    // eight lower-case hex digits
  std::string list_entry;  // four bytes, least significant first
  std::uint32_t next = 0;  // what "NextAccountID" becomes
};
// From "NextAccountID": 1 when it is missing.
AccountId AllocateAccountId(const ProfileRegistryLocation& location);

// The key of the first IMAP account of the name (ASCII letters in either case) that carries the
// product's marker; empty when there is none. Only such an account may be taken over: the
// user's own IMAP account of the same name stays as it is.
std::string FindProductAccount(const ProfileRegistryLocation& location, const std::string& account_name);

// Reuses the first IMAP account of the name (ASCII letters in either case) that carries the
// product's marker, else adds a new one; writes its first eight values and gives its key's name,
// which the setters write into.
std::string CreateImapAccount(const ProfileRegistryLocation& location, const std::string& account_name,
                              const std::string& display_name, const std::string& email, const std::string& imap_server,
                              const std::string& smtp_server, const std::string& imap_user);

// The setters write into the account key of that name. An empty password leaves the stored one.
void SetImapPassword(const ProfileRegistryLocation& location, const std::string& account_key,
                     const std::string& password, bool remember);
void SetPorts(const ProfileRegistryLocation& location, const std::string& account_key, std::uint16_t imap_port,
              std::uint16_t smtp_port);
// The security numbers are signed 16-bit numbers, stored widened with their sign.
void SetSecureConnections(const ProfileRegistryLocation& location, const std::string& account_key,
                          std::uint16_t imap_security, bool smtp_ssl, std::uint16_t smtp_security);
// At most 600 seconds.
void SetTimeout(const ProfileRegistryLocation& location, const std::string& account_key, std::uint16_t seconds);
void SetImapSpa(const ProfileRegistryLocation& location, const std::string& account_key, bool spa);
void SetReplyAndOrganization(const ProfileRegistryLocation& location, const std::string& account_key,
                             const std::string& reply_email, const std::string& organization);
void SetSmtpAuthentication(const ProfileRegistryLocation& location, const std::string& account_key, bool use_auth,
                           std::uint16_t method, bool spa, bool remember, const std::string& user,
                           const std::string& password);
void SetConnectionType(const ProfileRegistryLocation& location, const std::string& account_key,
                       std::uint16_t connection_type);
void SetImapFolderPath(const ProfileRegistryLocation& location, const std::string& account_key,
                       const std::string& path);

// Every value of the account, in the mail client's order.
void WriteImapAccount(const ProfileRegistryLocation& location, const ImapAccountSettings& settings);

// When the tool last set the profile up: "ZembrixProfiler" under the profile key.
void MarkProfile(const ProfileSession& session, const std::string& stamp);

// The account step of `add`: the account, the default profile, the prompt, the Outlook switches
// and the stamp, each step whatever became of the one before.
void ApplyAccountToProfile(const ProfileSession& session, const ProfilerConfig& config);

}  // namespace zx::zxprofiler::windows_outlook_profiler
