#pragma once

// The initials of a user's display name, which mark the user's conflict copies.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::asyncjob {

// The first character of the first word and of the last word (one word: its first character),
// whole UTF-8 code points in their own case; "Alice Marie Smith" gives "AS". A name without a
// word is refused with "received empty userNames".
Result<std::string> getInitials(std::string_view displayName);

}  // namespace zx::asyncjob
