#include "provider/cli/info_commands.hpp"

#include <fmt/format.h>

namespace zx::skyfold::cli {

namespace {

std::string orUnknown(const std::string& value) { return value.empty() ? "unknown" : value; }

// A PowerShell single-quoted literal.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// One "'path' = @('candidate', ...)" line per command, keyed by its words after the root.
void addEntries(const CompletionNode& node, const std::string& path, std::string& out) {
  std::vector<std::string> candidates;
  for (const auto& child : node.children) candidates.push_back(quoted(child.name));
  for (const auto& flag : node.flags) candidates.push_back(quoted(flag));
  out += fmt::format("    {} = @({})\n", quoted(path), fmt::join(candidates, ", "));
  for (const auto& child : node.children) addEntries(child, path.empty() ? child.name : path + " " + child.name, out);
}

}  // namespace

zx::Status runVersion(const start::BuildInfo& build, std::ostream& out) {
  if (!(out << "Version:    " << orUnknown(build.BuildVersion) << "\n")) return zx::fail("failed to print version");
  if (!(out << "Commit:     " << orUnknown(build.BuildCommit) << "\n")) return zx::fail("failed to print commit");
  if (!(out << "Build Time: " << orUnknown(build.BuildTime) << "\n" << std::flush))
    return zx::fail("failed to print build time");
  return {};
}

std::string PowerShellCompletion(const CompletionNode& root) {
  std::string table;
  addEntries(root, "", table);
  return fmt::format(
      "# powershell completion for {0}\n"
      "Register-ArgumentCompleter -Native -CommandName {1}, {2} -ScriptBlock {{\n"
      "  param($wordToComplete, $commandAst, $cursorPosition)\n"
      "  $commands = @{{\n"
      "{3}"
      "  }}\n"
      "  $words = @()\n"
      "  foreach ($element in $commandAst.CommandElements | Select-Object -Skip 1) {{\n"
      "    $text = $element.ToString()\n"
      "    if ($element.Extent.StartOffset -ge $cursorPosition) {{ break }}\n"
      "    if ($text -eq $wordToComplete) {{ break }}\n"
      "    if ($text.StartsWith('-')) {{ continue }}\n"
      "    $candidate = ($words + $text) -join ' '\n"
      "    if ($commands.ContainsKey($candidate)) {{ $words += $text }}\n"
      "  }}\n"
      "  $commands[($words -join ' ')] | Where-Object {{ $_ -like \"$wordToComplete*\" }} | ForEach-Object {{\n"
      "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
      "  }}\n"
      "}}\n",
      root.name, quoted(root.name), quoted(root.name + ".exe"), table);
}

}  // namespace zx::skyfold::cli
