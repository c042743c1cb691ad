#include <iostream>

#include "diagpack/src/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zx::diagpack::run(args, std::cout, std::cerr);
}
