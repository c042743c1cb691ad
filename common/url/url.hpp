#pragma once

// Parsing the absolute URLs that settings and registry answers carry, as a browser would take
// them: characters a URL cannot hold (a blank, say) are percent-encoded, and text without a
// scheme has nothing to be resolved against.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::url {

inline constexpr ErrorKind kErrRelativeWithoutBase{"relative URL without a base"};

// The URL in its serialised form; kErrRelativeWithoutBase when the text has no scheme.
Result<std::string> parse(std::string_view text);

// The URL as a log may show it: without user name, password or query, since those carry
// credentials and signed links.
std::string for_log(std::string_view text);

// Text as one component of a query: unreserved characters kept, a blank as "+", every other
// byte percent-encoded.
std::string query_escape(std::string_view text);

}  // namespace zx::url
