#include <re2/re2.h>

#include "provider/logging/log_files.hpp"
#include "provider/shell_extension_interface/httpserver/tabs.hpp"

namespace zx::skyfold::httpserver {
namespace {

struct LogsToBeExportedData {
  std::string ActiveTab = "export-logs";
  std::string UserID;
  std::vector<std::string> StaticFiles;
  std::vector<std::string> UserPatterns;
};

// What an export of this user in the running mode takes.
LogsToBeExportedData logsToBeExported(const std::string& userID, const std::string& mode) {
  LogsToBeExportedData data{.UserID = userID, .StaticFiles = logging::StaticLogFiles(mode)};
  for (const auto& pattern : logging::UserLogRegexps(userID, mode)) data.UserPatterns.push_back(pattern->pattern());
  return data;
}

}  // namespace

httpResult renderExportLogsTab(const viewRequest& v) {
  const auto logs = logsToBeExported(v.userID, v.mode);
  ctemplate::TemplateDictionary data("tab_export_logs");
  data.SetValue("USER_ID", logs.UserID);
  data.SetIntValue("STATIC_COUNT", static_cast<long>(logs.StaticFiles.size()));
  data.SetIntValue("PATTERN_COUNT", static_cast<long>(logs.UserPatterns.size()));
  for (const auto& name : logs.StaticFiles) data.AddSectionDictionary("STATIC_FILE")->SetValue("NAME", name);
  for (const auto& pattern : logs.UserPatterns) data.AddSectionDictionary("USER_PATTERN")->SetValue("PATTERN", pattern);
  return renderView(v, "tab_export_logs", data, "Failed to render export-logs tab");
}

}  // namespace zx::skyfold::httpserver
