#pragma once

// The collector's command line: -u, -o and -v, each with one or two dashes, a value after "=" or
// as the next word; the first word that is not an option ends the options.

#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace zx::diagpack {

struct Flags {
  std::string Username;
  std::string Outpath;
  bool ShowVersion = false;
  // --version (or -version): the name, release and commit, as every program of the system prints
  // them; not among the options the usage lists.
  bool ShowProgramVersion = false;
};

// How the command line ended without flags to run with: the usage was asked for, or the parser
// failed (its message and the usage already written).
struct FlagsExit {
  int status = 2;
};

// Parses args (args[0] the program path); usage and parser messages go to err.
std::variant<Flags, FlagsExit> parseFlags(const std::vector<std::string>& args, std::ostream& err);
// "Usage of <program>:" and the options' descriptions.
std::string usageText(const std::string& program);

}  // namespace zx::diagpack
