/*
 * Decides for each log record which file gets it, and stamps records with the process's identity.
 * A file hook formats the record with the record's own logger, writes the line to its file, and
 * hands a failure back as its status. The stamping hook changes the shared record itself, so it
 * has to fire before the file hooks for its fields to show up in their lines.
 */
#include "provider/logging/hook.hpp"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "common/winpath.hpp"
#include "provider/logging/trace.hpp"

namespace zx::skyfold::logging {
namespace {

zx::Result<std::string> FormatRecord(zx::log::Record& record) {
  const zx::log::Logger& logger = record.logger ? *record.logger : zx::log::StandardLogger();
  return logger.Format(record);
}

}  // namespace

zx::Status Hook::Fire(zx::log::Record& record) {
  auto field = record.fields.find("userID");
  if (field != record.fields.end()) {
    const std::string* userID = std::get_if<std::string>(&field->second);
    if (userID == nullptr) return zx::fail("failed to convert userID to string");
    // Another user's record is a success, not a failure, so the logger goes on to the hooks after
    // this one.
    if (!zx::winpath::equal_fold(*userID, UserID)) return {};
    auto line = FormatRecord(record);
    if (!line) return std::unexpected(line.error().wrap(fmt::format("failed to format log entry for userID {}", *userID)));
    if (auto st = zx::log::WriteLine(Writer, *line); !st) {
      return zx::fail(fmt::format("failed to write log line: {}", st.error().message()));
    }
    return {};
  }
  auto line = FormatRecord(record);
  if (!line) return std::unexpected(line.error().wrap("failed to format log entry"));
  if (auto st = zx::log::WriteLine(Writer, *line); !st) {
    return std::unexpected(st.error().wrap(fmt::format("failed to write log line for userID {}", "")));
  }
  return {};
}

zx::Status processFieldsHook::Fire(zx::log::Record& record) {
  // A field of the same name set by the caller is replaced, so the process's own values win.
  record.fields.insert_or_assign("pid", zx::log::Value(pid_));
  record.fields.insert_or_assign("procInstance", zx::log::Value(instance_));
  return {};
}

std::shared_ptr<processFieldsHook> ProcessFieldsHook() {
  // The static is initialised once even when threads race here, so they all share one instance
  // text.
  static const auto hook = [] {
    auto instance = RandomString();
    return std::make_shared<processFieldsHook>(static_cast<std::int64_t>(::getpid()),
                                               instance ? *instance : std::string("unknown"));
  }();
  return hook;
}

void registerProcessFieldsHook() {
  // InitLogSetting may run many times; the flag keeps a second copy of the hook off the logger.
  static std::once_flag once;
  std::call_once(once, [] { zx::log::StandardLogger().AddHook(ProcessFieldsHook()); });
}

}  // namespace zx::skyfold::logging
