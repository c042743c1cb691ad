#include "provider/drive_interface/drivetype/fstype.hpp"

#include "platform/win32/file.hpp"

namespace zx::skyfold::drivetype {

std::string String(FSType type) {
  if (::callback::FSType_IsValid(type)) return ::callback::FSType_Name(type);
  return std::to_string(static_cast<std::int32_t>(type));
}

std::int32_t Number(FSType type) { return static_cast<std::int32_t>(type); }

platform::win32::DWORD FSTypeToFileAttribute(std::string_view typeText) {
  return typeText == String(FSType_FILE) ? platform::win32::FILE_ATTRIBUTE_NORMAL : platform::win32::FILE_ATTRIBUTE_DIRECTORY;
}

}  // namespace zx::skyfold::drivetype
