#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/com/com.hpp"
#include "platform/win32/guid_text.hpp"

namespace zx::platform::com {

std::string HResultText(HRESULT hr) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr)); }

int StringFromGUID2(const GUID& id, win32::WCHAR* text, int capacity) {
  const std::string braced = win32::GUIDToString(id);
  const int needed = static_cast<int>(braced.size()) + 1;
  if (text == nullptr || capacity < needed) return 0;
  // The braced form is ASCII, so each character is one UTF-16 unit.
  std::copy(braced.begin(), braced.end(), text);
  text[braced.size()] = u'\0';
  return needed;
}

}  // namespace zx::platform::com
