#pragma once

// How the provider's records are written: to standard output or only to the files, coloured
// or not, as JSON or as prefixed text.

#include <functional>
#include <vector>

namespace zx::skyfold::logging {

struct logOptions {
  bool stdout_ = false;
  bool disableColors = false;
  bool forceColors = false;  // nothing sets it; handed to the text formatter as it is
  bool json = false;
};

using LogOptionFunc = std::function<void(logOptions&)>;

LogOptionFunc WithStdout(bool on);
LogOptionFunc WithDisableColors(bool on);
LogOptionFunc WithJSON();

// The options applied in order to fresh flags.
logOptions getLogOptions(const std::vector<LogOptionFunc>& options);

}  // namespace zx::skyfold::logging
