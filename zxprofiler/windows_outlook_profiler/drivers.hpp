#pragma once

// The two operations of the tool, each from its preconditions to its end: setting a mail
// profile up with the product's account, and taking the product's accounts out of every
// profile.

#include <optional>
#include <string>

#include "zxprofiler/windows_outlook_profiler/config.hpp"
#include "zxprofiler/windows_outlook_profiler/environment.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

// Outlook installed and of the tool's bitness, made the default mail client, and a running
// Outlook asked to close; logs the first failing step.
bool InitializeStuff(const ProfilerEnvironment& environment);

// The profile to set up; none when a switch of the configuration ends the run.
std::optional<std::string> ChooseProfileName(const ProfilerConfig& config);

// True when the account is in the profile, or a switch ended the run before any change.
bool AddOutlookAccount(const ProfilerConfig& config);
// True when no account of the id is left in any profile (none matching is success).
bool DeleteOutlookAccount(const ProfilerEnvironment& environment, const std::string& account_id);

}  // namespace zx::zxprofiler::windows_outlook_profiler
