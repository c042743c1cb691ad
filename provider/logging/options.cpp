#include "provider/logging/options.hpp"

namespace zx::skyfold::logging {

LogOptionFunc WithStdout(bool on) {
  return [on](logOptions& o) { o.stdout_ = on; };
}

LogOptionFunc WithDisableColors(bool on) {
  return [on](logOptions& o) { o.disableColors = on; };
}

LogOptionFunc WithJSON() {
  return [](logOptions& o) { o.json = true; };
}

logOptions getLogOptions(const std::vector<LogOptionFunc>& options) {
  logOptions o;
  for (const auto& apply : options) apply(o);
  return o;
}

}  // namespace zx::skyfold::logging
