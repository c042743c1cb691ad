#include "provider/cldapi/check.hpp"

#include <fmt/format.h>

#include "platform/fs/errors.hpp"

namespace zx::skyfold::cldapi {

std::string PlatformMessage(std::uint32_t code) {
  std::uint32_t win32 = code;
  if ((code & 0xFFFF0000u) == 0x80070000u) win32 = code & 0xFFFFu;
  auto text = platform::fs::SystemMessage(win32);
  if (text == platform::fs::SystemMessage(0xFFFFFFFFu)) return fmt::format("winapi error #{}", code);
  return std::string(text);
}

zx::Status CheckReturnValues(std::uint32_t ret, std::uint32_t lastErr) {
  if (ret == 0) return {};
  auto cause = zx::Error(PlatformMessage(ret)).with_detail(std::make_shared<PlatformCode>(ret));
  if (lastErr == ret || lastErr == 0) return zx::fail(cause.wrap(fmt::format("ret: {:#x}", ret)));
  return zx::fail(cause.wrap(fmt::format("ret: {:#x}, lastErr: {}", ret, PlatformMessage(lastErr))));
}

std::optional<std::uint32_t> PlatformCodeOf(const zx::Error& err) {
  if (const auto* d = err.detail<PlatformCode>()) return d->code;
  return std::nullopt;
}

bool HasPlatformCode(const zx::Error& err, std::uint32_t code) {
  auto c = PlatformCodeOf(err);
  return c && *c == code;
}

}  // namespace zx::skyfold::cldapi
