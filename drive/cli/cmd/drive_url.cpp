#include "drive/cli/cmd/drive_url.hpp"

#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "drive/cli/cmd/clients.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "proto/collections.pb.h"

namespace zx::cmd {

std::string userID;

namespace {

namespace pb = ::collection;

Error invalidURL(std::string_view expectation) {
  return Error(errInvalidURL, fmt::format("{}. {}", errInvalidURL.text, expectation));
}

std::string defaultCollectionURL(const util::Config& config) {
  return fmt::format("{}/drive/root", config.LocalWebAddress());
}

std::vector<std::string> splitPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> parts;
  while (true) {
    auto slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

Result<URLInfo> resolveLink(const NodeMetadata& meta, csclient::CSClientI& client) {
  auto collID = collection::UUIDToID(meta.CollUUID);
  if (!collID) return fail(collID.error());
  auto coll = client.FetchCollection(*collID);
  if (!coll) return fail(coll.error());
  auto linkID = collection::UUIDToID(meta.LinkUUID);
  if (!linkID) return fail(linkID.error());
  auto keys = (*coll)->GetKeys();
  if (!keys) return fail(Error(fmt::format("collection {} has no keys", collID->UUID())));
  auto link = client.FetchLink(*collID, *linkID, *keys, false);
  if (!link) return fail(link.error());
  auto linked = client.FetchCollection(collection::ToID(link->linked_collection_id()));
  if (!linked) return fail(linked.error());
  return URLInfo{(*linked)->GetID().UUID(), (*linked)->RootNodeID().UUID(), true};
}

}  // namespace

Result<NodeMetadata> ParseDriveURL(const std::string& rawURL) {
  auto parsed = boost::urls::parse_uri_reference(rawURL);
  if (!parsed) return fail(fmt::format("parse \"{}\": {}", rawURL, parsed.error().message()));
  const auto parts = splitPath(parsed->path());
  if (parts.size() < 4) {
    return fail(invalidURL(
        "expect url of the format: http:127.0.0.1:$(port)/drive/collUUID/nodeUUID/nodeType\n"
        "http:127.0.0.1:$(port)/drive/collUUID/dirUUID/fileUUID/nodeType"));
  }
  if (parts[0] != "drive") return fail(invalidURL("expect \"drive\" in the first token of the url path"));

  NodeMetadata meta;
  meta.CollUUID = parts[1];
  const std::size_t n = parts.size();
  const std::string& nodeType = parts[n - 1];
  if (nodeType == "d") {
    meta.DirUUID = parts[n - 2];
    meta.FSType = pb::DIR;
  } else if (nodeType == "l") {
    meta.LinkUUID = parts[n - 2];
    meta.FSType = pb::LINK;
  } else if (nodeType == "f") {
    if (n < 5) {
      return fail(invalidURL("expect file url of the format: http:127.0.0.1:$(port)/drive/collUUID/dirUUID/fileUUID/f"));
    }
    meta.DirUUID = parts[n - 3];
    meta.FileUUID = parts[n - 2];
    meta.FSType = pb::FILE;
  } else if (nodeType == "dl") {
    meta.FSType = pb::DIR;
  } else {
    return fail(invalidURL("expect nodeType to be one of \"d\", \"f\", or \"l\""));
  }
  return meta;
}

Result<NodeMetadata> ConvertURL(const util::Config& config, const std::string& rawURL) {
  if (rawURL == defaultCollectionURL(config)) {
    auto ws = makeWS(config, userID);
    auto def = ws->FetchDefaultCollection();
    ws->Stop();
    if (!def) return fail(def.error());
    NodeMetadata meta;
    meta.CollUUID = (*def)->ID.UUID();
    meta.FSType = pb::DIR;
    return meta;
  }
  return ParseDriveURL(rawURL);
}

Result<URLInfo> ExtractURLInfoFromURL(const std::string& rawURL, csclient::CSClientI& client,
                                      const util::Config& config) {
  if (rawURL == defaultCollectionURL(config)) {
    auto def = client.FetchDefaultCollection();
    if (!def) return fail(def.error());
    if (!(*def)->RootDirInfo) return fail(Error("the default collection has no root directory"));
    return URLInfo{(*def)->ID.UUID(), (*def)->RootDirInfo->ID.UUID(), false};
  }
  auto meta = ConvertURL(config, rawURL);
  if (!meta) return fail(meta.error());
  if (meta->FSType == pb::DIR) return URLInfo{meta->CollUUID, meta->DirUUID, false};
  if (meta->FSType == pb::LINK) return resolveLink(*meta, client);
  return fail(Error("expect URL to be pointing to a directory, collection, or link"));
}

}  // namespace zx::cmd
