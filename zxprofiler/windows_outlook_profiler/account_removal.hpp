#pragma once

// Taking the product's accounts out of a profile's stored form: the list entry, the account key,
// the account's profile sections, its data file and its signature files.

#include <cstdint>
#include <string>

#include "zxprofiler/windows_outlook_profiler/mapi_session.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

// Removes every IMAP account of the profile whose marker holds the address (ASCII letters in
// either case); the user's own accounts stay, whatever their names. False when an account that
// matched is still there afterwards.
bool IMAP_DeleteZembrixAccounts(const ProfileRegistryLocation& location, const std::string& email);

// Removes the IMAP account under `account_key`, which is named `account_name`, with everything
// that belongs to it. The key, not the name, picks the account: a user's own account may carry
// the same name.
void IMAP_DeleteAccount(const ProfileRegistryLocation& location, const std::string& account_name,
                        const std::string& account_key);

// The account list (four bytes per id, least significant first) without the id's first entry.
std::string RemoveAccountIdFromList(std::string list, std::uint32_t account_id);

}  // namespace zx::zxprofiler::windows_outlook_profiler
