/*
 * Asks the system's own tools about the machine and stores each answer as an entry under "os".
 * zippinOS walks a table of probes and turns a failed one into readable entry text, so a broken
 * tool does not stop the section. The .NET listing follows through os_specific, which leaves its
 * entry empty on failure. Both write through the same zipper and set its Prefix first.
 */
#include "diagpack/src/system_section.hpp"

#include <fmt/format.h>

#include "diagpack/src/proc_ports.hpp"
#include "platform/fs/paths.hpp"

namespace zx::diagpack {
namespace {

constexpr std::size_t kMaxLine = 65536;

Output powershell(std::vector<std::string> words) { return runTool(platform::fs::kPowerShellPath, words); }

// Keeps a value with blanks, such as the Internet Settings path, together as one PowerShell
// argument. Quotes inside the text are not escaped, so it must hold none.
std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

// For example, "A\nProduct ID: 1\nB" becomes "A\r\nB\r\n": the last line gains an ending even if
// it had none.
Output dropProductID(std::string_view systeminfo) {
  Output out;
  while (!systeminfo.empty()) {
    auto end = systeminfo.find('\n');
    std::string_view line = systeminfo.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    systeminfo.remove_prefix(end == std::string_view::npos ? systeminfo.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Measured without the line ending, so exactly 65536 bytes still pass. The lines kept so far
    // stay in the output next to the failure.
    if (line.size() > kMaxLine) {
      out.status = fail("token too long");
      return out;
    }
    if (line.starts_with("Product ID:")) continue;
    out.text += line;
    out.text += "\r\n";
  }
  return out;
}

Output getUname() {
  auto ran = runSystemTool("systeminfo.exe", {});
  auto kept = dropProductID(ran.text);
  // The tool's own failure replaces one from the filter, and the filtered text is kept either way.
  if (!ran.status) kept.status = std::move(ran.status);
  return kept;
}

Output getProxySettings() {
  return powershell({"Get-ItemProperty", quoted("HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings")});
}

Output getEventViewerLogs() {
  return powershell({"Get-EventLog", "-LogName System -Message *zembrix* -EntryType Error -Source " +
                                         quoted("Service Control Manager")});
}

Output getMUAsInfo() { return powershell({"Get-ItemProperty", quoted("HKLM:\\SOFTWARE\\Classes\\Outlook.Application\\CurVer")}); }

Output getDNS() { return powershell({"Get-DnsClientServerAddress"}); }

// The listing runs in the PowerShell the probe starts, not in a second one found through the
// search path: the output is the same.
Output getDotnetVersion() {
  return powershell({"Get-ChildItem 'HKLM:\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP' | Get-ChildItem"});
}

Status os_specific(Zipper& zipper) {
  zipper.Prefix = "os";
  auto dotnet = getDotnetVersion();
  // A failed listing is not reported on err; only a failure to add the entry is returned.
  if (auto added = zipper.ZipContent("dotnet_version.txt", dotnet.status ? dotnet.text : ""); !added) {
    return fail(added.error().wrap("Error zipping donet version"));
  }
  return {};
}

void zippinOS(Zipper& zipper, std::ostream& err) {
  zipper.Prefix = "os";
  struct Probe {
    const char* entry;
    const char* name;
    Output (*run)();
    // Whether the entry shows the tool's output after a failure.
    bool outputOnFailure;
  };
  // The order of the rows is the order of the entries in the archive.
  static constexpr Probe kProbes[] = {
      {"uname.txt", "getUname", getUname, true},
      {"proc_ports.txt", "getProcPorts", runNetstat, true},
      {"proxy.txt", "getProxySettings", getProxySettings, true},
      {"event_viewer_logs.txt", "getEventViewerLogs", getEventViewerLogs, false},
      {"MUAs.txt", "getMUAsInfo", getMUAsInfo, true},
      {"dns.txt", "getDNS", getDNS, false},
  };
  for (const Probe& probe : kProbes) {
    auto out = probe.run();
    std::string content =
        out.status ? std::move(out.text)
                   : fmt::format("Error calling {}(): {}\n{}", probe.name, out.status.error().message(),
                                 probe.outputOnFailure ? out.text : "");
    if (auto added = zipper.ZipContent(probe.entry, content); !added) {
      err << added.error().wrap(fmt::format("Error zipping {}()", probe.name)).message() << "\n";
    }
  }
  if (auto added = os_specific(zipper); !added) {
    err << added.error().wrap("Error getting os specific data").message() << "\n";
  }
}

}  // namespace zx::diagpack
