#include "provider/osutil/segment.hpp"

#include <memory>

#include <fmt/format.h>

#include "common/quote.hpp"
#include "common/winpath.hpp"

namespace zx::skyfold::osutil {
namespace {

zx::Status Invalid(std::string_view segment, std::string reason) {
  auto detail = std::make_shared<InvalidWindowsPathSegmentError>();
  detail->Segment = std::string(segment);
  detail->Reason = std::move(reason);
  std::string text = fmt::format("invalid Windows path segment {}: {}", zx::quote(segment), detail->Reason);
  return zx::fail(zx::Error(std::move(text)).with_detail(std::move(detail)));
}

// A single character as %q prints one: in single quotes, a backslash escaped.
std::string QuotedChar(char c) { return c == '\\' ? std::string("'\\\\'") : fmt::format("'{}'", c); }

}  // namespace

zx::Status ValidateWindowsPathSegment(std::string_view segment) {
  if (segment.empty()) return Invalid(segment, "empty segment");
  if (segment == "." || segment == "..") return Invalid(segment, "relative path segment");
  if (segment.back() == ' ') return Invalid(segment, "trailing space");
  if (segment.back() == '.') return Invalid(segment, "trailing dot");
  // Every byte of a multi-byte character is 0x80 or above, so bytes stand for the ASCII
  // characters the rules name.
  for (char c : segment) {
    if (static_cast<unsigned char>(c) < firstNonControlRune) return Invalid(segment, "control character");
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) {
      return Invalid(segment, "invalid character " + QuotedChar(c));
    }
  }
  // One table of device names for every program that makes local paths from server names.
  if (winpath::is_device_name(segment)) return Invalid(segment, "reserved device name");
  return {};
}

zx::Result<std::string> JoinServerName(std::string_view folder, std::string_view name) {
  if (auto valid = ValidateWindowsPathSegment(name); !valid) return zx::fail(valid.error());
  std::string joined = winpath::join({folder, name});
  if (!winpath::equal(winpath::dir(joined), folder) || !winpath::equal_fold(winpath::base(joined), name)) {
    return zx::fail(fmt::format("server name {} is not a direct child of {}", zx::quote(name), zx::quote(folder)));
  }
  return joined;
}

}  // namespace zx::skyfold::osutil
