#pragma once

// The profile Outlook opens, whether it asks for one, and Outlook as the system's mail program.

#include "zxprofiler/windows_outlook_profiler/mapi_session.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

// "DefaultProfile" under the profiles key up to version 14, under the version's Outlook key
// after it. Failures are silent.
void SetDefaultProfile(const ProfileSession& session);
// The prompt is on exactly when two or more profiles exist.
void UpdatePickLogonProfile(const ProfileSession& session);
bool SetPickLogonProfile(bool prompt);
// True when the mail program is (exactly) "Microsoft Outlook" or has just been made so.
bool EnsureOutlookDefaultMailClient();

}  // namespace zx::zxprofiler::windows_outlook_profiler
