#include "provider/drive_interface/drivehttp/form.hpp"

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "common/uuid.hpp"

namespace zx::skyfold::drivehttp {

std::string FormValueText(const FormValue& value) {
  struct Text {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Text{}, value);
}

std::string UUIDText(std::span<const std::uint8_t, 16> id) { return uuid::format(id); }

std::string Base64URL(std::span<const std::uint8_t> bytes) { return base64::encode(bytes, base64::Variant::url); }
std::string Base64URL(std::string_view bytes) { return base64::encode(bytes, base64::Variant::url); }

std::string TimeText(std::chrono::system_clock::time_point t) {
  return rfc3339::format_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t), rfc3339::Fraction::none);
}

std::string FinalPathComponent(std::string_view path) {
  const auto end = path.find_last_not_of("\\/");
  if (end == std::string_view::npos) return {};
  path = path.substr(0, end + 1);
  const auto sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

}  // namespace zx::skyfold::drivehttp
