#pragma once

// The benchmarks' command lines. Each takes --help, and refuses an argument it cannot read with a
// message and exit status 2, before it has started anything that would have to be stopped.
//
//   std::size_t files = 50000;
//   zx::bench::Args commandLine("what the benchmark measures");
//   commandLine.Number("files", files, "files written");
//   if (auto exit = commandLine.Parse(argc, argv)) return *exit;
//
// A name without a leading "--" is positional, in the order given; every argument is optional
// and keeps the value it had when left out. The parser itself lives in one unit.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zx::bench {

class Args {
 public:
  explicit Args(const std::string& description);
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // A whole number from least to most.
  Args& Number(const std::string& name, std::size_t& value, const std::string& help, std::size_t least = 1,
               std::size_t most = std::numeric_limits<std::size_t>::max());
  // Any count of whole numbers, each at least 1 (positional: every one left at the end).
  Args& Numbers(const std::string& name, std::vector<std::size_t>& values, const std::string& help);
  Args& Text(const std::string& name, std::string& value, const std::string& help);
  // A switch without a value: true when given.
  Args& Flag(const std::string& name, bool& value, const std::string& help);

  // Reads the command line: nothing when the benchmark is to run, else the status to end with at
  // once (0 after the help that was asked for, 2 after saying on stderr what did not fit).
  std::optional<int> Parse(int argc, char** argv);

 private:
  std::unique_ptr<CLI::App> app_;
};

}  // namespace zx::bench
