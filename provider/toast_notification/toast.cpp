/*
 * Turns a notification's fields into an XML document and runs PowerShell once per Push to show it.
 * Push fills in defaults, builds the document, starts the child process and reads its output until
 * that ends or the deadline passes. A non-zero exit status becomes an error that quotes the
 * output. The name lookups are separate helpers whose results fit the Audio and Duration fields.
 */
#include "provider/toast_notification/toast.hpp"

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/markup.hpp"
#include "common/utf8.hpp"
#include "platform/fs/paths.hpp"

namespace zx::skyfold::toast {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultAudio = "ms-winsoundevent:Notification.Default";

// Kept as a plain millisecond count in an atomic, so one thread may push while another sets it.
std::atomic<std::chrono::milliseconds::rep> g_timeout_ms{30000};

// Pairs lower-case names with sound values. Each looping kind has an unnumbered entry and then 2
// to 10, so Call with n = 3 is filed under "loopingcall3", and there is no "loopingcall1".
std::vector<std::pair<std::string, std::string>> AudioTable() {
  std::vector<std::pair<std::string, std::string>> table = {
      {"default", "ms-winsoundevent:Notification.Default"}, {"im", "ms-winsoundevent:Notification.IM"},
      {"mail", "ms-winsoundevent:Notification.Mail"},       {"reminder", "ms-winsoundevent:Notification.Reminder"},
      {"sms", "ms-winsoundevent:Notification.SMS"},
  };
  for (std::string_view kind : {"Alarm", "Call"}) {
    std::string lower = utf8::ToLower(kind);
    table.emplace_back("looping" + lower, fmt::format("ms-winsoundevent:Notification.Looping.{}", kind));
    for (int n = 2; n <= 10; ++n) {
      table.emplace_back(fmt::format("looping{}{}", lower, n), fmt::format("ms-winsoundevent:Notification.Looping.{}{}", kind, n));
    }
  }
  table.emplace_back("silent", "silent");
  return table;
}

zx::Status invokePowerShellScript(const std::string& appID, const std::string& document) {
  auto failed = [](const zx::Error& cause) { return zx::fail(cause.wrap("failed to execute PowerShell script")); };
  auto program = platform::fs::Resolve(platform::fs::kPowerShellPath);
  if (!program) return failed(program.error());
  zx::ChildOptions options;
  options.env = {fmt::format("{}={}", kAppIDVariable, appID.empty() ? "Windows App" : appID),
                 fmt::format("{}={}", kDocumentVariable, document)};
  // PowerShell's error text joins the normal output, so the failure message below can quote it.
  options.mergeStderr = true;
  auto child = zx::ChildProcess::Start({*program, "-Command", std::string(kToastScript)}, std::move(options));
  if (!child) return failed(child.error());
  // The output ends when PowerShell does; one that hangs is ended, so that it cannot hold its
  // caller for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeout_ms.load());
  std::string output;
  for (;;) {
    // What is left of one deadline for the whole run, not a fresh allowance per line. Rounding up
    // keeps a remainder of 0.4 ms from becoming a wait of 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = (*child)->NextLine(left);
    // With a 300 ms limit, no line at 100 ms means the output ended, as 102 < 300; no line at 301
    // ms means the time ran out, and the child is killed and then waited for.
    if (!line) {
      // A read that ran out of time returns within a millisecond of the deadline; one that
      // returns well before it saw the output end, which PowerShell closes when it ends.
      if (std::chrono::steady_clock::now() + 2ms < deadline) break;
      (*child)->Kill();
      (*child)->Wait();
      return failed(zx::Error(fmt::format("PowerShell did not end within {} ms", g_timeout_ms.load())));
    }
    output += *line + "\n";
  }
  int status = (*child)->Wait();
  if (status != 0) return failed(zx::Error(fmt::format("exit status {}: {}", status, output)));
  return {};
}

}  // namespace

// The two $env names repeat kAppIDVariable and kDocumentVariable as literal text, so they must
// change together. The [string] cast turns an unset variable into an empty string.
const std::string_view kToastScript =
    "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] | Out-Null\n"
    "[Windows.UI.Notifications.ToastNotification, Windows.UI.Notifications, ContentType = WindowsRuntime] | Out-Null\n"
    "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | Out-Null\n"
    "$APP_ID = [string]$env:SKYFOLD_TOAST_APP_ID\n"
    "$template = [string]$env:SKYFOLD_TOAST_XML\n"
    "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n"
    "$xml.LoadXml($template)\n"
    "$toast = New-Object Windows.UI.Notifications.ToastNotification $xml\n"
    "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier($APP_ID).Show($toast)\n";

// Touches only empty fields, so calling it again changes nothing.
void Notification::applyDefaults() {
  if (ActivationType.empty()) ActivationType = "protocol";
  if (Duration.empty()) Duration = "short";
  if (Audio.empty()) Audio = std::string(kDefaultAudio);
}

// Expects the defaults to be in place already; without them the attributes come out empty. Every
// string field written here goes through EscapeMarkup, as a bare quote or < would break the
// document.
zx::Result<std::string> Notification::buildXML() const {
  std::string xml = fmt::format("<toast activationType=\"{}\" launch=\"{}\" duration=\"{}\">\n",
                                EscapeMarkup(ActivationType), EscapeMarkup(ActivationArguments), EscapeMarkup(Duration));
  xml += "    <visual>\n        <binding template=\"ToastGeneric\">\n";
  if (!Icon.empty())
    xml += fmt::format("            <image placement=\"appLogoOverride\" src=\"{}\" />\n", EscapeMarkup(Icon));
  if (!Title.empty()) xml += fmt::format("            <text>{}</text>\n", EscapeMarkup(Title));
  if (!Message.empty()) xml += fmt::format("            <text>{}</text>\n", EscapeMarkup(Message));
  xml += "        </binding>\n    </visual>\n";
  // "silent" is a marker, not a sound address, and is compared exactly; Audio("Silent") returns it
  // in lower case.
  if (Audio != "silent") {
    xml += fmt::format("    <audio src=\"{}\" loop=\"{}\" />\n", EscapeMarkup(Audio), Loop ? "true" : "false");
  } else {
    xml += "    <audio silent=\"true\" />\n";
  }
  if (!Actions.empty()) {
    xml += "    <actions>\n";
    for (const auto& a : Actions) {
      xml += fmt::format("        <action activationType=\"{}\" content=\"{}\" arguments=\"{}\" />\n",
                         EscapeMarkup(a.Type), EscapeMarkup(a.Label), EscapeMarkup(a.Arguments));
    }
    xml += "    </actions>\n";
  }
  xml += "</toast>";
  return xml;
}

zx::Status Notification::Push() {
  applyDefaults();
  auto xml = buildXML();
  if (!xml) return zx::fail(xml.error().wrap("failed to execute XML template"));
  return invokePowerShellScript(AppID, *xml);
}

std::pair<toastAudio, std::optional<zx::Error>> Audio(std::string_view name) {
  static const auto table = AudioTable();
  std::string lower = utf8::ToLower(name);
  for (const auto& [key, value] : table) {
    if (key == lower) return {value, std::nullopt};
  }
  return {std::string(kDefaultAudio), zx::Error(ErrorInvalidAudio)};
}

std::pair<toastDuration, std::optional<zx::Error>> Duration(std::string_view name) {
  std::string lower = utf8::ToLower(name);
  if (lower == "long" || lower == "short") return {lower, std::nullopt};
  return {"short", zx::Error(ErrorInvalidDuration)};
}

void SetPowerShellTimeout(std::chrono::milliseconds timeout) { g_timeout_ms.store(timeout.count()); }

}  // namespace zx::skyfold::toast
