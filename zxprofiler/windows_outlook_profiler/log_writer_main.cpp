// Writes each argument as one message of the run log beside this program: one run of the tool
// as far as its log sees it.

#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

int main(int argc, char** argv) {
  auto& log = zx::zxprofiler::windows_outlook_profiler::Log();
  for (int i = 1; i < argc; ++i) log.write(argv[i]);
  return 0;
}
