/*
 * Fetches one entry's current record with the call that fits its type and the collection's
 * protocol, then moves it into the indexed page. Protocol 2 reads folders and files with the
 * access key, while links take the whole key set under either protocol.
 */
#include "drive/filesync_daemon/download/entry_record.hpp"

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "proto/collections.pb.h"

namespace zx::download {

namespace pb = ::collection;

Result<std::string> AddEntryRecord(csclient::CSClientI& client, const collection::CollectionI& coll,
                                   const collection::ID& id, pb::FSType type, collection::IndexedSnapshot& page,
                                   const std::string& parentHint) {
  auto keys = coll.GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  const collection::ID collID = coll.GetID();
  const bool v2 = coll.ProtocolVersion() == 2;
  switch (type) {
    case pb::DIR: {
      auto d = v2 ? client.FetchDirWithoutEntriesV2(collID, id, keys->AccessKey(-1))
                  : client.FetchDirWithoutEntriesV1(collID, id, keys->ReaderKey(-1));
      if (!d) return fail(d.error());
      // The hint only fills a gap: a parent named by the server wins, and an empty hint leaves the
      // field unset.
      if (!d->has_parent_id() && !parentHint.empty()) d->set_parent_id(parentHint);
      // Copied out first, because the record is moved into the page on the next line.
      std::string version = d->version();
      page.AddDir(std::move(*d));
      return version;
    }
    case pb::LINK: {
      auto l = client.FetchLink(collID, id, *keys, false);
      if (!l) return fail(l.error());
      std::string version = l->version();
      page.AddLink(std::move(*l));
      return version;
    }
    // Every type other than DIR and LINK is fetched as a file.
    default: {
      auto f = v2 ? client.FetchFileV2(collID, id, keys->AccessKey(-1), false)
                  : client.FetchFileV1(collID, id, *keys, false);
      if (!f) return fail(f.error());
      std::string version = f->version();
      page.AddFile(std::move(*f));
      return version;
    }
  }
}

}  // namespace zx::download
