/*
 * Sends the signed read requests for directories, files, links and file history and returns the
 * records from the answers. The Client methods choose the signing key, the reader key for protocol
 * version 1 and the access key for version 2, and hand it to shared helpers that fill in the
 * request. A full listing follows the server's cursor from page to page under a guard against
 * endless answers, while the paginated form fetches a single page for its caller. The free
 * functions at the end choose by protocol version and build on these reads, up to gathering the
 * keys that a write to a file needs.
 */
#include "drive/filesync_daemon/csclient/reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/responses.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

using ::collection::FSMessage;
using ::collection::FSRequest;
using Dir = ::collection::FSMessage_Dir;
using File = ::collection::FSMessage_File;

namespace {

using collection::kNewest;
// The limit of one request, not of the listing: 1200 entries sent in full pages arrive as 500, 500
// and 200.
constexpr std::int64_t kFullListingLimit = 500;

// Fills in what the requests here share. The collection id goes out as raw bytes, not as UUID
// text.
FSRequest request(const Client& c, ::collection::FSMethod method, const ID& collID) {
  FSRequest r;
  r.set_api_version(c.GetAPIVersion());
  r.set_method(method);
  r.set_collection_id(collID.str());
  return r;
}

// Copies the key into a shared pointer of its own, so the set stays valid after the caller's key
// is gone.
SigningKeys roleSet(FSRole role, const collection::PrivateKey& key) {
  return {std::make_shared<SigningKey>(role, std::make_shared<collection::PrivateKey>(key))};
}

// Refuses a missing key before a request is built, so callers can pass on the result of ReaderKey
// without testing it first.
Result<SigningKeys> v1Read(const std::optional<collection::PrivateKey>& readerKey) {
  if (!readerKey) return fail(ErrReaderKeyNil);
  return roleSet(FSRole::READER, *readerKey);
}

// The version 2 counterpart of v1Read: the request is signed in the ACCESS role, and a missing key
// has its own error.
Result<SigningKeys> v2Read(const std::optional<collection::PrivateKey>& accessKey) {
  if (!accessKey) return fail(ErrAccessKeyNil);
  return roleSet(FSRole::ACCESS, *accessKey);
}

// The options of one full listing, filled by position at the call sites, so the order of the
// fields matters.
struct listing {
  bool includePath = false, includeDeleted = false, includeACL = false, includeDeletedGrants = false;
  std::int64_t limit = kFullListingLimit;
};

// Refuses a listing that would never end: a cursor the server gave before (the next request
// would repeat an earlier one), or more entries than its answers promised.
class listingGuard {
 public:
  // Raises a limit below 1 to 1. Without that, a limit of -1 would turn into the largest unsigned
  // number in the cast, and 0 would reach PagingBound.
  explicit listingGuard(std::int64_t limit) : limit_(static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 1))) {}
  // To be called for a page that says more will follow, the first one included, with the number of
  // entries in that page. It adds them to the running count and remembers the page's cursor.
  Status next(const FSMessage& answer, std::size_t entries) {
    // The latest total replaces an earlier one, so the bound follows a directory that changes
    // during the listing. A negative total counts as 0. An answer without a total keeps the bound
    // as it was.
    if (answer.has_total_count()) {
      promised_ = static_cast<std::uint64_t>(std::max<std::int64_t>(answer.total_count(), 0));
      bound_ = collection::PagingBound(promised_, limit_);
    }
    entries_ += entries;
    const std::pair cursor{answer.next_seq(), answer.next_subseq()};
    // Both halves count: after (7, 0) the cursor (7, 1) is new, but a second (7, 0) is refused.
    // insert reports false for a pair that is already in the set.
    if (!seen_.insert(cursor).second)
      return fail(fmt::format("FETCH_DIR_ENTRIES repeats the cursor seq={} subseq={} of an earlier page", cursor.first,
                              cursor.second));
    // A count equal to the bound still passes; one entry more is refused.
    if (entries_ > bound_)
      return fail(fmt::format("FETCH_DIR_ENTRIES: {} entries and still more, past the {} promised", entries_,
                              promised_));
    return {};
  }

 private:
  std::uint64_t limit_;
  std::uint64_t promised_ = 0;
  // Until an answer states a total there is no effective bound, and the cursor check alone ends a
  // runaway listing.
  std::uint64_t bound_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t entries_ = 0;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen_;
};

// The directory with every entry, one request per server page; all or nothing. The total asked
// for bounds how many entries the server may send.
Result<Dir> fetchDirWithSigningKey(Client& c, const ID& collID, const ID& dirID, const SigningKeys& keys,
                                   const listing& l) {
  auto r = request(c, ::collection::FETCH_DIR, collID);
  auto* f = r.mutable_fetch();
  f->set_id(dirID.str());
  f->set_include_path(l.includePath);
  // A listing's path runs down to the listed directory itself.
  f->set_include_self_in_path(l.includePath);
  f->set_include_deleted(l.includeDeleted);
  f->set_limit(l.limit);
  f->set_include_acl(l.includeACL);
  f->set_include_deleted_grants(l.includeDeletedGrants);
  f->set_include_is_favorite(true);
  // The guard takes its bound from this total, so the request for it belongs to the protection
  // against endless listings.
  f->set_include_total(true);
  auto answer = c.CallAndCheckStatus(r, keys);
  if (!answer) return std::unexpected(answer.error());
  // A missing has_more counts as false and ends the listing.
  bool more = answer->has_has_more() && answer->has_more();
  // Further entries need a directory record to be added to, so this answer is refused before the
  // loop starts.
  if (more && !answer->has_dir()) return fail("FETCH_DIR answered more entries without a directory");
  // A copy that already holds the entries of the first page; the loop appends the later pages to
  // it in the order they arrive.
  Dir dir = answer->dir();
  listingGuard guard(l.limit);
  if (more) {
    if (auto st = guard.next(*answer, static_cast<std::size_t>(dir.entries_size())); !st) return std::unexpected(st.error());
  }
  std::uint64_t seq = answer->next_seq();
  std::uint64_t subseq = answer->next_subseq();
  while (more) {
    logging::UserField(c.GetUserID())
        .WithField("collID", collID.UUID())
        .WithField("dirID", dirID.UUID())
        .WithField("limit", l.limit)
        .Info("fetching more dir entries");
    // The cursor travels in two places: seq on the request itself and subseq inside its fetch
    // part. Options that shape the entries must match those of the first request, or the pages
    // would not fit together.
    auto next = request(c, ::collection::FETCH_DIR_ENTRIES, collID);
    next.set_seq(seq);
    auto* nf = next.mutable_fetch();
    nf->set_id(dirID.str());
    nf->set_include_path(l.includePath);
    nf->set_include_deleted(l.includeDeleted);
    nf->set_limit(l.limit);
    nf->set_subseq(static_cast<std::int64_t>(subseq));
    nf->set_include_is_favorite(true);
    nf->set_include_total(true);
    auto page = c.CallAndCheckStatus(next, keys);
    if (!page) return std::unexpected(page.error());
    for (const auto& e : page->dir_entries()) *dir.add_entries() = e;
    more = page->has_has_more() && page->has_more();
    // The last page skips the guard, since no request follows it.
    if (more) {
      if (auto st = guard.next(*page, static_cast<std::size_t>(page->dir_entries_size())); !st)
        return std::unexpected(st.error());
    }
    // Moves on to the cursor of the page just read. Without this the next request would fetch the
    // same page again.
    seq = page->next_seq();
    subseq = page->next_subseq();
  }
  return dir;
}

// The directory record alone (at most the one entry that limit 1 lets through).
Result<Dir> fetchDirNoEntry(Client& c, const ID& collID, const ID& dirID, const SigningKeys& keys) {
  auto r = request(c, ::collection::FETCH_DIR, collID);
  auto* f = r.mutable_fetch();
  f->set_id(dirID.str());
  f->set_include_path(true);
  f->set_include_deleted(false);
  f->set_limit(1);
  f->set_include_acl(true);
  f->set_include_total(false);
  f->set_include_self_in_path(true);
  f->set_include_is_favorite(true);
  auto answer = c.CallAndCheckStatus(r, keys);
  if (!answer) return std::unexpected(answer.error());
  return answer->dir();
}

// Takes two requests, one for the directory record and one for the page of entries, and succeeds
// when both do. The pages are not followed further: the returned cursor lets the caller ask for
// the next one.
Result<std::pair<Dir, FetchDirMetaData>> fetchDirPaginated(Client& c, const ID& collID, const ID& dirID,
                                                           const SigningKeys& keys, const FetchDirParams& p,
                                                           const std::vector<CallOption>& opts) {
  auto r = request(c, ::collection::FETCH_DIR, collID);
  auto* f = r.mutable_fetch();
  f->set_id(dirID.str());
  f->set_include_path(p.IncludePath);
  f->set_include_deleted(p.IncludeDeleted);
  // The record is what counts in this answer. Its entries are thrown away below, so the caller's
  // limit applies to the second request alone.
  f->set_limit(1);
  f->set_include_acl(p.IncludeAcl);
  f->set_include_total(p.IncludeTotal);
  f->set_include_self_in_path(true);
  f->set_include_is_favorite(p.IncludeIsFavorite);
  f->set_include_transaction_fields(p.IncludeTransactionFields);
  auto first = c.CallAndCheckStatus(r, keys, opts);
  if (!first) return std::unexpected(first.error());
  if (!first->has_dir()) return fail("FETCH_DIR answered without a directory");

  auto e = request(c, ::collection::FETCH_DIR_ENTRIES, collID);
  auto* ef = e.mutable_fetch();
  ef->set_id(dirID.str());
  ef->set_include_path(p.IncludePath);
  ef->set_include_deleted(p.IncludeDeleted);
  ef->set_limit(p.Limit);
  // Offset and cursor exclude each other, and a nonzero offset wins: Offset 100 with Seq 7 sends
  // offset 100 and the cursor 0/0. With Offset 0 the cursor goes out as given, so the default
  // parameters start at the cursor 0/0.
  if (p.Offset != 0) {
    ef->set_offset(p.Offset);
    ef->set_subseq(0);
    e.set_seq(0);
  } else {
    ef->set_subseq(p.Subseq);
    ef->set_offset(0);
    e.set_seq(p.Seq);
  }
  ef->set_include_total(p.IncludeTotal);
  ef->set_include_acl(p.IncludeAcl);
  ef->set_load_file_size(p.LoadFileSize);
  ef->set_include_is_favorite(p.IncludeIsFavorite);
  ef->set_include_transaction_fields(p.IncludeTransactionFields);
  auto entries = c.CallAndCheckStatus(e, keys, opts);
  if (!entries) return std::unexpected(entries.error());

  Dir dir = first->dir();
  // Removes the entry that came with the record; otherwise it would stand in front of the
  // requested page and might appear twice.
  dir.clear_entries();
  for (const auto& entry : entries->dir_entries()) *dir.add_entries() = entry;
  // Describes the second answer, the page itself. The cursor is unsigned on the wire and signed in
  // the metadata, hence the casts.
  FetchDirMetaData meta{entries->total_count(), static_cast<std::int64_t>(entries->next_seq()),
                        static_cast<std::int64_t>(entries->next_subseq())};
  return std::pair{std::move(dir), meta};
}

// version may be null; the field then stays unset and the request names no particular version.
Result<File> fetchFile(Client& c, const ID& collID, const ID& fileID, const SigningKeys& keys, bool includeDeleted,
                       const collection::Version* version) {
  auto r = request(c, ::collection::FETCH_FILE, collID);
  auto* f = r.mutable_fetch();
  f->set_id(fileID.str());
  f->set_include_deleted(includeDeleted);
  if (version) f->set_version(version->str());
  auto answer = c.CallAndCheckStatus(r, keys);
  if (!answer) return std::unexpected(answer.error());
  return answer->file();
}

}  // namespace

Result<Dir> Client::FetchDir(const ID& collID, const ID& dirID, const std::optional<collection::PrivateKey>& readerKey,
                             bool includePath, bool includeDeleted) {
  return FetchDirWithLimit(collID, dirID, readerKey, includePath, includeDeleted, kFullListingLimit);
}

// Differs from FetchDirV2Paginated in the signing key alone: both share the same request code.
Result<std::pair<Dir, FetchDirMetaData>> Client::FetchDirPaginated(
    const ID& collID, const ID& dirID, const std::optional<collection::PrivateKey>& readerKey,
    const FetchDirParams& fetchDirParams, const std::vector<CallOption>& opts) {
  auto keys = v1Read(readerKey);
  if (!keys) return std::unexpected(keys.error());
  return fetchDirPaginated(*this, collID, dirID, *keys, fetchDirParams, opts);
}

Result<Dir> Client::FetchDirV2(const ID& collID, const ID& dirID,
                               const std::optional<collection::PrivateKey>& accessKey, bool includePath,
                               bool includeDeleted, bool includeACL, bool includeDeletedGrants) {
  return FetchDirV2WithLimit(collID, dirID, accessKey, includePath, includeDeleted, includeACL, includeDeletedGrants,
                             kFullListingLimit);
}

Result<std::pair<Dir, FetchDirMetaData>> Client::FetchDirV2Paginated(
    const ID& collID, const ID& dirID, const std::optional<collection::PrivateKey>& accessKey,
    const FetchDirParams& fetchDirParams, const std::vector<CallOption>& opts) {
  auto keys = v2Read(accessKey);
  if (!keys) return std::unexpected(keys.error());
  return fetchDirPaginated(*this, collID, dirID, *keys, fetchDirParams, opts);
}

// Reads the listing to its end; limit sets the size of a page and not the number of entries
// returned.
Result<Dir> Client::FetchDirV2WithLimit(const ID& collID, const ID& dirID,
                                        const std::optional<collection::PrivateKey>& accessKey, bool includePath,
                                        bool includeDeleted, bool includeACL, bool includeDeletedGrants,
                                        std::int64_t limit) {
  auto keys = v2Read(accessKey);
  if (!keys) return std::unexpected(keys.error());
  return fetchDirWithSigningKey(*this, collID, dirID, *keys,
                                {includePath, includeDeleted, includeACL, includeDeletedGrants, limit});
}

Result<Dir> Client::FetchDirWithLimit(const ID& collID, const ID& dirID,
                                      const std::optional<collection::PrivateKey>& readerKey, bool includePath,
                                      bool includeDeleted, std::int64_t limit) {
  auto keys = v1Read(readerKey);
  if (!keys) return std::unexpected(keys.error());
  // Version 1 listings ask for neither the ACL nor deleted grants, hence the two false values.
  return fetchDirWithSigningKey(*this, collID, dirID, *keys, {includePath, includeDeleted, false, false, limit});
}

// Signs with the reader key. The result carries the path and the ACL, but its entries are not a
// listing to rely on.
Result<Dir> Client::FetchDirWithoutEntriesV1(const ID& collID, const ID& dirID,
                                             const std::optional<collection::PrivateKey>& readerKey) {
  auto keys = v1Read(readerKey);
  if (!keys) return std::unexpected(keys.error());
  return fetchDirNoEntry(*this, collID, dirID, *keys);
}

Result<Dir> Client::FetchDirWithoutEntriesV2(const ID& collID, const ID& dirID,
                                             const std::optional<collection::PrivateKey>& accessKey) {
  auto keys = v2Read(accessKey);
  if (!keys) return std::unexpected(keys.error());
  return fetchDirNoEntry(*this, collID, dirID, *keys);
}

// Takes the whole key set and signs with the newest reader key, while FetchFileV2 is given its
// access key directly.
Result<File> Client::FetchFileV1(const ID& collID, const ID& fileID, const collection::PermissionKeys& keys,
                                 bool includeDeleted) {
  auto signing = v1Read(keys.ReaderKey(kNewest));
  if (!signing) return std::unexpected(signing.error());
  return fetchFile(*this, collID, fileID, *signing, includeDeleted, nullptr);
}

Result<File> Client::FetchFileV2(const ID& collID, const ID& fileID,
                                 const std::optional<collection::PrivateKey>& accessKey, bool includeDeleted) {
  auto signing = v2Read(accessKey);
  if (!signing) return std::unexpected(signing.error());
  return fetchFile(*this, collID, fileID, *signing, includeDeleted, nullptr);
}

// The caller brings the signing keys, so no protocol version is chosen here. Deleted files are
// included, so a version can be asked for after its file was deleted.
Result<File> Client::FetchFileVersion(const ID& collID, const ID& fileID, const SigningKeys& signKeys,
                                      const collection::Version& fileVersion) {
  return fetchFile(*this, collID, fileID, signKeys, true, &fileVersion);
}

Result<::collection::FSMessage_Link> Client::FetchLink(const ID& collID, const ID& linkID,
                                                       const collection::PermissionKeys& keys, bool includeDeleted,
                                                       const std::vector<CallOption>& opts) {
  auto signing = v1Read(keys.ReaderKey(kNewest));
  if (!signing) return std::unexpected(signing.error());
  auto r = request(*this, ::collection::FETCH_LINK, collID);
  r.mutable_fetch()->set_id(linkID.str());
  r.mutable_fetch()->set_include_deleted(includeDeleted);
  auto answer = CallAndCheckStatus(r, *signing, opts);
  if (!answer) return std::unexpected(answer.error());
  return answer->link();
}

// The protocol version comes from the key set, so keys must belong to the collection that collID
// names. An unknown version or type fails without a request.
Result<EntityInfo> Client::GetEntity(const ID& collID, const ID& eID, ::collection::FSType fstype,
                                     const collection::PermissionKeys& keys, bool includeDeleted) {
  const auto pv = keys.ProtocolVersion;
  switch (fstype) {
    case ::collection::FILE: {
      // The conditional evaluates just the chosen branch, so one fetch at most is sent.
      Result<File> f = pv == 1   ? FetchFileV1(collID, eID, keys, includeDeleted)
                       : pv == 2 ? FetchFileV2(collID, eID, keys.AccessKey(kNewest), includeDeleted)
                                 : Result<File>(fail(ErrInvalidProtocolVersion));
      if (!f) return std::unexpected(f.error());
      return EntityInfo{collection::ToVersion(f->version()), collID};
    }
    case ::collection::DIR: {
      // Goes through the full listing, so an error on a later page fails the call although the
      // version comes from the directory record.
      Result<Dir> d =
          pv == 1   ? FetchDirWithLimit(collID, eID, keys.ReaderKey(kNewest), false, includeDeleted, kFullListingLimit)
          : pv == 2 ? FetchDirV2WithLimit(collID, eID, keys.AccessKey(kNewest), false, includeDeleted, false, false,
                                          kFullListingLimit)
                    : Result<Dir>(fail(ErrInvalidProtocolVersion));
      if (!d) return std::unexpected(d.error());
      return EntityInfo{collection::ToVersion(d->version()), collID};
    }
    case ::collection::LINK: {
      // FetchLink signs with the reader key of version 1, so other versions are refused before a
      // request is made.
      if (pv != 1) return fail(ErrInvalidProtocolVersion);
      auto l = FetchLink(collID, eID, keys, false);
      if (!l) return std::unexpected(l.error());
      return EntityInfo{collection::ToVersion(l->version()), collection::ToID(l->linked_collection_id())};
    }
    default:
      return fail(fmt::format("unknown fstype: {}", static_cast<int>(fstype)));
  }
}

// The file id is set on the request itself, not in a fetch part as in the other reads here. The
// caller chooses the signing keys.
Result<::collection::FSMessage_Snapshot> Client::ListFileVersions(const ID& collID, const ID& fileID,
                                                                  const SigningKeys& signKeys) {
  auto r = request(*this, ::collection::FILE_HISTORY, collID);
  r.set_id(fileID.str());
  auto answer = CallAndCheckStatus(r, signKeys);
  if (!answer) return std::unexpected(answer.error());
  return answer->snapshot();
}

// Takes the version, the id and the newest keys from the same collection object, so they fit
// together. Deleted files are not asked for.
Result<File> FetchFile(CSClientI& ws, const collection::CollectionI& collI, const ID& fileID) {
  const auto& keys = keysOf(collI);
  switch (collI.ProtocolVersion()) {
    case 1: return ws.FetchFileV1(collI.GetID(), fileID, keys, false);
    case 2: return ws.FetchFileV2(collI.GetID(), fileID, keys.AccessKey(kNewest), false);
    default: return fail(ErrInvalidProtocolVersion);
  }
}

// Finds the ACL node responsible for a file or directory. Type and version are checked first, so a
// link or a version 1 key set is refused without a request. expunged is passed on as the flag for
// including deleted entries.
Result<ID> GetEntityMaintainerID(CSClientI& ws, const ID& collID, const ID& eID, ::collection::FSType fstype,
                                 const collection::PermissionKeys& keys, bool expunged) {
  if (fstype != ::collection::FILE && fstype != ::collection::DIR) return fail("unknown fstype");
  if (keys.ProtocolVersion != 2) return fail(ErrInvalidProtocolVersion);
  if (fstype == ::collection::FILE) {
    auto f = ws.FetchFileV2(collID, eID, keys.AccessKey(kNewest), expunged);
    if (!f) return std::unexpected(f.error());
    return collection::ToID(f->maintainer_id());
  }
  auto d = ws.FetchDirV2(collID, eID, keys.AccessKey(kNewest), false, expunged, false, false);
  if (!d) return std::unexpected(d.error());
  return collection::ToID(d->maintainer_id());
}

// Gathers what a write to the file needs: signing keys, the key for its content, and the
// collection they came from. Returning the collection lets the caller go on with the same object
// instead of looking it up again.
Result<FileKeysAndCollection> GetFileKeysAndCollection(CSClientI& ws, const ID& collID, const ID& fileID,
                                                       const collection::GetCollFunc& getCollCache) {
  auto coll = getCollCache(collID);
  if (!coll) return std::unexpected(coll.error());
  // The lookup can succeed and still hold a null pointer, which must be caught before the
  // dereference below.
  if (!*coll) return fail(fmt::format("no collection {} in the cache", collID.UUID()));
  const auto& keys = keysOf(**coll);
  switch ((*coll)->ProtocolVersion()) {
    case 1: {
      // In version 1 the collection's own keys serve for the file, so this case sends no request.
      auto sign = WriteSignature(keys);
      if (!sign) return std::unexpected(sign.error());
      auto reader = keys.ReaderKey(kNewest);
      if (!reader) return fail(ErrReaderKeyNil);
      return FileKeysAndCollection{std::move(*sign), *reader, *coll};
    }
    case 2: {
      // The ACL tree belongs to the version 2 type, so an object that reports version 2 without
      // being of that type is refused.
      const auto* v2 = collection::ToV2(**coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto file = ws.FetchFileV2(collID, fileID, keys.AccessKey(kNewest), false);
      if (!file) return std::unexpected(file.error());
      // The file's record names its maintainer node, and the keys come from that node in the
      // cached tree. A node that is absent and a node without keys give the same error, since
      // neither can supply a key.
      auto node = v2->ACLTree.find(collection::ToID(file->maintainer_id()));
      if (node == v2->ACLTree.end() || !node->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
      auto reader = node->second.Keys->ReaderKey(kNewest);
      if (!reader) return fail(ErrReaderKeyNil);
      // Signing for a write draws on both the collection's keys and the node's keys, together with
      // the node's id; the content key comes from the node alone.
      auto sign = ACLNodeWriteSignature(keys, *node->second.Keys, node->second.ID);
      if (!sign) return std::unexpected(sign.error());
      return FileKeysAndCollection{std::move(*sign), *reader, *coll};
    }
    default: return fail(ErrInvalidProtocolVersion);
  }
}

}  // namespace zx::csclient
