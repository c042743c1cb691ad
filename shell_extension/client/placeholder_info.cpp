#include "shell_extension/client/placeholder_info.hpp"

#include <nlohmann/json.hpp>

#include "shell_extension/client/debug_line.hpp"
#include "shell_extension/client/form_body.hpp"

namespace zx::shell_extension {

bool ParsePlaceholderInfo(std::u16string_view reply, PlaceholderInfo& info) {
  info = PlaceholderInfo{};
  if (reply.empty()) return false;
  try {
    const auto doc = nlohmann::json::parse(Utf8Of(reply));
    // value() on anything but an object throws; with a default it keeps the default only for a missing key; a key of another type throws.
    info.IsLocked = doc.value("IsLocked", false);
    const std::string lockedBy = doc.value("LockedBy", std::string());
    const std::string view = doc.value("ViewURL", std::string());
    const std::string share = doc.value("ShareURL", std::string());
    const std::string copyLink = doc.value("CopyLinkURL", std::string());
    info.LockedBy = WideOf(lockedBy);
    info.ViewURL = WideOf(view);
    info.ShareURL = WideOf(share);
    info.CopyLinkURL = WideOf(copyLink);
    return true;
  } catch (const nlohmann::json::parse_error& e) {
    DebugFailure("JSON parse error", e.what());
  } catch (const nlohmann::json::exception& e) {
    DebugFailure("JSON error", e.what());
  } catch (const std::exception& e) {
    DebugFailure("Unexpected error", e.what());
  }
  return false;
}

}  // namespace zx::shell_extension
