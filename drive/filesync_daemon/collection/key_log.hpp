#pragma once

#include <string>
#include <string_view>
#include <vector>

// The one door through which the key code writes log lines: every line names the user it
// was written for (field userID) and carries further named fields. Key bytes never pass here.
namespace zx::collection::keylog {

enum class Level { debug, info, warn, error };

struct Field {
  std::string name;
  std::string value;
};

void write(Level level, std::string_view userID, std::string_view message, std::vector<Field> fields = {});

}  // namespace zx::collection::keylog
