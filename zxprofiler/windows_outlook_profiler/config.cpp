#include "zxprofiler/windows_outlook_profiler/config.hpp"

#include <memory>
#include <new>

#include <json/json.h>

#include "platform/win32/file.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace win32 = platform::win32;

std::optional<std::string> ReadWholeFile(const std::string& path) {
  win32::HANDLE file = win32::CreateFileA(path.c_str(), win32::GENERIC_READ,
                                          win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                          win32::OPEN_EXISTING, win32::FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == win32::INVALID_HANDLE_VALUE) return std::nullopt;
  // Only a file: a pipe given as the configuration would hold the run until it is written to.
  if (win32::GetFileType(file) != win32::FILE_TYPE_DISK) {
    win32::CloseHandle(file);
    return std::nullopt;
  }
  win32::DWORD size = win32::GetFileSize(file, nullptr);
  std::unique_ptr<char[]> bytes(size == win32::INVALID_FILE_SIZE ? nullptr : new (std::nothrow) char[size]);
  if (!bytes) {
    win32::CloseHandle(file);
    return std::nullopt;
  }
  win32::DWORD read = 0;
  win32::ReadFile(file, bytes.get(), size, &read, nullptr);
  win32::CloseHandle(file);
  return std::string(bytes.get(), read);
}

// The reader's own messages quote the file, passwords and all: they are not logged. It throws
// for some texts (nesting beyond its depth limit) where it reports others: every one is a text
// that does not parse.
bool ParseConfigText(const std::string& text, Json::Value& root) {
  try {
    Json::Reader reader;
    return reader.parse(text, root);
  } catch (const std::exception&) {
    return false;
  }
}

std::uint16_t Low16(const Json::Value& v) { return static_cast<std::uint16_t>(v.asInt()); }
std::uint8_t Switch(const Json::Value& v) { return v.asBool() ? 1 : 0; }

// Fetches and converts in the order the file's readers have always used, so that the first
// failing conversion is the same one.
ImapAccountSettings ReadAccount(const Json::Value& account) {
  ImapAccountSettings a;
  const Json::Value none("");
  Json::Value imap_use_ssl = account.get("iIMAPUseSSL", none);
  Json::Value smtp_secure = account.get("iSMTPSecureConnection", none);
  Json::Value connection = account.get("iConnectionType", none);
  Json::Value smtp_auth_type = account.get("iSMTPAuthType", none);
  Json::Value timeout = account.get("iTimeOutSeconds", none);
  Json::Value smtp_port = account.get("iSMTPPort", none);
  Json::Value imap_port = account.get("iIMAPPort", none);
  Json::Value smtp_auth_remember = account.get("bSMTPAuthRememberPass", none);
  Json::Value smtp_auth_spa = account.get("bSMTPAuthUseSPA", none);
  Json::Value smtp_auth = account.get("bSMTPAuth", none);
  Json::Value imap_spa = account.get("bIMAPSpa", none);
  Json::Value smtp_ssl = account.get("bSMTPSSL", none);
  Json::Value imap_ssl = account.get("bIMAPSSL", none);
  Json::Value remember = account.get("bRememberPassword", none);
  a.RootFolderPath = account.get("sRootFolderPath", none).asString();
  a.SMTPPassword = account.get("sSMTPPassword", none).asString();
  a.SMTPLogonUsing = account.get("sSMTPLogonUsing", none).asString();
  a.Organization = account.get("sOrganization", none).asString();
  a.ReplyEmail = account.get("sReplyEmail", none).asString();
  a.IMAPPassword = account.get("sIMAPPassword", none).asString();
  a.UserName = account.get("sUserName", none).asString();
  a.SMTPServer = account.get("sSMTPServer", none).asString();
  a.IMAPServer = account.get("sIMAPServer", none).asString();
  a.EmailAddress = account.get("sEmailAddress", none).asString();
  a.YourName = account.get("sYourName", none).asString();
  a.AccountName = account.get("sAccountName", none).asString();
  a.IMAPUseSSL = Low16(imap_use_ssl);
  a.SMTPSecureConnection = Low16(smtp_secure);
  a.ConnectionType = Low16(connection);
  a.SMTPAuthType = Low16(smtp_auth_type);
  a.TimeOutSeconds = Low16(timeout);
  a.SMTPPort = Low16(smtp_port);
  a.IMAPPort = Low16(imap_port);
  a.SMTPAuthRememberPass = Switch(smtp_auth_remember);
  a.SMTPAuthUseSPA = Switch(smtp_auth_spa);
  a.SMTPAuth = Switch(smtp_auth);
  a.IMAPSpa = Switch(imap_spa);
  a.SMTPSSL = Switch(smtp_ssl);
  a.IMAPSSL = Switch(imap_ssl);
  a.RememberPassword = Switch(remember);
  return a;
}

void ReadCommon(const Json::Value& common, ProfilerConfig& config) {
  Json::Value prompt_special = common.get("PromptForProfileSpecial", true);
  Json::Value prompt = common.get("PromptForProfile", false);
  config.ProfileName = common.get("ProfileName", "").asString();
  Json::Value modify_default = common.get("ModifyDefaultProfile", false);
  Json::Value recreate = common.get("RecreateProfile", false);
  Json::Value exit_any = common.get("ExitAnyProfileFound", false);
  Json::Value exit_same_name = common.get("ExitLoggedOnUserNameSameAsProfileName", false);
  config.PromptForProfileSpecial = Switch(prompt_special);
  config.PromptForProfile = Switch(prompt);
  config.ModifyDefaultProfile = Switch(modify_default);
  config.RecreateProfile = Switch(recreate);
  config.ExitAnyProfileFound = Switch(exit_any);
  config.ExitLoggedOnUserNameSameAsProfileName = Switch(exit_same_name);
}

}  // namespace

std::optional<ProfilerConfig> ReadProfilerConfig(const ProfilerEnvironment& environment, const std::string& path) {
  Log().write("CONFIG PATH: " + path);
  auto text = ReadWholeFile(path);
  if (!text) {
    Log().write("ERROR: Unable to read configuration file.");
    return std::nullopt;
  }
  Json::Value root;
  if (!ParseConfigText(*text, root)) {
    Log().write("ERROR: Unable to parse configuration file.");
    return std::nullopt;
  }
  try {
    ProfilerConfig config;
    config.Environment = environment;
    config.Account = ReadAccount(root.get("IMAPAccount", Json::Value()));
    ReadCommon(root.get("Outlook Common", Json::Value()), config);
    return config;
  } catch (const Json::Exception&) {
    return std::nullopt;
  }
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
