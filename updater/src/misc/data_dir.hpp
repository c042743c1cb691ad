#pragma once

// The data folder the update service uses when none is given on its command line.
//
// The service runs as the system account and reads its preferences, writes its logs and its
// certificate bundle there, so the folder must be one no ordinary user can plant or redirect:
// "C:/ZembrixData/updater" is taken only when it and its parent are owned by the service's
// account or the administrators and writable by nobody else; the folder under PROGRAMDATA is
// created with that protection and refused without it; and no link is followed inside either.

#include <string>

#include "common/error.hpp"

namespace zx::updater::misc {

// The folder as text; an error when there is no usable default (the entry stops then).
Result<std::string> default_data_dir();

}  // namespace zx::updater::misc
