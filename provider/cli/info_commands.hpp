#pragma once

// version and completion: what the executable is, and the shell's completion of its commands.

#include <ostream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "provider/start/register.hpp"

namespace zx::skyfold::cli {

// The three build lines, "unknown" for an empty value.
zx::Status runVersion(const start::BuildInfo& build, std::ostream& out);

// One command of the tree as the completion script offers it.
struct CompletionNode {
  std::string name;
  std::vector<std::string> flags;  // "--long" and "-s" forms
  std::vector<CompletionNode> children;
};

// A PowerShell script that registers a native argument completer for the whole tree: the words
// typed so far choose the command, and its subcommands and flags are offered.
std::string PowerShellCompletion(const CompletionNode& root);

// The values in their natural text form, `delimiter` between each two, a line end after the last.
template <class... Values>
zx::Status printWithDelimln(std::ostream& w, [[maybe_unused]] std::string_view delimiter, const Values&... values) {
  [[maybe_unused]] std::string_view sep;
  ((w << sep << values, sep = delimiter), ...);
  w << '\n';
  if (!w) return zx::fail("failed to print with delimln");
  return {};
}

}  // namespace zx::skyfold::cli
