/*
 * Reads a collection's links to shared collections from the server and turns them into entries
 * with readable names. FetchActiveLinks walks the pages from sequence 0, and for each link decodes
 * the path, finds the key its name is encrypted under, and decrypts it. Listing is signed with the
 * newest reader key, while FindLinks, which looks up the links to one given collection, needs the
 * owner key.
 */
#include "drive/filesync_daemon/csclient/links.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/node_paths.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;
using collection::SharedCollection;
using logging::UserField;

namespace {

using collection::kNewest;
constexpr std::int64_t kLinkFolderLimit = 500;

}  // namespace

Status checkLinkPagesAdvance(std::uint64_t from, std::uint64_t next) {
  // Strictly greater: after a page asked from 40, a next sequence of 41 is followed, while 40 or
  // 39 is an error.
  if (next > from) return {};
  return fail(fmt::format("link paging does not advance: page from sequence {} announces more from {}", from, next));
}

Result<pb::FSMessage_LinkView> Client::fetchActiveLinks(std::uint64_t seq, const ID& collID,
                                                        const collection::PermissionKeys& keys) {
  // Without a reader key the server could only refuse an unsigned request.
  auto reader = keys.ReaderKey(kNewest);
  if (!reader) return fail(ErrReaderKeyNil);
  auto req = newClientRequest(*this, pb::LIST_LINKS);
  req.set_collection_id(collID.str());
  req.set_seq(seq);
  auto answer = CallAndCheckStatus(req, roleSigner(FSRole::READER, *reader));
  if (!answer) return fail(answer.error());
  return std::move(*answer->mutable_link_view());
}

Result<pb::FSMessage_LinkView> Client::FetchLinksPage(const collection::CollectionV1& coll, std::uint64_t seq) {
  if (!coll.Keys) return fail(ErrReaderKeyNil);
  return fetchActiveLinks(seq, coll.ID, *coll.Keys);
}

Result<std::map<std::string, SharedCollection>> Client::FetchActiveLinks(const collection::CollectionV1& coll) {
  if (!coll.Keys || !coll.RootDirInfo) return fail("fetch active links: the collection carries no keys or root");
  const std::string userID = GetUserID();
  // One unreadable link is logged and left out so that the others still appear; a page that cannot
  // be fetched fails the whole call.
  auto skip = [&](const Error& err, std::string_view message) {
    UserField(userID).WithField("err", err).Error(message);
  };
  std::map<std::string, SharedCollection> out;
  std::uint64_t seq = 0;
  while (true) {
    auto page = fetchActiveLinks(seq, coll.ID, *coll.Keys);
    if (!page) return fail(page.error());
    for (const auto& link : page->links()) {
      auto path = ParsePath(link.path(), coll, false, userID);
      if (!path) {
        skip(path.error(), "failed to decode link path");
        continue;
      }
      // Placeholder, since a Result needs a value or an error; both branches below replace it or
      // leave this link.
      Result<std::string> name = fail("no name");
      if (path->size() > 1) {
        // Below the root the link's name is under the key of the folder that holds it.
        auto folder = FetchDirWithLimit(coll.ID, path->back().ID, coll.Keys->ReaderKey(kNewest), false, false,
                                        kLinkFolderLimit);
        if (!folder) {
          skip(folder.error(), "failed to fetch link's parent dir");
          continue;
        }
        // The folder key may be wrapped under an older reader key, so the whole set of reader keys
        // is passed, not just the newest.
        auto key = collection::UnwrapFSKWithKeyVersion(folder->wrapped_dir_key(), coll.Keys->ReaderKeys, userID);
        if (!key) {
          skip(key.error(), "failed to unwrap link's parent dir key");
          continue;
        }
        name = collection::DecryptFilename(*key, link.name(), userID);
      } else {
        name = collection::DecryptFilename(coll.RootDirInfo->Key, link.name(), userID);
      }
      if (!name) {
        skip(name.error(), "failed to decrypt link name");
        continue;
      }
      SharedCollection shared;
      shared.ID = collection::ToID(link.linked_collection_id()).URLEncode();
      shared.Name = std::move(*name);
      shared.Linked = true;
      shared.Path = std::move(*path);
      shared.LinkID = collection::ToID(link.id()).URLEncode();
      // Copied out first, because shared is moved into the map in the same call. Entries are keyed
      // by the linked collection, so of two links to one collection the later read replaces the
      // earlier.
      std::string key = shared.ID;
      out.insert_or_assign(std::move(key), std::move(shared));
    }
    if (!page->has_more()) return out;
    // Checked only when more is announced; the last page's next sequence does not matter.
    if (auto st = checkLinkPagesAdvance(seq, page->next_seq()); !st) return fail(st.error());
    seq = page->next_seq();
  }
}

Result<std::vector<pb::FSMessage_Link>> Client::FindLinks(const ID& linkedCollID, const collection::CollectionV1& coll) {
  // Absent keys and a missing owner key end in the same error, before a request is made.
  auto owner = coll.Keys ? coll.Keys->OwnerKey(kNewest) : std::nullopt;
  if (!owner) return fail(ErrOwnerKeyNil);
  auto req = newClientRequest(*this, pb::FIND_LINKS);
  req.set_collection_id(coll.ID.str());
  req.mutable_find_links()->set_linked_collection_id(linkedCollID.str());
  auto answer = CallAndCheckStatus(req, roleSigner(FSRole::OWNER, *owner));
  if (!answer) return fail(answer.error());
  // The answer is a local that ends here, so its links are moved out instead of copied.
  auto& links = *answer->mutable_links()->mutable_links();
  return std::vector<pb::FSMessage_Link>(std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
}

}  // namespace zx::csclient
