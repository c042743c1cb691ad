#pragma once

// The desktop editors that edit sessions work with: for each supported file extension, the
// programs whose handles on a file mean "the file is open for editing", the check that the
// user's default application for a file is one of them, and the pre-start of that editor.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zx::watcher {

// The editor programs of an extension (".xlsx", letter case aside); none for an extension that
// is not supported.
const std::vector<std::string>* EditorPrograms(std::string_view extension);

// The extension of a file name or path: from the last "." of its last element to the end,
// letter case kept; empty when there is none.
std::string Ext(std::string_view path);

// Whether files of this name can be edited here: its lower-cased extension must be one of the
// supported ones ("unsupported file extension: %s") and the user's default application for it
// one of its editors ("user default app is not present in the hard-coded map: %s"); a failure
// to read the default application is returned as it is.
Status CheckDefaultAppRequirement(std::string_view fileName, std::string_view trace, std::string_view userID);

// Starts the editor of the extension ahead of the file, when exactly one program edits it;
// with several, nothing. An extension without editors: "No default app found for extension: %s".
Status tryOpenDefaultAppSilently(std::string_view extension);

}  // namespace zx::watcher
