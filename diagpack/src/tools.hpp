#pragma once

// The system tools the probes run. Elevated, the search path is the user's to change, so every
// tool is taken by its absolute place in the Windows folder.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zx::diagpack {

// What a probe or a tool gives back: its text, and its failure when it failed. The text is kept
// on failure too, since some entries show what the tool printed before it failed.
struct Output {
  std::string text;
  Status status;
};

inline constexpr std::string_view kSystem32 = "C:\\Windows\\System32\\";

// Runs the program at its Windows path with the words; standard output and standard error
// together. Fails when it can't be started or ends with a non-zero status ("exit status N").
Output runTool(std::string_view program, const std::vector<std::string>& words);
// A program of System32 by its file name.
Output runSystemTool(std::string_view name, const std::vector<std::string>& words);

}  // namespace zx::diagpack
