#pragma once

// The system section ("os"): what the machine's own tools say about the system, the product's
// connections, the proxy, the service errors, the mail client, DNS and .NET.

#include <ostream>

#include "common/error.hpp"
#include "diagpack/src/tools.hpp"
#include "diagpack/src/zipper.hpp"

namespace zx::diagpack {

// Each failure is written into its entry or reported on err as one line; the section goes on.
void zippinOS(Zipper& zipper, std::ostream& err);

Output getUname();
Output getProxySettings();
Output getEventViewerLogs();
Output getMUAsInfo();
Output getDNS();
Output getDotnetVersion();
Status os_specific(Zipper& zipper);

// systeminfo's lines without the product id, each ended with "\r\n"; lines over 65536 bytes
// end the reading with a failure.
Output dropProductID(std::string_view systeminfo);

}  // namespace zx::diagpack
