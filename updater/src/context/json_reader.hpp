#pragma once

// Readers of the records' JSON forms. Each takes the whole text of one document and gives the
// record or an error whose message is the reader's own, ending in " at line L column C".

#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "updater/src/context/records.hpp"

namespace zx::updater::context {

Result<Config> config_from_json(std::string_view text);
Result<UpdatePreferences> update_preferences_from_json(std::string_view text);
Result<std::vector<Package>> packages_from_json(std::string_view text);
Result<std::vector<Action>> journal_from_json(std::string_view text);
Result<PackageInfo> package_info_from_json(std::string_view text);

}  // namespace zx::updater::context
