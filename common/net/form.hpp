#pragma once

// Form fields of a request: URL-encoded text ("a=1&b=x+y", as in queries and
// application/x-www-form-urlencoded bodies) and multipart/form-data bodies (RFC 7578).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zx::net {

struct HttpRequest;

using FormValues = std::vector<std::pair<std::string, std::string>>;

// A part of a multipart body that names a file. `data` points into the request's body, so the
// part is valid as long as the request is.
struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string_view data;
};

struct Form {
  bool multipart = false;  // the body was multipart/form-data
  FormValues values;       // in the order sent
  std::vector<FormFile> files;
};

// Decoded pairs of URL-encoded text: "+" is a blank, percent escapes are decoded, a key without
// "=" has an empty value, empty pieces are skipped. A bad escape fails the whole text.
Result<FormValues> ParseURLEncoded(std::string_view text);

// The form of a PUT, POST or PATCH body that is URL-encoded or multipart/form-data; other
// methods and content types give an empty form. Parts without a file name are values.
Result<Form> ParseBodyForm(const HttpRequest& request);

// A header value such as `form-data; name="a"` split into its lower-cased type and parameters
// (names lower-cased, quoted values unescaped). Fails on text that is not of that form.
struct MediaType {
  std::string type;
  FormValues params;
  std::string_view param(std::string_view name) const;
};
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace zx::net
