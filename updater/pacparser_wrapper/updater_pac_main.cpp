// The update service's PAC helper: evaluates the downloaded script read from standard input for
// the URL given as its one argument, so that a hostile or broken script costs only this
// short-lived process. Standard output carries only the reply: the script's answer with status
// 0, or the error text with status 1. Anything else the engine or the wrapper prints goes to
// standard error.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "updater/pacparser_wrapper/pac_parser.hpp"

namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int reply(int fd, int status, std::string_view text) { return write_all(fd, text) ? status : 3; }

}  // namespace

int main(int argc, char** argv) {
  const int out = ::dup(STDOUT_FILENO);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 3;
  if (argc != 2) return reply(out, 2, "usage: updater_pac URL < script");
  std::string script;
  char buffer[16 * 1024];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) return reply(out, 1, "failed to read pac script!");
    if (n == 0) break;
    script.append(buffer, static_cast<std::size_t>(n));
  }
  auto parser = zx::updater::pacparser_wrapper::PacParser::create(script);
  if (!parser) return reply(out, 1, parser.error());
  auto answer = parser->find_proxy(argv[1]);
  if (!answer) return reply(out, 1, answer.error());
  return reply(out, 0, *answer);
}
