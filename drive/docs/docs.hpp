#pragma once

// The loopback interface's API description (Swagger 2.0) and the page that shows it.

#include <string>
#include <string_view>

namespace zx::docs {

// The description with `host` (the daemon's address) filled in.
std::string ReadDoc(std::string_view host);

// A page that loads "doc.json" beside it and lists its operations; it needs nothing else.
std::string_view IndexHTML();

}  // namespace zx::docs
