#include "provider/shell_extension_interface/httpserver/event_items.hpp"

#include <string>

#include "provider/shell_extension_interface/httpserver/telemetry_funcs.hpp"

namespace zx::skyfold::httpserver {
namespace {

void addText(ctemplate::TemplateDictionary& item, const char* section, const std::string& text) {
  if (!text.empty()) item.AddSectionDictionary(section)->SetValue("TEXT", text);
}

// "Local: a | Server: b", each side only when present.
void addPair(ctemplate::TemplateDictionary& item, const char* section, const std::string& local,
             const std::string& server) {
  if (local.empty() && server.empty()) return;
  auto* line = item.AddSectionDictionary(section);
  addText(*line, "LOCAL", local);
  if (!local.empty() && !server.empty()) line->ShowSection("BOTH");
  addText(*line, "SERVER", server);
}

template <class Event>
void fillCommon(ctemplate::TemplateDictionary& item, const Event& event) {
  item.SetValue("STATUS_CLASS", event.ErrorMsg.empty() ? "success" : "error");
  item.SetValue("TYPE", event.Type);
  item.SetValue("TIME", fmtTimestamp(event.Timestamp));
  if (event.ErrorMsg.empty())
    item.ShowSection("SUCCESS");
  else
    addText(item, "ERROR", event.ErrorMsg);
  addText(item, "PATH", event.FullPath);
  addText(item, "TRACE", event.Trace);
  item.SetValue("DURATION", fmtDuration(event.DurationMs));
  item.SetValue("USER_ID", event.UserID.empty() ? "—" : event.UserID);
}

void fillKind(ctemplate::TemplateDictionary& item, const telemetry::CallbackEvent& event) {
  fillCommon(item, event);
  addText(item, "IMAGE_PATH", event.ImagePath);
  addText(item, "COMMAND_LINE", event.CommandLine);
}
void fillKind(ctemplate::TemplateDictionary& item, const telemetry::NotificationEvent& event) {
  fillCommon(item, event);
  addPair(item, "ENTRIES", event.LocalEntryUUID, event.ServerEntryUUID);
  addPair(item, "VERSIONS", event.LocalVersion, event.ServerVersion);
}
void fillKind(ctemplate::TemplateDictionary& item, const telemetry::LocalChangesEvents& event) {
  fillCommon(item, event);
}

}  // namespace

void fillEventItem(ctemplate::TemplateDictionary& parent, const telemetry::CollectorEvent& event) {
  auto* item = parent.AddIncludeDictionary("ITEM");
  item->SetFilename("event_item");
  std::visit([&](const auto& e) { fillKind(*item, e); }, event);
}

}  // namespace zx::skyfold::httpserver
