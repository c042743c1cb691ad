// One attempt at one file, in a worker with the worker's client. A file of more than one block is
// first created empty under its name, so that a name already taken costs no upload; a file of at
// most one block whose name the directory's listing does not hold has its block stored first and
// is created with it, one request fewer on the path that most files of a tree take. A name
// already taken is compared block by block with the local file and gets a new version only when
// it differs.

#include <fmt/format.h>

#include "common/rfc3339.hpp"
#include "drive/cli/upload/uploader.hpp"
#include "drive/cli/upload/walk_state.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "proto/collections.pb.h"

namespace zx::cli::upload {

namespace pb = ::collection;
namespace pfs = platform::fs;

namespace {

using collection::kNewest;

bool isCreateNameConflict(const Error& err) {
  return err.message().find(collection::MethodStatusText(pb::CREATE, pb::NAME_CONFLICT)) != std::string::npos;
}

// The per-file progress counter: sized to the file's blocks, it tells the sink how many bytes
// each finished block carried (the last one the rest of the file).
class blockProgress final : public collection::ProgressBar {
 public:
  blockProgress(std::int64_t blocks, std::int64_t size, std::int64_t blockSize, const ProgressSink& sink)
      : ProgressBar(std::max<std::int64_t>(blocks, 1)), size_(size), blockSize_(blockSize), sink_(sink) {}
  Status Add(std::int64_t n) override {
    if (auto st = ProgressBar::Add(n); !st) return st;
    if (!sink_) return {};
    std::int64_t bytes = Current() >= Total() ? size_ - sent_ : std::min(n * blockSize_, size_ - sent_);
    if (bytes <= 0) return {};
    sent_ += bytes;
    sink_(static_cast<std::uint64_t>(bytes));
    return {};
  }

 private:
  std::int64_t size_;
  std::int64_t blockSize_;
  std::int64_t sent_ = 0;
  const ProgressSink& sink_;
};

}  // namespace

bool Uploader::nameListed(const dirContext& parent, const std::string& name) {
  const auto decrypt = listingDecrypter(parent, s_.userID);
  // A listing that cannot be read says nothing: the name is then treated as taken, so that the
  // create comes first as for a large file.
  if (!parent.entries->fillOnce(*parent.dir, decrypt)) return true;
  return parent.entries->first(name).has_value();
}

Result<pb::FSMessage_File> Uploader::fetchServerFile(const collection::CollectionI& coll, const ID& fileID) {
  switch (coll.ProtocolVersion()) {
    case 1: {
      const auto* v1 = collection::ToV1(coll);
      if (!v1) return fail(Error(collection::ErrExpectedCollectionV1));
      return s_.ws->FetchFileV1(v1->ID, fileID, *v1->Keys, false);
    }
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(Error(collection::ErrExpectedCollectionV2));
      return s_.ws->FetchFileV2(v2->GetID(), fileID, v2->Keys->AccessKey(kNewest), false);
    }
    default:
      return fail(Error(collection::ErrInvalidProtocolVersion));
  }
}

// What an attempt needs before anything is sent: the file opened, its ids and, when it is small
// and its name looks free, its block and create signed.
struct preparedFile {
  std::string parentKey;
  std::optional<pfs::File> file;
  std::optional<fsutil::FileSource> source;
  collection::ID fileID;
  collection::Version version;
  std::string lastLocal;
  std::int64_t size = 0;
  std::optional<collection::PrivateKey> readKey;
  // Stored before the create when the file is small and its name looks free.
  bool withItsBlock = false;
  std::shared_ptr<csclient::SignedFileWithItsBlock> signedAhead;
};

Result<std::shared_ptr<preparedFile>> Uploader::prepareFile(csclient::CSClientI& ws, const dirContext& parent,
                                                            const std::string& path, const cmdContext& cmd,
                                                            bool signAhead, const csclient::RunAside& beside) {
  const ID parentID = collection::ToID(parent.dir->id());
  auto parentKey = parent.dirKey->get([&] {
    return collection::UnwrapFSKWithKeyVersion(parent.dir->wrapped_dir_key(), parent.readerKeys->GetReaderKeys(),
                                               s_.userID);
  });
  if (!parentKey) return fail(parentKey.error());
  auto p = std::make_shared<preparedFile>();
  p->parentKey = std::move(*parentKey);
  const std::string name = pfs::Base(path);
  auto file = pfs::Open(path, pfs::kRead);
  if (!file) return fail(file.error());
  p->file = std::move(*file);
  auto fileID = collection::NewID();
  if (!fileID) return fail(fileID.error());
  p->fileID = *fileID;
  auto version = collection::NewVer();
  if (!version) return fail(version.error());
  p->version = *version;
  auto info = p->file->Stat();
  if (!info) return fail(info.error());
  p->lastLocal = rfc3339::format_local(rfc3339::TimePoint(std::chrono::nanoseconds(info->mtime_ns)));
  p->source = fsutil::FileSource::FromFile(*p->file);
  auto size = p->source->FileSize();
  if (!size) return fail(size.error());
  p->size = *size;
  const std::int64_t blockSize = s_.ws->GetDefaultBlockSize();
  p->readKey = collection::RoleKeyOfVersion(parent.readerKeys->GetReaderKeys(), kNewest);
  if (!p->readKey) return fail(Error(csclient::ErrReaderKeyNil));
  p->withItsBlock = p->size <= blockSize && !nameListed(parent, name);
  if (p->withItsBlock && signAhead) {
    auto made = ws.SignFileWithItsBlock(
        parent.coll->GetID().view(), *p->readKey, parent.signKeys, *p->source, p->size, blockSize, cmd.sessionID,
        {parentID.view(), p->parentKey, parent.dir->version(), name, p->fileID.view(), p->version.view(), p->lastLocal},
        beside);
    if (!made) return fail(made.error());
    p->signedAhead = std::move(*made);
  }
  return p;
}

Status Uploader::pushFile(csclient::CSClientI& ws, const csclient::RunAside& aside, const dirContext& parent,
                          const std::string& path, const cmdContext& cmd, job& self) {
  auto log = logging::UserField(s_.userID);
  const auto& coll = *parent.coll;
  const ID collID = coll.GetID();
  const ID parentID = collection::ToID(parent.dir->id());
  // Made ready by the worker's helper while the worker's previous file was on the wire, or here.
  auto prepared = self.ahead.valid() ? self.ahead.get() : prepareFile(ws, parent, path, cmd, false);
  if (!prepared) return fail(prepared.error());
  preparedFile& p = **prepared;
  const std::string name = pfs::Base(path);
  ID fillID = p.fileID;
  std::string fillVersion = p.version.str();
  const auto& readerKeys = parent.readerKeys->GetReaderKeys();
  auto& source = *p.source;
  const std::int64_t blockSize = s_.ws->GetDefaultBlockSize();
  blockProgress bar((p.size + blockSize - 1) / blockSize, p.size, blockSize, progress_);
  auto finished = [&](const std::vector<std::string>& blocks) -> Status {
    if (blocks.empty()) log.WithField("id", cmd.sessionID).WithField("fpath", path).Info("[EMPTY FILE]");
    summary_.addNewFile();
    if (auto again = pfs::Stat(path)) summary_.addNumBytes(static_cast<std::uint64_t>(again->size));
    return {};
  };

  // A create that finds the name taken after all leaves the block stored before it to the file
  // that holds the name.
  std::optional<std::vector<std::string>> blocks;
  auto created = [&]() -> Result<pb::FSMessage_File> {
    if (!p.withItsBlock)
      return ws.CreateFile(collID.view(), parent.signKeys, parentID.view(), p.parentKey, parent.dir->version(), name,
                           p.fileID.view(), p.version.view(), {}, p.lastLocal);
    std::vector<std::string> stored;
    // Blocks already on their way are finished even when the session is cancelled meanwhile:
    // each upload has a cancel context of its own.
    auto made = p.signedAhead
                    ? ws.SendFileWithItsBlock(with_cancel(Context()), *p.signedAhead, parent.signKeys, &bar, stored)
                    : ws.CreateFileWithItsBlock(with_cancel(Context()), collID.view(), *p.readKey, parent.signKeys,
                                                source, p.size, blockSize, cmd.sessionID, &bar,
                                                {parentID.view(), p.parentKey, parent.dir->version(), name,
                                                 p.fileID.view(), p.version.view(), p.lastLocal},
                                                stored, aside);
    if (made || isCreateNameConflict(made.error())) blocks = std::move(stored);
    return made;
  }();
  if (created) {
    self.created = p.fileID;
    print(fmt::format("\nUploading {} sessionID={}\n", name, cmd.sessionID));
    if (blocks) return finished(*blocks);
  } else if (isCreateNameConflict(created.error())) {
    if (self.created) {
      // The name is held by what an earlier attempt of this job created: finish that file.
      auto server = fetchServerFile(coll, *self.created);
      if (!server) return fail(server.error());
      fillID = *self.created;
      fillVersion = server->version();
      print(fmt::format("\nUploading {} sessionID={}\n", name, cmd.sessionID));
    } else if (cmd.skipverify) {
      summary_.addExistingFiles();
      return {};
    } else {
      log.WithField("path", name).WithField("err", created.error()).Trace("");
      const auto decrypt = listingDecrypter(parent, s_.userID);
      auto& table = *parent.entries;
      std::optional<collection::Entry> entry;
      if (table.filled()) entry = table.first(name, "FILE");
      std::shared_ptr<const pb::FSMessage_Dir> fetched;
      if (!entry) {
        auto dir = fetchServerDir(coll, parentID);
        if (!dir) return fail(dir.error());
        fetched = *dir;
        if (auto st = table.refill(fetched, decrypt); !st) return st;
        entry = table.first(name, "FILE");
      }
      if (!entry) {
        const std::string text = "got create with conflict error but missing from its parent entries";
        log.WithField("parentID", parentID.String())
            .WithField("parentVersion", collection::ToVersion(fetched ? fetched->version() : parent.dir->version()).String())
            .WithField("fpath", path)
            .WithField("err", text)
            .Error(text);
        return fail(text);
      }
      auto server = fetchServerFile(coll, entry->ID);
      if (!server) {
        // The table may name a file that is gone: the next attempt reads the directory again.
        table.invalidate();
        return fail(server.error());
      }
      if (!fsutil::DetectFileBlockChanges(readerKeys, server->data(), source, s_.userID, "cli-" + cmd.sessionID)) {
        summary_.addExistingFiles();
        return {};
      }
      print(fmt::format("\nUploading {} sessionID={}\n", name, cmd.sessionID));
      fillID = entry->ID;
      fillVersion = server->version();
    }
  } else {
    return fail(created.error());
  }

  auto newVersion = collection::NewVer();
  if (!newVersion) return fail(newVersion.error());
  if (!blocks) {
    auto stored = ws.UploadFileBlocks(with_cancel(Context()), collID.view(), *p.readKey, parent.signKeys, source,
                                      p.size, blockSize, cmd.sessionID, &bar);
    if (!stored) return fail(stored.error());
    blocks = std::move(*stored);
  }
  auto updated = ws.UpdateFile(collID.view(), parent.signKeys, fillID.view(), fillVersion, newVersion->view(), *blocks,
                               p.lastLocal);
  if (!updated) return fail(updated.error());
  return finished(*blocks);
}

}  // namespace zx::cli::upload
