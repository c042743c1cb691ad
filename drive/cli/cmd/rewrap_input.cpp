/*
 * Turns the rewrap command's text inputs into 16-byte ids. rewrapCollectionInput first picks the
 * one source given; idFromInput then trims the text and tries it as a drive URL, a UUID and
 * base64, in that order. Collections and nodes share that path and differ only in what they take
 * from a URL: the collection part, or the directory of a directory URL.
 */
#include "drive/cli/cmd/rewrap_input.hpp"

#include <array>

#include <boost/algorithm/string/trim.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "common/base64.hpp"
#include "drive/cli/cmd/drive_url.hpp"
#include "proto/collections.pb.h"

namespace zx::cmd {

namespace {

using collection::ID;

// "%q" of the decoded text: quoted, with quotes, backslashes and control bytes escaped.
std::string quotedText(std::string_view s) {
  // A newline comes out as \x0a and a quote as \", so odd input cannot break up the error message
  // it is shown in. Bytes above 0x7f pass unchanged, which keeps UTF-8 readable; the unsigned loop
  // variable stops them from being taken for control bytes.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<std::string_view> pathParts(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // "/drive/a/" gives "drive" and "a", while a doubled slash inside the path gives an empty part.
  // The parts are views into the caller's text and must not outlive it.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The trimmed text, with a drive URL handed to `fromURL`.
template <class FromURL>
Result<ID> idFromInput(const std::string& input, FromURL fromURL) {
  const std::string text = boost::algorithm::trim_copy(input);
  if (text.empty()) return fail(Error("empty ID input"));
  // Text that looks like a URL is settled here: a failure is returned as it is, with its specific
  // message, and the other forms are not tried.
  if (isDriveURLInput(text)) return fromURL(text);
  if (auto id = collection::UUIDToID(text)) return *id;
  // The reasons the UUID and base64 attempts failed are dropped in favour of one message that
  // names the accepted forms.
  if (auto id = rewrapIDFromBase64(text)) return *id;
  return fail(Error("expected UUID, base64 ID, or drive URL"));
}

}  // namespace

Result<std::string> rewrapCollectionInput(const std::string& collectionFlag, const std::string& urlFlag,
                                          const std::vector<std::string>& args) {
  // An empty flag counts as not given, but an empty positional argument does count. It is returned
  // as the input, and idFromInput then rejects it as empty.
  const int sources = int(!collectionFlag.empty()) + int(!urlFlag.empty()) + int(!args.empty());
  if (sources > 1)
    return fail(Error("provide collection input with only one of -c/--collectionID_base64, -l/--url, or the positional drive URL"));
  if (!collectionFlag.empty()) return collectionFlag;
  if (!urlFlag.empty()) return urlFlag;
  if (!args.empty()) return args.front();
  return fail(Error("collection input is required: provide -c/--collectionID_base64, -l/--url, or a positional drive URL"));
}

bool isDriveURLInput(const std::string& text) {
  return text.find("://") != std::string::npos || text.starts_with("/drive/") || text.starts_with("drive/");
}

Result<ID> rewrapCollectionIDFromDriveURL(const std::string& text) {
  // Parsed as a URI reference, not an absolute URI, so that "/drive/..." and "drive/..." work
  // without scheme and host.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return fail(Error(fmt::format("parse \"{}\": {}", text, parsed.error().message())));
  // Split while still percent-encoded, so an escaped slash stays inside its part. Only the first
  // two parts matter; what follows the collection UUID is ignored.
  const auto parts = pathParts(parsed->encoded_path());
  if (parts.size() < 2 || parts[0] != "drive")
    return fail(Error(errInvalidURL, fmt::format("{}: expected drive URL path of the format /drive/<collUUID>",
                                                 errInvalidURL.text)));
  auto escaped = boost::urls::make_pct_string_view(parts[1]);
  if (!escaped) return fail(Error(fmt::format("invalid URL escape in {}: {}", quotedText(parts[1]), escaped.error().message())));
  // Decoding comes before the UUID check, so a dash written as %2D is accepted.
  const std::string decoded = escaped->decode();
  auto id = collection::UUIDToID(decoded);
  if (!id)
    return fail(id.error().wrap_as(
        fmt::format("invalid collection UUID {} in drive URL: {}", quotedText(decoded), id.error().message())));
  return *id;
}

Result<ID> rewrapIDFromBase64(const std::string& text) {
  using base64::Variant;
  // Sixteen bytes take 24 characters with padding and 22 without. The size check matters as much
  // as the decoding: text that is valid base64 for 15 or 17 bytes is no id.
  for (Variant v : std::array{Variant::url, Variant::url_raw, Variant::standard, Variant::standard_raw}) {
    auto bytes = base64::decode(text, v);
    if (bytes && bytes->size() == ID::kSize) return collection::ToID(*bytes);
  }
  return fail(Error("invalid base64 ID"));
}

Result<ID> rewrapIDFromInput(const std::string& input) { return idFromInput(input, rewrapCollectionIDFromDriveURL); }

Result<ID> rewrapNodeIDFromInput(const std::string& input) {
  // A URL's collection is never the node it means: only a directory URL names a node.
  return idFromInput(input, [](const std::string& url) -> Result<ID> {
    auto meta = ParseDriveURL(url);
    // Refuses URLs of files and links and those without a directory, so that a rewrap does not
    // start on a node the user did not name.
    if (!meta || meta->FSType != ::collection::DIR || meta->DirUUID.empty())
      return fail(Error("node input must be a directory URL or an id"));
    auto id = collection::UUIDToID(meta->DirUUID);
    if (!id) return fail(Error("node input must be a directory URL or an id"));
    return *id;
  });
}

}  // namespace zx::cmd
