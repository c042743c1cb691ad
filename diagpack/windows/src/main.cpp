#include <iostream>

#include "diagpack/windows/src/launcher.hpp"

int main() { return zx::diagpack::launcher::run(std::cerr); }
