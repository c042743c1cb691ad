/*
 * Turns an HRESULT into an error with readable text and the code attached as a detail. Check is
 * the gate that call results pass through, and HResultOf recovers the code after wrapping.
 */
#include "provider/winrt/com_error.hpp"

#include <fmt/format.h>

#include "platform/fs/errors.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::skyfold::winrt {
namespace {

constexpr std::size_t kMessageUnits = 300;
constexpr std::uint32_t kErrorMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND

std::string MessageText(HRESULT hr) {
  auto text = platform::win32::FormatMessageW(static_cast<DWORD>(hr));
  if (!text) {
    // The nested text is that of error 317, whatever made the lookup fail.
    return fmt::format("error {} (FormatMessage failed with: {})", static_cast<std::uint32_t>(hr),
                       platform::fs::SystemError(kErrorMessageNotFound).message());
  }
  // The system's buffer holds at most 300 UTF-16 units.
  if (auto wide = platform::win32::ToWide(*text); wide && wide->size() > kMessageUnits) {
    // If the shortened text cannot be converted back, the full text is kept.
    wide->resize(kMessageUnits);
    text = platform::win32::FromWide(std::u16string_view(*wide)).value_or(*text);
  }
  while (!text->empty() && (text->back() == '\r' || text->back() == '\n')) text->pop_back();
  return *text;
}

}  // namespace

zx::Error NewComError(HRESULT hr) { return zx::Error(MessageText(hr)).with_detail(std::make_shared<ComErrorDetail>(hr)); }

std::optional<HRESULT> HResultOf(const zx::Error& err) {
  if (const auto* detail = err.detail<ComErrorDetail>()) return detail->hr;
  return std::nullopt;
}

zx::Status Check(HRESULT hr) {
  // Stricter than the usual sign test: S_FALSE, which is 1, becomes an error here.
  if (hr == 0) return {};
  return zx::fail(NewComError(hr));
}

}  // namespace zx::skyfold::winrt
