// System32\WindowsPowerShell\v1.0\powershell.exe for tests. Given "-Command" and one script, it
// records what the script reads: the arguments, and every environment variable the script names
// as $env:NAME, with its value. The record goes to the file ZX_TOAST_RECORD names (JSON). It then
// runs the script as far as it knows its statements, and refuses it with status 1 otherwise
// (powershell_commands.hpp). A script that ran ends with the status ZX_TOAST_EXIT_STATUS gives (0
// unless set), after ZX_TOAST_HANG_S seconds when that is set, as a hung PowerShell would.
// Given "-File <script> [arguments]" after any options, as installers call it, it appends its
// argument vector as one JSON line to the file ZX_POWERSHELL_RECORD names and runs the script
// with /bin/sh, ending with the script's status. Bare words are a probe of the diagnostics
// collector and -EncodedCommand an elevated start (powershell_commands.hpp).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "platform/toast/powershell_commands.hpp"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-EncodedCommand") return zx::platform::toast::RunEncodedCommand(argv[i + 1]);
  }
  if (argc >= 2 && argv[1][0] != '-') return zx::platform::toast::AnswerProbe({argv + 1, argv + argc});
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "-File") continue;
    if (std::string file = Env("ZX_POWERSHELL_RECORD"); !file.empty()) {
      std::ofstream(file, std::ios::app) << nlohmann::json{{"args", std::vector<std::string>(argv + 1, argv + argc)}}.dump() << "\n";
    }
    std::vector<char*> sh = {const_cast<char*>("/bin/sh")};
    sh.insert(sh.end(), argv + i + 1, argv + argc);
    sh.push_back(nullptr);
    ::execv("/bin/sh", sh.data());
    std::perror("powershell: /bin/sh");
    return 127;
  }
  if (argc != 3 || std::string(argv[1]) != "-Command") {
    std::fprintf(stderr, "powershell: only -Command <script> is accepted here\n");
    return 64;
  }
  const std::string script = argv[2];
  nlohmann::json record{{"args", std::vector<std::string>(argv + 1, argv + argc)}, {"env", nlohmann::json::object()}};
  re2::StringPiece rest(script);
  std::string name;
  static const re2::RE2 kEnvRead(R"(\$env:([A-Za-z0-9_]+))");
  while (re2::RE2::FindAndConsume(&rest, kEnvRead, &name)) record["env"][name] = Env(name.c_str());
  if (std::string file = Env("ZX_TOAST_RECORD"); !file.empty()) std::ofstream(file) << record.dump();
  if (int ran = zx::platform::toast::RunScript(script); ran != 0) return ran;
  if (std::string hang = Env("ZX_TOAST_HANG_S"); !hang.empty()) ::sleep(static_cast<unsigned>(std::atoi(hang.c_str())));
  return std::atoi(Env("ZX_TOAST_EXIT_STATUS").c_str());
}
