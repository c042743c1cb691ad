#pragma once

// Windows path text as pure functions, whatever the machine the code runs on.
//
// Both "\" and "/" separate elements on input; results use "\". A volume name is a drive
// ("C:") or a UNC share ("\\server\share"); it is kept as written (apart from the separators).
//
// - clean(): the shortest equivalent text: repeated separators, "." elements and ".." elements
//   that follow a real element are removed, ".." at the root is dropped; "" gives ".", "C:"
//   gives "C:." and a bare share keeps its form.
// - join(): the non-empty elements joined by "\" and cleaned; "" when all are empty. An element
//   after a drive alone stays relative to that drive (join({"C:", "f"}) is "C:f"), and leading
//   separators of later elements never make a share of non-share parts.
// - split(): the text up to and including the last separator, and the rest.
// - base(): the last element (trailing separators ignored); "." for "", "\" for a root.
// - dir(): all but the last element, cleaned.
// - ext(): from the last "." of the last element on, or "".
// - is_abs(): a drive with a root ("C:\x") or a share; "\x" and "C:x" are not absolute.
// - equal() and has_prefix() compare cleaned paths ignoring letter case (Unicode simple case
//   mapping, as Windows does); has_prefix() matches whole elements only, so "C:\ab" is not under
//   "C:\a".
// - rel(): the path of `target` relative to `base`, as Windows makes it: volumes and elements
//   compare ignoring letter case, ".." elements where `target` leaves `base`; "." for the same
//   path. Fails when one is rooted and the other not, on another volume, or when `base` has a
//   ".." that cannot be walked.
// - equal_fold(): two names equal ignoring letter case, with no cleaning; fold_key(): the text
//   two names share exactly when they are equal_fold, for looking names up by it.
// - name_fault(): the one rule for a name that is to become one element of a local path (a
//   folder or file named from data that came from elsewhere): "" when Windows keeps the name as
//   it stands and gives it no special meaning, else why not.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::winpath {

inline constexpr char kSeparator = '\\';

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string_view volume_name(std::string_view path);
bool is_abs(std::string_view path);
std::string clean(std::string_view path);
std::string join(std::initializer_list<std::string_view> elements);
std::string join(std::span<const std::string> elements);

struct Split {
  std::string dir;
  std::string file;
};
Split split(std::string_view path);
std::string base(std::string_view path);
std::string dir(std::string_view path);
std::string ext(std::string_view path);

std::string from_slash(std::string_view path);  // "/" to "\"
std::string to_slash(std::string_view path);    // "\" to "/"

// Why the name cannot be one path element as it stands, or "" when it can. Refused: text that
// is not UTF-8; "", "." and ".."; control characters (NUL and U+0001 to U+001F) and any of
// < > : " / \ | ? *; a trailing dot or blank, which Windows strips (so "a." aliases "a", and a
// name of blanks or dots names the folder that holds it); and device names in any letter case,
// alone or before an extension and blanks: CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, and COM
// or LPT followed by a digit 0-9 or a superscript 1, 2 or 3.
std::string_view name_fault(std::string_view name);
// The device-name rule of name_fault alone: Windows opens the device, not a file, for these
// bases whatever follows the first dot.
bool is_device_name(std::string_view name);

bool equal(std::string_view a, std::string_view b);
bool has_prefix(std::string_view path, std::string_view prefix);
bool equal_fold(std::string_view a, std::string_view b);
std::u32string fold_key(std::string_view name);
Result<std::string> rel(std::string_view base, std::string_view target);

}  // namespace zx::winpath
