#pragma once

// How the rewrap command reads its collection and node inputs: one collection source among the
// flag, the URL flag and the positional argument, and ids given as UUID text, as base64 in any
// of its four alphabets, or as a drive URL of the local web application.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::cmd {

// The one collection input that was given.
Result<std::string> rewrapCollectionInput(const std::string& collectionFlag, const std::string& urlFlag,
                                          const std::vector<std::string>& args);

// A collection: a drive URL names it by its collection UUID.
Result<collection::ID> rewrapIDFromInput(const std::string& input);
// A node: a drive URL must be a directory's and gives that directory.
Result<collection::ID> rewrapNodeIDFromInput(const std::string& input);

bool isDriveURLInput(const std::string& text);
Result<collection::ID> rewrapCollectionIDFromDriveURL(const std::string& text);
// Exactly 16 bytes in URL-safe or standard base64, padded or not.
Result<collection::ID> rewrapIDFromBase64(const std::string& text);

}  // namespace zx::cmd
