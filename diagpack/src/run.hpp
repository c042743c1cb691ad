#pragma once

// One run of the collector: the command line, the archive and its sections, the exit status.

#include <ostream>
#include <string>
#include <vector>

namespace zx::diagpack {

// The build's source revision, two blanks and its references in parentheses.
std::string VERSION();

// Writes every section in order.
class Zipper;
void zippin(Zipper& zipper, std::ostream& err);

// Returns the process's exit status: 0, or 2 for a command-line failure or an archive that could
// not be made.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zx::diagpack
