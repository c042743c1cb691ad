// The mail-profile tool an installer runs: "add <config-path>" sets a mail profile up with the
// product's IMAP and SMTP account, "remove <account-id>" takes the product's accounts of that
// address out of every profile. Status 0 when the operation succeeded, else 1. "--version" alone
// prints the tool's release and commit.

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/build_info/build_info.hpp"
#include "zxprofiler/windows_outlook_profiler/ascii_case.hpp"
#include "zxprofiler/windows_outlook_profiler/config.hpp"
#include "zxprofiler/windows_outlook_profiler/drivers.hpp"
#include "zxprofiler/windows_outlook_profiler/environment.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

namespace zx::zxprofiler {
namespace {

using namespace windows_outlook_profiler;

void WriteReportHeader(const ProfilerEnvironment& environment) {
  auto& log = Log();
  log.write(environment.ProductLine);
  auto line = [&](const char* label, const std::string& value) { log.write(fmt::format("{:<20}{}", label, value)); };
  line("Date/Time:", RunDateText());
  line("Logged-on user:", environment.LoggedOnUser);
  line("Computer Name:", environment.ComputerName);
  line("Windows Version:", environment.WindowsVersion);
  line("Outlook Version:", environment.OutlookVersionName);
  line("Outlook Bitness:", environment.OutlookBitness);
  log.write("-- Reporting --");
}

int Run(int argc, char** argv) {
  // Asked before anything is logged: a look at the build, not a run.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts(build_info::VersionText("zxprofiler", kProfilerVersion, build_info::Commit()).c_str());
    return 0;
  }
  // The empty lines part this run's report from the one before.
  Log().write("\n\n");
  Log().write("Starting Profiler");
  if (argc != 3) {
    std::fputs("error, usage\n\tzxprofiler.exe add <config-path>\n\tzxprofiler.exe remove <account-id>\n", stderr);
    return 1;
  }
  ProfilerEnvironment environment = BuildProfilerEnvironment();
  WriteReportHeader(environment);
  std::string operation = argv[1];
  for (char& c : operation) c = AsciiLower(c);
  if (operation == "add") {
    auto config = ReadProfilerConfig(environment, argv[2]);
    if (!config) return 1;
    return AddOutlookAccount(*config) ? 0 : 1;
  }
  if (operation == "remove") return DeleteOutlookAccount(environment, argv[2]) ? 0 : 1;
  std::fprintf(stderr, "Unrecognized operation: %s\n", argv[1]);
  return 1;
}

}  // namespace
}  // namespace zx::zxprofiler

int main(int argc, char** argv) { return zx::zxprofiler::Run(argc, argv); }
