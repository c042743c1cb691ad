/*
 * Collects one title and one message per cause that has texts and joins them into a single
 * notification, leaving the file name unescaped because buildXML escapes the finished text.
 */
#include "provider/toast_notification/write_blocked.hpp"

#include <fmt/format.h>

namespace zx::skyfold::toast_notification {

toast::Notification BuildWriteBlockedNotification(const std::set<osutil::WriteBlockCause>& causes,
                                                  std::string_view fileName) {
  if (causes.empty()) return {};
  std::vector<std::string> titles, messages;
  // A std::set iterates in ascending order, so the lines come out in the same order however the
  // causes were inserted.
  for (auto cause : causes) {
    switch (cause) {
      case osutil::WriteBlockCause::ZembrixLock:
        titles.emplace_back("File is Locked by Another User");
        messages.push_back(fmt::format("File {} is locked by another user. Please contact the user to unlock the file.", fileName));
        break;
      case osutil::WriteBlockCause::NoZembrixWriteAccess:
        titles.emplace_back("File is Read-Only");
        messages.push_back(fmt::format("File {} is marked as read-only. No write operations are allowed.", fileName));
        break;
      // Adds no text, but the app id is still set below.
      default:
        break;
    }
  }
  toast::Notification n;
  n.AppID = "Zembrix Skyfold";
  n.Title = fmt::format("{}", fmt::join(titles, " + "));
  n.Message = fmt::format("{}", fmt::join(messages, "\n"));
  return n;
}

}  // namespace zx::skyfold::toast_notification
