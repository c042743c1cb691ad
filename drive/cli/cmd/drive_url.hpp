#pragma once

// Drive URLs of the local web application, as the user copies them from the browser: the ids
// that a URL names, and the collection and directory that a command works on, following links
// to the collection that they name.

#include <string>

#include "common/error.hpp"

namespace collection {
enum FSType : int;
}  // namespace collection

namespace zx::util {
class Config;
}
namespace zx::csclient {
class CSClientI;
}

namespace zx::cmd {

// The start of every URL-format error of ConvertURL.
inline constexpr ErrorKind errInvalidURL{"invalid URL format"};

// The ids a drive URL names, as they stand in it (not checked to be UUIDs); empty: none.
struct NodeMetadata {
  std::string CollUUID;
  std::string DirUUID;
  std::string LinkUUID;
  std::string FileUUID;
  ::collection::FSType FSType{};
};

struct URLInfo {
  std::string CollUUID;
  std::string DirUUID;  // empty for the collection-only form
  bool IsLink = false;
};

// The user of the running command, bound by its --user flag; the default-collection URL is
// that user's.
extern std::string userID;

// "drive/<coll>/<node>/<d|l|dl>" or "drive/<coll>/<dir>/<file>/f", read without asking anyone.
Result<NodeMetadata> ParseDriveURL(const std::string& rawURL);

// "<webapp>/drive/root" is the user's default collection (asked of the server); everything else
// is parsed as "drive/<coll>/<node>/<d|l|dl>" or "drive/<coll>/<dir>/<file>/f".
Result<NodeMetadata> ConvertURL(const util::Config& config, const std::string& rawURL);

// A directory or collection URL as it stands; a link URL resolves to the linked collection and
// its root node; a file URL is refused.
Result<URLInfo> ExtractURLInfoFromURL(const std::string& rawURL, csclient::CSClientI& client,
                                      const util::Config& config);

}  // namespace zx::cmd
