#include "diagpack/src/tools.hpp"

#include <fmt/format.h>

#include "platform/fs/paths.hpp"
#include "platform/fs/process.hpp"

namespace zx::diagpack {

Output runTool(std::string_view program, const std::vector<std::string>& words) {
  auto native = platform::fs::Resolve(program);
  if (!native) return {{}, fail(native.error())};
  std::vector<std::string> argv{*native};
  argv.insert(argv.end(), words.begin(), words.end());
  auto ran = platform::fs::RunProgram(argv);
  if (!ran) return {{}, fail(ran.error())};
  if (ran->exit_code != 0) return {std::move(ran->output), fail(fmt::format("exit status {}", ran->exit_code))};
  return {std::move(ran->output), {}};
}

Output runSystemTool(std::string_view name, const std::vector<std::string>& words) {
  return runTool(std::string(kSystem32) + std::string(name), words);
}

}  // namespace zx::diagpack
