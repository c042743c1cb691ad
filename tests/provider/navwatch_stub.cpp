// For tests: stands in for the navigation listener as the provider starts it. Writes its pid and
// its environment, one entry a line, to the file that ZX_NAVWATCH_STUB_OUT names, then waits to
// be killed; with ZX_NAVWATCH_STUB_FAIL set, it ends at once as a listener that cannot start
// does, the variable's text on its standard error and status 1.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

int main() {
  const char* out = std::getenv("ZX_NAVWATCH_STUB_OUT");
  if (out == nullptr) return 2;
  const std::string part = std::string(out) + ".part";
  {
    std::ofstream file(part);
    file << "pid=" << ::getpid() << "\n";
    for (char** entry = environ; *entry != nullptr; ++entry) file << *entry << "\n";
    if (!file) return 1;
  }
  // Whole or not at all for the reader.
  if (std::rename(part.c_str(), out) != 0) return 1;
  if (const char* failure = std::getenv("ZX_NAVWATCH_STUB_FAIL")) {
    std::fprintf(stderr, "Error: %s\n", failure);
    return 1;
  }
  for (;;) ::pause();
}
