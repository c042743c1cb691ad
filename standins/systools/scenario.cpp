#include "standins/systools/scenario.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace zx::standins::systools {
namespace {

std::string folder() {
  const char* v = std::getenv("ZX_SYSTOOLS_SCENARIO");
  return v != nullptr && *v != '\0' ? v : ZX_SYSTOOLS_DEFAULT_SCENARIO;
}

std::string withCRLF(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace

int Answer(std::string_view key) {
  const std::string base = folder() + "/" + std::string(key);
  std::ifstream out(base + ".out", std::ios::binary);
  if (!out) {
    std::cerr << "systools: the scenario " << folder() << " has no " << key << ".out\n";
    return 1;
  }
  std::ostringstream text;
  text << out.rdbuf();
  std::cout << withCRLF(text.str()) << std::flush;
  int status = 0;
  if (std::ifstream code(base + ".status"); code) code >> status;
  return status;
}

}  // namespace zx::standins::systools
