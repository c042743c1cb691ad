#pragma once

// The key=value record form: time="<local time>" level=<name> msg="<message>", then every
// field as name="value", values in JSON string quoting, the secret rule applied.

#include "common/log/logger.hpp"

namespace zx::log {

class KeyValueFormatter final : public Formatter {
 public:
  zx::Result<std::string> Format(Record& record) const override;
};

}  // namespace zx::log
