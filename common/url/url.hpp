#pragma once

// Parsing the absolute URLs that settings, registry answers and proxy rules carry, as a browser
// would take them: characters a URL cannot hold (a blank, say) are percent-encoded, the scheme
// and host of a web URL are lower-cased and its default port left out, and text without a
// scheme has nothing to be resolved against.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::url {

inline constexpr ErrorKind kErrRelativeWithoutBase{"relative URL without a base"};

struct Url {
  std::string text;    // the serialised form
  std::string scheme;  // lower-case, without the colon
  std::string host;    // as serialised: lower-case, an IPv6 address in brackets; empty for none
};

// The failures carry the parser's description ("invalid port number", "empty host", ...).
Result<Url> parse_url(std::string_view text);

// The URL in its serialised form; kErrRelativeWithoutBase when the text has no scheme.
Result<std::string> parse(std::string_view text);

// The Windows path of a file URL, as the URL standard's file URLs map onto Windows: without a
// host (or with "localhost") the first segment is a drive, "C:" or "C%3A"; with another host
// the path is the share "\\host\..."; each further segment is appended after a backslash,
// percent-decoded. None for text that is no URL, another scheme, a first segment that is no
// drive, or a segment that decodes to bytes that are not UTF-8.
std::optional<std::string> windows_path_from_file_url(std::string_view text);

// The URL as a log may show it: without user name, password or query, since those carry
// credentials and signed links.
std::string for_log(std::string_view text);

// The URL without user name and password, for records that must show the rest of it.
std::string without_userinfo(std::string_view text);

// Text as one component of a query: unreserved characters kept, a blank as "+", every other
// byte percent-encoded.
std::string query_escape(std::string_view text);

}  // namespace zx::url
