#pragma once

// The names the provider never synchronises: system files, temporary files of office, CAD and
// browser programs, files without an extension, and names Windows cannot hold.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/logger.hpp"

namespace zx::skyfold::osutil {

inline constexpr std::size_t uuidStringLength = 36;
inline constexpr std::size_t uuidFirstHyphenIndex = 8;
inline constexpr std::size_t uuidSecondHyphenIndex = 13;
inline constexpr std::size_t uuidThirdHyphenIndex = 18;
inline constexpr std::size_t uuidFourthHyphenIndex = 23;

struct checkTempFileOption {
  bool isDir = false;
  bool specified = false;  // the caller said whether the path is a folder
};
using checkTempFileOptionFunc = std::function<void(checkTempFileOption&)>;
checkTempFileOptionFunc WithIsDir(bool isDir);

// True for a name never synchronised. A file whose name has no extension is one of them: the
// callers always say whether the path is a folder, and then the empty extension counts as
// temporary.
bool DoNotUploadFilename(std::string_view path, bool isDir, const zx::log::Entry& logContext);

bool IsTempFile(std::string_view fullPath, const zx::log::Entry& logContext,
                const std::vector<checkTempFileOptionFunc>& options = {});
bool IsMSOfficeTempFile(std::string_view name);
bool IsCADTempFile(std::string_view name);
bool IsPSTTempFile(std::string_view name);
bool IsBrowserDownloadTempFile(std::string_view name);

// Anywhere below a folder AppData\Local\Temp, in any letter case and with either separator.
bool IsUnderLocalAppDataTemp(std::string_view fullPath);
// Cleaned, lower-cased, with backslashes.
std::string NormalizeWindowsPath(std::string_view path);

}  // namespace zx::skyfold::osutil
