/*
 * Shares an ACL node and all its descendants with a list of recipients. ShareACLNodesWithRoles
 * first makes sure, through ensureACLNode, that the node is in the collection's ACL tree, then
 * grants the recipients collection-level access, and finally sends a single bulk update with new
 * grants for every node of the subtree. That update is signed with the collection's signing keys
 * plus the ACL writer key of each node. If the server calls a read key node stale, the content
 * tree is rewrapped and the same request is sent once more.
 */
#include "drive/filesync_daemon/csclient/share_acl_nodes.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/csclient/collections_v2.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;

namespace {

using collection::kNewest;
// Searched for as plain text inside the error message, so the retry after a rewrap depends on this
// exact wording.
constexpr std::string_view kStaleReadKeyNode = "(method=BULK_UPDATE, err=STALE_READ_KEY_NODE_ID)";

std::vector<std::string> roleNames(const collection::FSRoles& roles) {
  std::vector<std::string> out;
  for (auto r : roles) out.push_back(pb::FSRole_Name(r));
  return out;
}

// The id must already be in lower case, and the map is matched by exact key, so an entry with
// capitals is not found. A sharee's own entry replaces grantingRoles rather than adding to it. The
// result refers into the arguments and must not outlive them.
const collection::FSRoles& rolesForSharee(const std::string& id, const collection::FSRoles& grantingRoles,
                                          const std::map<std::string, collection::FSRoles>& rolesBySharee) {
  auto it = rolesBySharee.find(id);
  return it == rolesBySharee.end() ? grantingRoles : it->second;
}

// One record per recipient, keyed by the lower-cased id, so that ids differing in case are one.
std::vector<collection::SharedCollectionRecipient> recipientRecords(
    const std::vector<std::string>& recipients, const collection::FSRoles& grantingRoles,
    const std::map<std::string, collection::FSRoles>& rolesBySharee, userkeys::UserKeySource& userKeysSource,
    const std::string& userID) {
  // "Bob@x" and "bob@x" end up as one record, the later one replacing the earlier. The map also
  // makes the output sorted by id, whatever the order of the input.
  std::map<std::string, collection::SharedCollectionRecipient> byID;
  for (const auto& r : recipients) {
    const std::string id = utf8::ToLower(r);
    collection::SharedCollectionRecipient rec;
    rec.ID = id;
    rec.Roles = rolesForSharee(id, grantingRoles, rolesBySharee);
    rec.UserKey = userKeysSource.GetUserKey(id, userID);
    byID[id] = std::move(rec);
  }
  std::vector<collection::SharedCollectionRecipient> out;
  for (auto& [id, rec] : byID) out.push_back(std::move(rec));
  return out;
}

// Progress is only for display: a bar that fails is logged and the sharing goes on.
void addProgress(collection::ProgressBar& bar, std::int64_t n, const logging::Entry& log) {
  if (auto st = bar.Add(n); !st) log.WithError(st.error()).Error("Failed to add to progress bar");
}
void finishProgress(collection::ProgressBar& bar, const logging::Entry& log) {
  if (auto st = bar.Finish(); !st) log.WithError(st.error()).Error("Failed to finish progress bar");
}

// The caller supplies both warning texts, so the log tells the first fetch from the refresh after
// a conversion. A collection of another type makes the cast null and is reported as
// ErrExpectedCollectionV2.
Result<std::shared_ptr<collection::CollectionV2>> fetchV2(CSClientI& ws, const ID& collID, const logging::Entry& log,
                                                          const char* fetchWarning, const char* notV2Warning) {
  auto coll = ws.FetchCollection(collID);
  if (!coll) {
    log.WithError(coll.error()).Warn(fetchWarning);
    return fail(coll.error());
  }
  auto v2 = std::dynamic_pointer_cast<collection::CollectionV2>(*coll);
  if (!v2) {
    log.Warn(notV2Warning);
    return fail(collection::ErrExpectedCollectionV2);
  }
  return v2;
}

// The directory of a node that the collection's ACL tree lacks: an ACL node the local tree
// missed is taken into it, any other directory is converted first. The collection record is
// replaced by a fresh one after a conversion.
Status ensureACLNode(const Context& ctx, collection::ProgressBar& bar, CSClientI& ws,
                     std::shared_ptr<collection::CollectionV2>& v2, const ID& nodeID, std::string nodeName,
                     userkeys::UserKeySource& userKeysSource, const std::string& trace, const logging::Entry& log) {
  const ID collID = v2->GetID();
  const auto access = v2->Keys->AccessKey(kNewest);
  log.Info("node not found in ACL tree; fetching dir");
  auto dir = ws.FetchDirV2(collID, nodeID, access, false, false, true, false);
  if (!dir) {
    log.WithError(dir.error()).Warn("failed to fetch dir for node missing from ACL tree");
    return fail(dir.error());
  }
  // A directory that carries ACL entries is an ACL node already, so decrypting it and adding it to
  // the fetched tree is enough; no conversion and no refresh are needed.
  if (dir->acl_size() > 0) {
    log.Warn("ACL node being shared not found in the acl tree, but found in FETCH_DIR");
    auto node = ws.DecryptACLNode(collID, *v2->Keys, *dir);
    if (!node) {
      log.WithError(node.error()).Warn("failed to decrypt ACL node from fetched dir");
      return fail(node.error());
    }
    v2->ACLTree[nodeID] = std::move(*node);
    return {};
  }
  log.Info("fetched dir is not an ACL node; converting first");
  // At most the first ID::size() bytes of the maintainer id are used; any bytes after them are
  // dropped.
  const ID maintainerID = collection::ToID(std::string_view(dir->maintainer_id()).substr(0, ID::size()));
  const auto withMaintainer = log.WithField("currentMaintainerID", maintainerID.UUID());
  auto maintainer = v2->ACLTree.find(maintainerID);
  // The maintainer's reader keys open the directory key, so without them the conversion cannot be
  // prepared.
  if (maintainer == v2->ACLTree.end() || !maintainer->second.Keys) {
    withMaintainer.Warn("current maintainer missing from ACL tree");
    return fail(collection::ErrMaintainerACLNodeMissing);
  }
  const auto maintainerKeys = maintainer->second.Keys;
  auto dirKey = collection::UnwrapFSKWithKeyVersion(dir->wrapped_dir_key(), maintainerKeys->ReaderKeys, ws.GetUserID());
  if (!dirKey) {
    withMaintainer.WithError(dirKey.error()).Warn("failed to unwrap dir name key");
    return fail(dirKey.error());
  }
  // The conversion needs the plain name. When the caller gave none, the parent's entries are
  // decrypted with the maintainer's keys and searched for the node's id.
  if (nodeName.empty()) {
    log.Info("nodeName empty; computing from parent entries");
    auto parent = ws.FetchDirV2(collID, collection::ToID(dir->parent_id()), access, false, false, true, false);
    if (!parent) {
      log.WithError(parent.error()).Warn("failed to fetch parent dir while computing nodeName");
      return fail(parent.error());
    }
    auto entries = collection::ParseEntries(*parent, *v2, *maintainerKeys, false, ws.GetUserID());
    if (!entries) {
      log.WithError(entries.error()).Warn("failed to parse parent entries while computing nodeName");
      return fail(entries.error());
    }
    auto found = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.ID == nodeID; });
    // The parent does not list the node, so there is no name to convert with and nothing has been
    // changed yet.
    if (found == entries->end()) {
      log.Warn("failed to find nodeName in parent entries");
      return fail("failed to compute nodeName");
    }
    nodeName = found->Name;
    // The name is the user's plain text and stays out of the log.
    log.Info("computed nodeName");
  }
  const auto withOld = log.WithField("oldMaintainerID", maintainerID.UUID());
  // Works from the version the directory had when it was fetched above, with its opened key and
  // its name.
  if (auto converted = ws.ConvertNodeToACLNode(ctx, bar, *v2, maintainerID, *maintainerKeys, nodeID,
                                               collection::ToVersion(dir->version()), nodeName, *dirKey,
                                               userKeysSource, trace);
      !converted) {
    withOld.WithError(converted.error()).Warn("failed to convert node to ACL node");
    return fail(converted.error());
  }
  withOld.Info("converted to acl node successfully");
  auto refreshed = fetchV2(ws, collID, log, "failed to refresh collection after ACL conversion",
                           "refreshed collection is not v2");
  if (!refreshed) return fail(refreshed.error());
  // Replaces the caller's pointer, so references taken into the old collection must not be used
  // after this call.
  v2 = std::move(*refreshed);
  // The code that follows looks the node up in this tree and uses its keys, so a refreshed tree
  // without it is treated as a failure.
  if (!v2->ACLTree.contains(nodeID)) {
    log.Warn("converted node still missing from ACL tree");
    return fail(collection::ErrMaintainerACLNodeMissing);
  }
  return {};
}

}  // namespace

// Runs in a fixed order: ACL node, access grant, bulk update. The calls are separate, so an error
// return can leave the effects of earlier ones in place, such as a converted node or granted
// access.
Status ShareACLNodesWithRoles(const Context& ctx, collection::ProgressBar& bar, CSClientI& ws, const ID& collID,
                              const ID& nodeID, const std::string& nodeName, const std::vector<std::string>& recipients,
                              const collection::FSRoles& grantingRoles,
                              const std::map<std::string, collection::FSRoles>& rolesBySharee,
                              userkeys::UserKeySource& userKeysSource, const std::string& expiration) {
  // Ties the log lines of one call together and is handed on to the conversion and the rewrap.
  const std::string trace = util::RandString(5);
  const std::string userID = ws.GetUserID();
  const auto log = logging::UserField(userID)
                       .WithField("trace", trace)
                       .WithField("collID", collID.UUID())
                       .WithField("nodeID", nodeID.UUID());
  log.WithField("recipients", fmt::format("{}", recipients))
      .WithField("grantingRoles", fmt::format("{}", roleNames(grantingRoles)))
      .WithField("expirationDate", expiration)
      .Info("starting");

  auto v2 = fetchV2(ws, collID, log, "failed to fetch collection", "collection is not v2");
  if (!v2) return fail(v2.error());
  if ((*v2)->ACLTree.contains(nodeID)) {
    log.Info("node found in ACL tree");
  } else if (auto st = ensureACLNode(ctx, bar, ws, *v2, nodeID, nodeName, userKeysSource, trace, log); !st) {
    return st;
  }
  // Bound only after ensureACLNode, which may have put a fresh collection into v2.
  const auto& coll = **v2;

  // Checked after the node was ensured, so a call without recipients still turns a plain directory
  // into an ACL node.
  if (recipients.empty()) {
    log.Info("no recipients; nothing to grant");
    return {};
  }
  log.WithField("numSharees", static_cast<std::int64_t>(recipients.size())).Info("preparing grantees");
  // The bar grows by one step per listed recipient here and one per node further down. Two
  // recipients and a node with three descendants make 2 + 4 = 6 steps. Repeated ids count each
  // time, both here and when the steps are added.
  bar.ChangeMax(bar.Total() + static_cast<std::int64_t>(recipients.size()));
  auto records = recipientRecords(recipients, grantingRoles, rolesBySharee, userKeysSource, userID);

  log.Info("granting collection-level access key");
  // The recipients get ACCESS on the collection whichever roles they receive on the nodes; those
  // follow in the bulk update.
  if (auto granted = ws.Grant(*coll.Keys, collID, coll.CollectionName(), records, {pb::ACCESS}, ""); !granted)
    return granted;
  addProgress(bar, static_cast<std::int64_t>(recipients.size()), log);

  auto signKeys = ReadSignature(*coll.Keys);
  if (!signKeys) return fail(signKeys.error());
  auto* client = dynamic_cast<Client*>(&ws);
  if (!client) return fail("cannot cast ws as *csclient.Client");
  const std::int64_t limit = client->GetMaxBulkUpdateActions();

  auto descendants = coll.AllDescendants(nodeID);
  if (!descendants) return fail(descendants.error());
  std::vector<ID> nodeIDs(descendants->begin(), descendants->end());
  // The node itself goes in behind its descendants, so the list is never empty.
  nodeIDs.push_back(nodeID);
  const auto count = static_cast<std::int64_t>(nodeIDs.size());
  // Exceeding the limit is only logged; the nodes still go out in a single request.
  if (count > limit)
    log.Warn(fmt::format("{} acl nodes in the sub tree to be granted exceed the limit of {}", count, limit));
  bar.ChangeMax(bar.Total() + count);
  std::vector<std::string> nodeTexts;
  for (const auto& id : nodeIDs) nodeTexts.push_back(id.UUID());
  log.WithField("grantingNodeIDs", fmt::format("{}", nodeTexts)).Info("preparing ACL node grants");

  // Built once and sent only when every node has been prepared, so a missing key or a failed
  // preparation stops the call before any node's grants change. The retries below reuse it
  // unchanged.
  auto req = newClientRequest(ws, pb::BULK_UPDATE);
  req.set_collection_id(collID.str());
  for (const auto& id : nodeIDs) {
    auto found = coll.ACLTree.find(id);
    if (found == coll.ACLTree.end() || !found->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
    auto node = found->second;  // its grantees are rewritten by the grant preparation
    auto newVer = collection::NewVer();
    if (!newVer) return fail(newVer.error());
    // Each node's change is backed by that node's own ACL writer key. A user who lacks it for even
    // one descendant cannot share the subtree.
    auto writer = node.Keys->ACLWriterKey(kNewest);
    if (!writer) return fail(ErrACLWriterKeyNil);
    signKeys->push_back(std::make_shared<ACLSigningKey>(std::make_shared<collection::PrivateKey>(*writer),
                                                        ACLRole::ACL_WRITER, id));
    // Built anew for each node, so whatever the preparation does to the records does not carry
    // over to the next one.
    auto nodeRecords = recipientRecords(recipients, grantingRoles, rolesBySharee, userKeysSource, userID);
    auto grants = PrepareACLNodeGrants(nodeRecords, node.Grantees, *node.Keys, expiration, userID);
    if (!grants) return fail(grants.error());
    // Passes both the version the node had in the fetched tree and the freshly made one.
    AddACLNodeChange(*req.mutable_bulk_update(), id, node.Version, *newVer, std::move(*grants));
    addProgress(bar, 1, log);
  }

  log.WithField("numNodeGrantUpdates", static_cast<std::int64_t>(req.bulk_update().updated_entries_size()))
      .Info("sending bulk update");
  auto sent = ws.CallAndCheckStatus(req, *signKeys);
  if (sent) {
    log.Info("bulk update succeeded");
    finishProgress(bar, log);
    return {};
  }
  // Only the stale read key error can be cured by a rewrap; all others are final.
  if (sent.error().message().find(kStaleReadKeyNode) == std::string::npos) {
    log.WithError(sent.error()).Warn("bulk update failed");
    return fail(sent.error());
  }

  // at() cannot throw here, since the loop above found every listed node, this one included, and
  // checked that it has keys.
  const auto& shared = coll.ACLTree.at(nodeID);
  log.WithField("pastMaintainerID", shared.ParentACLNodeID.UUID())
      .Warn("hit STALE_READ_KEY_NODE_ID error so trigger a rewrap");
  RewrapContentTreeOptions options;
  options.EnableReadKeyFallbackResolution = true;
  // Rewraps the content below the shared node with that node's keys, after which the unchanged
  // grant request can be tried again.
  auto rewrapped = ws.BulkUploadRewrappedContentTree(ctx, bar, coll, nodeID, *shared.Keys, trace, options);
  if (rewrapped) {
    log.Info("rewrap succeeded; retrying grant");
    if (auto retried = ws.CallAndCheckStatus(req, *signKeys); !retried) {
      log.WithError(retried.error()).Warn("retry grant after rewrap failed");
      return fail(retried.error());
    }
    log.Info("retry grant after rewrap succeeded");
    return {};
  }
  // A rewrap that skipped some items carries this detail and still allows the retry. Without the
  // detail the rewrap failed outright, and the grant is not sent again.
  const auto* partial = rewrapped.error().detail<RewrapPartialSuccessError>();
  if (!partial) return fail(rewrapped.error().wrap("failed to rewrap"));
  const auto& stats = partial->Result.Stats;
  log.WithError(rewrapped.error())
      .WithField("failedItems", stats.FailedItems)
      .WithField("failedDirs", stats.FailedDirs)
      .WithField("failedFiles", stats.FailedFiles)
      .WithField("unknownSnapshotEntries", stats.UnknownSnapshotEntries)
      .Warn("rewrap completed with skipped items; retrying grant");
  // If the retry fails, its error is returned in place of the rewrap's.
  if (auto retried = ws.CallAndCheckStatus(req, *signKeys); !retried) return fail(retried.error());
  finishProgress(bar, log);
  // The grant has gone through at this point, yet the caller gets the rewrap error, so that it
  // learns of the skipped items. It is passed on with its RewrapPartialSuccessError detail, which
  // tells this case from a failed grant.
  return fail(rewrapped.error());
}

}  // namespace zx::csclient
