#include "updater/src/cli/confirm.hpp"

#include <termios.h>
#include <unistd.h>

#include <string>

namespace zx::updater::cli {

Result<bool> confirm(std::string_view question) {
  if (::isatty(STDERR_FILENO) != 1 || ::isatty(STDIN_FILENO) != 1) return fail("not a terminal");
  const std::string prompt = std::string(question) + " [y/n] ";
  if (::write(STDERR_FILENO, prompt.data(), prompt.size()) < 0) return fail("not a terminal");

  // One key decides, without waiting for the line's end.
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return fail("not a terminal");
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  Result<bool> answer = fail("the terminal closed before an answer");
  for (char key = 0; ::read(STDIN_FILENO, &key, 1) == 1;) {
    if (key == 'y' || key == 'Y') answer = true;
    if (key == 'n' || key == 'N') answer = false;
    if (answer.has_value()) break;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  const char* echo = !answer ? "\n" : *answer ? "y\n" : "n\n";
  (void)!::write(STDERR_FILENO, echo, std::string_view(echo).size());
  return answer;
}

}  // namespace zx::updater::cli
