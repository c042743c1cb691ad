#pragma once

// The add operation's JSON configuration: the IMAP and SMTP account to create and how the mail
// profile is chosen. The file holds passwords: nothing of it but its path is ever logged.

#include <cstdint>
#include <optional>
#include <string>

#include "zxprofiler/windows_outlook_profiler/environment.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

// The "IMAPAccount" object, each field named after its key without the type letter. Numbers
// keep the low 16 bits of the integer read; switches are 0 or 1.
struct ImapAccountSettings {
  std::string AccountName, YourName, EmailAddress, IMAPServer, SMTPServer, UserName, IMAPPassword, ReplyEmail,
      Organization, SMTPLogonUsing, SMTPPassword, RootFolderPath;
  std::uint8_t RememberPassword = 0, IMAPSSL = 0, SMTPSSL = 0, IMAPSpa = 0, SMTPAuth = 0, SMTPAuthUseSPA = 0,
               SMTPAuthRememberPass = 0;
  std::uint16_t IMAPPort = 0, SMTPPort = 0, TimeOutSeconds = 0, SMTPAuthType = 0, ConnectionType = 0,
                SMTPSecureConnection = 0, IMAPUseSSL = 0;
};

struct ProfilerConfig {
  ProfilerEnvironment Environment;
  std::uint8_t ExitLoggedOnUserNameSameAsProfileName = 0;
  std::uint8_t ExitAnyProfileFound = 0;
  std::uint8_t RecreateProfile = 0;
  std::uint8_t ModifyDefaultProfile = 0;
  std::string ProfileName;
  std::uint8_t PromptForProfile = 0;
  std::uint8_t PromptForProfileSpecial = 1;
  ImapAccountSettings Account;
};

// Logs the path, reads and parses the file and converts its values as JsonCpp does. None when
// the file cannot be read or parsed (logged) or a value does not convert (not logged): the run
// then ends without touching any profile.
std::optional<ProfilerConfig> ReadProfilerConfig(const ProfilerEnvironment& environment, const std::string& path);

}  // namespace zx::zxprofiler::windows_outlook_profiler
