/*
 * Converts between UTF-8 text and runtime strings, with each created string needing one delete.
 * HStringArg ties that delete to a scope, and TakeHString does it right after reading.
 */
#include "provider/winrt/hstring.hpp"

#include "platform/win32/wide.hpp"
#include "provider/winrt/com_error.hpp"

namespace zx::skyfold::winrt {

zx::Result<HSTRING> NewHString(std::string_view text) {
  auto wide = platform::win32::ToWide(text);
  if (!wide) return zx::fail(NewComError(platform::win32::E_INVALIDARG).wrap("text is not UTF-8"));
  HSTRING string = nullptr;
  // The length counts UTF-16 units, so an emoji outside the BMP counts as 2.
  if (auto s = Check(windowsCreateString(wide->data(), static_cast<std::uint32_t>(wide->size()), &string)); !s) {
    return zx::fail(s.error());
  }
  return string;
}

std::string HStringToString(HSTRING string) {
  if (string == nullptr) return {};
  std::uint32_t length = 0;
  const char16_t* units = windowsGetStringRawBuffer(string, &length);
  std::u16string_view text(units, length);
  // Without a NUL, find gives npos and substr keeps everything.
  text = text.substr(0, text.find(u'\0'));
  return platform::win32::FromWide(text).value_or(std::string());
}

void DeleteHString(HSTRING string) {
  if (string != nullptr) windowsDeleteString(string);
}

std::string TakeHString(HSTRING string) {
  // The text is copied out first, because the raw buffer belongs to the string.
  std::string text = HStringToString(string);
  DeleteHString(string);
  return text;
}

zx::Result<HStringArg> HStringArg::Make(std::string_view text) {
  auto string = NewHString(text);
  if (!string) return zx::fail(string.error());
  return HStringArg(*string);
}

}  // namespace zx::skyfold::winrt
