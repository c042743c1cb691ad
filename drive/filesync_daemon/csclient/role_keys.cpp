/*
 * Opens sealed role keys from two sources: a collection's role records and the grants of a single
 * ACL node. parseRolesHelper makes three passes around one map of key sets: it creates the sets,
 * fills them from the records through ParseAndDecryptRoleKeys, then swaps in longer histories from
 * a callback, which parseRoleKeyHistory can serve. ParseAndDecryptACLRoleKeys stands apart and
 * opens just the grants addressed to the user. A version that disagrees with the decoded key is a
 * logged warning for records and histories, but an error for ACL grants.
 */
#include "drive/filesync_daemon/csclient/role_keys.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/elapsed.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;
using collection::PermissionKeys;
using collection::PermissionRoleKey;
using collection::PrivateKey;

namespace {

std::string roleName(int role) { return pb::FSRole_Name(static_cast<pb::FSRole>(role)); }

// Bytes in the default text form of a byte list: "[1 2 3]".
std::string byteList(std::string_view bytes) {
  std::vector<unsigned> values(bytes.begin(), bytes.end());
  // Where char is signed, a byte such as 0xC8 widens to 4294967240; the mask brings it back to 200
  // before printing.
  for (auto& v : values) v &= 0xff;
  return fmt::format("[{}]", fmt::join(values, " "));
}

}  // namespace

// Works in two steps, unwrapping with the given version of decryptKey and then decoding the plain
// bytes. The result carries the version stored inside the key, which need not equal
// roleKeyVersion.
Result<PrivateKey> ParseAndDecryptRoleKeys(pb::FSRole role, std::string_view sealedRoleKey, std::uint64_t roleKeyVersion,
                                           const collection::DecryptKeyI& decryptKey, std::uint64_t decryptKeyVersion,
                                           std::string_view userID) {
  auto opened = decryptKey.Unwrap(sealedRoleKey, decryptKeyVersion);
  // The error text lists the role key bytes as they were received, still sealed; the opened bytes
  // are not part of either message.
  if (!opened)
    return fail(opened.error().wrap(
        fmt::format("Decrypt failed, role: {}, wrappedRoleKey: {}", roleName(role), byteList(sealedRoleKey))));
  auto key = collection::DeserializePrivateKey(*opened, userID);
  if (!key) return fail(key.error().wrap(fmt::format("DecodePrivateKey failed, role: {}", roleName(role))));
  // A mismatch does not stop the caller. In the log, "expected" is the decoded key's version and
  // "server" the one that came with the record.
  if ((*key)->Version() != roleKeyVersion)
    logging::UserField(userID)
        .WithField("role", roleName(role))
        .WithField("expectedRoleKeyVersion", (*key)->Version())
        .WithField("serverRoleKeyVersion", roleKeyVersion)
        .Warn("role key version mismatch");
  return PrivateKey(std::move(*key));
}

// An entry of version v holds key v-1 sealed for key v, so each opened key is what opens the next
// entry. With latest at 3 and entries 3, 2 and 1, the walk yields keys 2, 1 and 0, four in all
// with latest. One entry that cannot be opened or decoded fails the whole history.
Result<PermissionRoleKey> parseRoleKeyHistory(const PrivateKey& latest, const KeyHistoryEntries& entries,
                                              std::string_view userID) {
  std::vector<pb::FSWrappedKey> wrapped;
  wrapped.reserve(static_cast<std::size_t>(entries.size()));
  for (const auto& e : entries) {
    pb::FSWrappedKey w;
    w.set_key_version(e.version());
    w.set_wrapped_key(e.wrapped_last_key());
    wrapped.push_back(std::move(w));
  }
  // Entries may come in any order, but the chain can be opened only from the top down. Entries of
  // equal version keep their received order.
  std::stable_sort(wrapped.begin(), wrapped.end(),
                   [](const auto& a, const auto& b) { return a.key_version() > b.key_version(); });

  PermissionRoleKey keys;
  // The walk needs one key to start from: without latest in the map, the highest entry would find
  // nothing to open it.
  keys.insert_or_assign(static_cast<std::int64_t>(latest.Version()), latest);
  auto log = logging::UserField(userID);
  for (const auto& w : wrapped) {
    // No key precedes version 0, so such an entry has nothing to unwrap and is passed over without
    // failing the rest.
    if (w.key_version() == 0) {
      log.Warn("GetRoleKeyHistory: reached key version 0 in key history");
      continue;
    }
    auto opened = collection::UnwrapFSKWithKeyVersion(w, keys, userID);
    if (!opened) {
      log.WithError(opened.error()).WithField("keyVersion", w.key_version()).Error("GetRoleKeyHistory: Unwrap");
      return fail(opened.error());
    }
    auto key = collection::DeserializePrivateKey(*opened, userID);
    if (!key) {
      log.WithError(key.error()).Error("GetRoleKeyHistory: DecodePrivateKey");
      return fail(key.error());
    }
    // Only logged. The key is filed under its own version below, so a mismatched entry of version
    // 5 that holds key 3 adds key 3, not key 4.
    if (w.key_version() != (*key)->Version() + 1)
      log.WithField("expected", (*key)->Version() + 1)
          .WithField("actual", w.key_version())
          .Warn("GetRoleKeyHistory: Version mismatch");
    PrivateKey k(std::move(*key));
    keys.insert_or_assign(static_cast<std::int64_t>(k.Version()), k);
  }
  return keys;
}

// Any record whose key cannot be opened makes the whole call fail, while a failing history
// callback is logged and the sets are still returned.
Result<CollectionKeySets> parseRolesHelper(const RoleRecords& roles, const collection::DecryptKeyI& decryptKey,
                                           const KeyHistoryFn& history, std::string_view userID) {
  auto start = std::chrono::steady_clock::now();
  std::uint64_t decrypts = 0, readerRequests = 0, accessRequests = 0, readerFailures = 0, accessFailures = 0,
                readerVersions = 0, accessVersions = 0;
  std::int64_t decryptMs = 0, historyMs = 0;
  // The counters are captured by reference, so a summary shows their values at the moment it is
  // made. A null result stands for failure and reports a collectionCount of 0.
  auto summary = [&](const CollectionKeySets* result) {
    auto e = logging::UserField(userID)
                 .WithField("event", "parse_collection_roles_done")
                 .WithField("elapsedMs", MillisSince(start))
                 .WithField("roleCount", static_cast<std::uint64_t>(roles.size()))
                 .WithField("collectionCount", static_cast<std::uint64_t>(result ? result->size() : 0))
                 .WithField("roleDecryptRequests", decrypts)
                 .WithField("roleDecryptElapsedMs", decryptMs)
                 .WithField("readerKeyHistoryRequests", readerRequests)
                 .WithField("accessKeyHistoryRequests", accessRequests)
                 .WithField("keyHistoryElapsedMs", historyMs)
                 .WithField("readerKeyHistoryFailures", readerFailures)
                 .WithField("accessKeyHistoryFailures", accessFailures)
                 .WithField("readerKeyHistoryVersions", readerVersions)
                 .WithField("accessKeyHistoryVersions", accessVersions);
    return e;
  };

  CollectionKeySets out;
  auto newSet = [&](std::uint64_t protocol) -> Result<PermissionKeys> { return collection::NewPermissionKeys(protocol); };
  // Protocol 2 sets have to exist before any key is filed, because an ACCESS record may follow the
  // collection's other records. Without this pass the first of those would create a protocol 1
  // set.
  for (const auto& r : roles) {
    if (r.role() != pb::ACCESS) continue;
    auto id = collection::ToID(r.collection_id());
    // Several ACCESS records for one collection share a set.
    if (out.contains(id)) continue;
    auto set = newSet(2);
    if (!set) {
      summary(nullptr).WithField("status", "failed").WithError(set.error()).Error("parse collection roles failed");
      return fail(set.error());
    }
    out.emplace(id, std::move(*set));
  }
  for (const auto& r : roles) {
    auto id = collection::ToID(r.collection_id());
    auto it = out.find(id);
    // No set yet means that the first pass saw no ACCESS record for this collection, hence
    // protocol 1.
    if (it == out.end()) {
      auto set = newSet(1);
      if (!set) {
        summary(nullptr).WithField("status", "failed").WithError(set.error()).Error("parse collection roles failed");
        return fail(set.error());
      }
      it = out.emplace(id, std::move(*set)).first;
    }
    auto t = std::chrono::steady_clock::now();
    auto key = ParseAndDecryptRoleKeys(r.role(), r.wrapped_key(), r.version(), decryptKey, r.user_key_version(), userID);
    // Counted before the result is checked, so the summary of a failed parse includes the attempt
    // that failed.
    ++decrypts;
    decryptMs += MillisSince(t);
    if (!key) {
      logging::UserField(userID).WithError(key.error()).Error("parseRoles: failed to parse and decrypt collection role");
      summary(nullptr).WithField("status", "failed").WithError(key.error()).Error("parse collection roles failed");
      return fail(key.error());
    }
    auto& set = it->second;
    // Each record overwrites the expiration, so the collection's last record decides it; ViewOnly
    // likewise follows the last READER or ACCESS record.
    set.Expiration = r.expiration_time();
    set.AddOrUpdateRoleKey(r.role(), *key);
    if (r.role() == pb::READER || r.role() == pb::ACCESS) set.ViewOnly = r.view_only();
  }

  for (auto& [id, set] : out) {
    // Ties a role to its key map in this set and to its own counters, so that one loop body serves
    // both roles. The pointers stay valid because nothing is added to the map during this pass.
    struct Step {
      pb::FSRole role;
      PermissionRoleKey* keys;
      std::uint64_t* requests;
      std::uint64_t* failures;
      std::uint64_t* versions;
      const char* failure;
    } steps[] = {
        {pb::READER, &set.ReaderKeys, &readerRequests, &readerFailures, &readerVersions,
         "parseRoles: get reader key history"},
        {pb::ACCESS, &set.AccessKeys, &accessRequests, &accessFailures, &accessVersions,
         "parseRoles: get access key history"},
    };
    for (auto& s : steps) {
      auto newest = collection::RoleKeyOfVersion(*s.keys, -1);
      // No key for the role, or a newest key of version 0, means there is nothing older to ask
      // for.
      if (!newest || newest->Version() == 0) continue;
      auto t = std::chrono::steady_clock::now();
      ++*s.requests;
      auto older = history(id, s.role, *newest);
      historyMs += MillisSince(t);
      // READER comes first, so when its history fails the ACCESS history of the same collection is
      // not requested either. On success the returned map replaces the record's keys entirely, so
      // it has to contain the newest key as well.
      if (!older) {
        ++*s.failures;
        logging::UserField(userID).WithError(older.error()).Error(s.failure);
        break;  // on to the next collection, keeping the records' keys
      }
      *s.versions += older->size();
      *s.keys = std::move(*older);
    }
  }
  summary(&out).WithField("status", "success").Info("parse collection roles completed");
  return out;
}

// Every grantee is collected, but only the grants whose id matches the user's, ignoring case, are
// decrypted. An error in one of those discards the grantees gathered so far too.
Result<std::pair<collection::ACLPermission, Grantees>> ParseAndDecryptACLRoleKeys(
    std::string_view userID, const collection::DecryptKeyI& decryptKey, const NodeGrants& grants) {
  collection::ACLPermission perm;
  Grantees grantees;
  std::string me = utf8::ToLower(userID);
  auto log = logging::UserField(userID);
  for (const auto& g : grants) {
    pb::FSRole asRole;
    switch (g.role()) {
      case pb::Node::READER: asRole = pb::READER; break;
      case pb::Node::WRITER: asRole = pb::WRITER; break;
      case pb::Node::ACL_READER: asRole = pb::ACL_VIEWER; break;
      case pb::Node::ACL_WRITER: asRole = pb::SHARER; break;
      // An ACL role without a counterpart fails the call even when the grant has no grantees.
      default: return fail(fmt::format("unexpected acl role {}", static_cast<int>(g.role())));
    }
    std::string aclRole = pb::Node_ACLRole_Name(g.role());
    for (const auto& e : g.grantees()) {
      std::string who = utf8::ToLower(e.user_id());
      auto& grantee = grantees[who];
      // A grantee can appear under several grants; the first one creates the entry and sets its
      // expiration, later ones only add roles.
      if (!grantee) {
        grantee = std::make_shared<collection::Grantee>();
        grantee->Expiration = e.expiration_time();
      }
      if (who == me) {
        auto opened = decryptKey.Unwrap(e.grant().content(), e.grant().key_version());
        if (!opened) {
          log.WithError(opened.error()).WithField("role", aclRole).Error("Failed to decrypt role key");
          return fail(opened.error());
        }
        auto key = collection::DeserializePrivateKey(*opened, userID);
        if (!key) {
          log.WithError(key.error()).WithField("role", aclRole).Error("DecodePrivateKey failed");
          return fail(key.error());
        }
        // Stricter than for role records: the key would be filed under the grant's version, so a
        // differing key must not get that far.
        if ((*key)->Version() != g.key_version()) {
          log.WithField("role", aclRole)
              .WithField("expectedRoleKeyVersion", (*key)->Version())
              .WithField("serverRoleKeyVersion", g.key_version())
              .Warn("acl role key version mismatch");
          return fail(fmt::format("acl role key version mismatch: decodedVer {}, serverRoleKeyVersion {}",
                                  (*key)->Version(), g.key_version()));
        }
        if (auto* keys = perm.RoleKeys(g.role())) keys->insert_or_assign(static_cast<std::int64_t>(g.key_version()),
                                                                         PrivateKey(std::move(*key)));
        if (g.role() == pb::Node::READER) perm.ViewOnly = e.view_only();
      }
      // A view-only READER grant is recorded as VIEWER, for other grantees as well as for the
      // user.
      grantee->AddRole(g.role() == pb::Node::READER && e.view_only() ? pb::VIEWER : asRole);
    }
  }
  return std::pair{std::move(perm), std::move(grantees)};
}

}  // namespace zx::csclient
