#pragma once

// JSON request bodies written out before they are sent, so that the request routine sends the
// text as it stands.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace zx::httpclient {

// The value's compact text; a text that is not UTF-8 fails with "json: ...".
Result<std::string> EncodeJSON(const nlohmann::ordered_json& value);

// An object whose first member, `key`, is the standard base64 of `bytes`, followed by the members
// of the object `rest` in their order: the same text, byte for byte, as EncodeJSON of the whole
// object. It is written once into one buffer, the base64 straight into place (it needs no JSON
// escaping), so a block-sized payload is neither held in a JSON value nor copied.
Result<std::string> EncodeJSONWithBytes(std::string_view key, std::string_view bytes,
                                        const nlohmann::ordered_json& rest);

}  // namespace zx::httpclient
