#pragma once

// The compact JSON text the store files hold: every key in declaration order, absent values as
// null, nothing around the document.

#include <string>
#include <vector>

#include "updater/src/context/records.hpp"

namespace zx::updater::context {

std::string config_to_json(const Config& config);
std::string packages_to_json(const std::vector<Package>& packages);
std::string journal_to_json(const std::vector<Action>& journal);

}  // namespace zx::updater::context
