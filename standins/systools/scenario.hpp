#pragma once

// A scenario is a folder of what the system tools print: "<key>.out" is a tool's output (its
// lines end in "\r\n" as Windows writes them, whatever the file holds) and "<key>.status" its
// exit status, 0 when missing, so a test fails a tool by writing one. ZX_SYSTOOLS_SCENARIO names
// the folder; without it the shipped default answers.

#include <string_view>

namespace zx::standins::systools {

// Prints the key's output on standard output and returns its exit status; a key the scenario
// lacks is a failure told on standard error.
int Answer(std::string_view key);

}  // namespace zx::standins::systools
