#pragma once

// A gate that this machine's file operations pass before they read, change, add or remove an
// item, for the layer above that keeps each item's access-control list (as Windows checks an
// item's DACL on every open). Without a gate every access is granted, as for an item that
// carries no list of its own.

#include <cstdint>
#include <optional>
#include <string>

namespace zx::platform::fs {

// The access-mask bits the file layer asks for.
inline constexpr std::uint32_t kAccessReadData = 0x1;       // also: list a folder
inline constexpr std::uint32_t kAccessWriteData = 0x2;      // also: add a file to a folder
inline constexpr std::uint32_t kAccessAppendData = 0x4;     // also: add a subfolder to a folder
inline constexpr std::uint32_t kAccessDeleteChild = 0x40;
inline constexpr std::uint32_t kAccessWriteAttributes = 0x100;
inline constexpr std::uint32_t kAccessDelete = 0x10000;

// Whether the current user holds every right of `rights` on the item at a Linux path; `fd`, when
// not -1, is the item itself, open already (not a link), so that its list is read without a
// second look-up of the path.
using AccessGate = bool (*)(const std::string& native, int fd, std::uint32_t rights);

// Replaces the gate; null grants everything.
void SetAccessGate(AccessGate gate);
bool HasAccessGate();

bool MayAccess(const std::string& native, std::uint32_t rights);
// An open for `rights`; DELETE among them is granted by the item or by the right to delete
// children of its folder.
bool MayOpen(const std::string& native, std::uint32_t rights);
// The same for the item open as `fd` at `native` (not a link).
bool MayOpenOpened(int fd, const std::string& native, std::uint32_t rights);
// A new file or folder at the path: its folder must let one be added.
bool MayAdd(const std::string& native, bool is_dir);
// The item may go: DELETE on it, or the right to delete children of its folder.
bool MayDelete(const std::string& native);
// The first item of a tree, children before their folder, that may not go; none when the whole
// tree may.
std::optional<std::string> FirstUndeletable(const std::string& native);

}  // namespace zx::platform::fs
