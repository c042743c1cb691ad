#pragma once

// A request's JSON body as the service's routes read it. Long texts (a signing request's
// block-sized payload) stay where they lie in the request and are decoded from there: no
// document and no copy is made of them.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace zx::cryptoservice {

inline constexpr ErrorKind kErrBodyNotObject{"body is not a JSON object"};

struct RequestBody {
  // Every member but the long texts.
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  // Long texts without escapes, as views into the request's body.
  std::map<std::string, std::string_view, std::less<>> longTexts;

  // A text member; absent or null gives the empty text, another type throws nlohmann's type
  // error.
  std::string text(std::string_view key) const;
  // The bytes of a standard base64 text member, decoded from where the text lies.
  Result<std::string> decoded(std::string_view key) const;
};

// Reads a body that must be one JSON object. The views of the result point into `body`, which
// may be given room past its end for the parser (whole vector words are read at once).
Result<RequestBody> ParseRequestBody(std::string& body);

}  // namespace zx::cryptoservice
