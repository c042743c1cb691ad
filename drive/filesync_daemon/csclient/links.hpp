#pragma once

// Links of a protocol-1 collection to shared collections. The requests are members of Client
// (FetchActiveLinks, FetchLinksPage, fetchActiveLinks, FindLinks).

#include <cstdint>

#include "common/error.hpp"

namespace zx::csclient {

// Fails when a link page says more is coming from a sequence that does not lie after the one
// it was asked from: following it would read the same pages for ever.
Status checkLinkPagesAdvance(std::uint64_t from, std::uint64_t next);

}  // namespace zx::csclient
