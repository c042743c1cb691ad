#pragma once

// Inside drivehttp only: a reply that is a JSON list of records, "null" being an empty one.

#include <string>
#include <string_view>
#include <vector>

#include "provider/drive_interface/drivetype/json_decode.hpp"

namespace zx::skyfold::drivehttp {

template <class T, class DecodeOne>
Result<std::vector<T>> DecodeJSONList(std::string_view body, DecodeOne decodeOne) {
  auto value = drivetype::json::Parse(body);
  if (!value) return std::unexpected(value.error());
  std::vector<T> out;
  if (value->is_null()) return out;
  if (!value->is_array()) return fail("json: cannot unmarshal " + std::string(value->type_name()) + " into a list");
  out.resize(value->size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (Status st = decodeOne((*value)[i], out[i]); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace zx::skyfold::drivehttp
