#pragma once

// Where the Windows paths of the programs live on this machine. A Windows path (one with a
// volume name: "C:\...", "\\server\share\...") is placed under the Linux folder that its volume
// is mapped to; a path that starts with "/" is already a Linux path and is used as it stands.
// Names compare without regard to letter case, as on Windows: each element of a path that does
// not exist with its exact spelling is looked up case-insensitively in its folder.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::platform::fs {

// Windows PowerShell, taken by its place in the system folder: the search path is the user's to change.
inline constexpr std::string_view kPowerShellPath = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// Maps a volume ("C:", or "\\server\share") to a Linux folder. Without a mapping, the
// environment variable ZX_VOLUME_<letter> (for drive letters) names the folder.
void MapVolume(std::string_view volume, std::string native_dir);
void UnmapVolume(std::string_view volume);

// Path text, in the style of the path given: backslashes for Windows paths, slashes for Linux
// paths.
bool IsNativePath(std::string_view path);
std::string VolumeName(std::string_view path);
std::string Clean(std::string_view path);
std::string Join(std::string_view base, std::string_view elem);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
// Whether two names are equal ignoring letter case (Unicode case folding).
bool EqualFold(std::string_view a, std::string_view b);

// The Linux path of a Windows or Linux path, with no lookup on disk. Fails with the Windows
// error for an unmapped volume (3, or 53 for a network share) or a name Windows would refuse
// (123).
Result<std::string> ToNative(std::string_view path);

// The Linux path with every existing element in its on-disk spelling (case-insensitive lookup).
// A trailing separator is kept.
Result<std::string> Resolve(std::string_view path);
// What resolving a path learnt of the item itself.
enum class Seen {
  kNothing,
  kStat,     // its lstat, taken for the whole path (most paths, which exist as spelled; never one
             // with a trailing separator)
  kMissing,  // that it does not exist: its folder exists and holds no such name in any case
};
// The same, with the lstat of the item in `found` when `seen` says so; `found` is left alone
// otherwise.
Result<std::string> Resolve(std::string_view path, struct stat& found, Seen& seen);

}  // namespace zx::platform::fs
