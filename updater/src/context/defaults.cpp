#include "updater/src/context/defaults.hpp"

#include <cstdlib>
#include <string>

#include "updater/src/context/json_reader.hpp"

namespace zx::updater::context {
namespace {

constexpr std::string_view kDefaultUpdatePreferences =
    "{\n"
    "    \"max_attempts\": 3,\n"
    "    \"frequency\": 14400\n"
    "}";

// Both texts are fixed in the program and read without error; a fault here is a build fault.
template <class T>
T must(Result<T> value) {
  if (!value) std::abort();
  return std::move(*value);
}

}  // namespace

std::string_view default_config_text() {
  static const std::string text = "{\n    \"registry\": \"" + std::string(kDefaultRegistry) +
                                  "\",\n    \"channel\": \"stable\",\n    \"update\": null\n}";
  return text;
}

Config default_config() { return must(config_from_json(default_config_text())); }

UpdatePreferences default_update_preferences() {
  return must(update_preferences_from_json(kDefaultUpdatePreferences));
}

}  // namespace zx::updater::context
