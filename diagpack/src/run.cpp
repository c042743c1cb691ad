#include "diagpack/src/run.hpp"

#include <variant>

#include <fmt/format.h>

#include "common/build_info/build_info.hpp"
#include "diagpack/src/flags.hpp"
#include "diagpack/src/logs.hpp"
#include "diagpack/src/net_section.hpp"
#include "diagpack/src/system_section.hpp"
#include "diagpack/src/zipper.hpp"

namespace zx::diagpack {

std::string VERSION() {
  // A build outside a checkout has no revision: zeros stand in its place.
  const std::string_view commit = build_info::Commit();
  return fmt::format("{}  ({})", commit.empty() ? std::string(40, '0') : std::string(commit), build_info::CommitRefs());
}

void zippin(Zipper& zipper, std::ostream& err) {
  zipper.Prefix = "";
  if (auto added = zipper.ZipContent("version.txt", VERSION()); !added) err << added.error().message() << "\n";
  zippinLogs(zipper, err);
  zippinOS(zipper, err);
  zippinNet(zipper, err);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parseFlags(args, err);
  if (auto* exit = std::get_if<FlagsExit>(&parsed)) return exit->status;
  const auto& flags = std::get<Flags>(parsed);
  if (flags.ShowVersion) {
    out << VERSION() << "\n";
    return 0;
  }
  if (flags.ShowProgramVersion) {
    out << build_info::VersionText("diagpack", build_info::ProductVersion(), build_info::Commit()) << "\n";
    return 0;
  }
  auto zipper = newZipper(flags);
  if (!zipper) {
    err << zipper.error().wrap("Error creating the zip file").message() << "\n";
    return 2;
  }
  (*zipper)->Root = "Zembrix_Support";
  zippin(**zipper, err);
  if (auto closed = (*zipper)->Close(); !closed) {
    err << closed.error().wrap("Error closing zip").message() << "\n";
    // An archive that could not be finished is lost: the run failed. One that could not be
    // delivered is kept, and the user is told where to take it from.
    if ((*zipper)->keptAt().empty()) return 2;
    err << "The support archive is kept at " << (*zipper)->keptAt() << "\n";
  }
  return 0;
}

}  // namespace zx::diagpack
