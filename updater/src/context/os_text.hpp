#pragma once

// How the service words a failed system call: "<message> (os error <code>)".

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace zx::updater::context {

// A system message's own line break is left out.
inline std::string os_text(std::string_view message, long long code) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  return fmt::format("{} (os error {})", message, code);
}
inline std::string os_text(const std::error_code& ec) { return os_text(ec.message(), ec.value()); }
// For an errno value.
inline std::string os_text(int err) { return os_text(std::strerror(err), err); }

}  // namespace zx::updater::context
