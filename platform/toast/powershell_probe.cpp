/*
 * Joins the words into one command line and looks up the canned answer under a key built from the
 * command's name.
 */
#include <string_view>

#include "platform/toast/powershell_commands.hpp"
#include "standins/systools/scenario.hpp"

namespace zx::platform::toast {

int AnswerProbe(const std::vector<std::string>& words) {
  std::string command;
  for (const auto& w : words) command += (command.empty() ? "" : " ") + w;
  std::string_view text = command;
  std::string key(text.substr(0, text.find(' ')));
  if (key == "Get-ItemProperty" && key.size() < text.size()) {
    std::string_view path = text.substr(key.size() + 1);
    while (!path.empty() && (path.back() == '"' || path.back() == '\'' || path.back() == ' ')) path.remove_suffix(1);
    // Without a backslash npos + 1 wraps to 0 and the whole argument stays; "HKLM:\A\My App" gives
    // the key Get-ItemProperty.My_App.
    std::string last(path.substr(path.find_last_of('\\') + 1));
    for (char& c : last) {
      if (c == ' ') c = '_';
    }
    key += "." + last;
  }
  return standins::systools::Answer(key);
}

}  // namespace zx::platform::toast
