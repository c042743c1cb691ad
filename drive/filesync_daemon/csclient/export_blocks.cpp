// Block reads of an export run. Every block's ciphertext must hash to its id before anything
// is made of it.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/context.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;

namespace {

// Passing both end iterators makes different lengths compare unequal instead of reading past the
// shorter one: "aB" matches "Ab" but not "abc". The unsigned char parameters matter because
// std::tolower is undefined for negative values.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

// Fetches the blocks one after another and joins their plain text in list order. The first failure
// discards what was gathered so far, and an empty list gives an empty string.
Result<std::string> ExportClient::DownloadBlocks(const ID& fileCollID, const std::vector<pb::FSMessage_Block>& blocks,
                                                 const collection::PermissionRoleKey& readerKeys) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto bp = getBlockParam(static_cast<std::int64_t>(i), fileCollID.view(), blocks[i], readerKeys, ws_->GetUserID(),
                            ws_->Trace());
    if (!bp) return fail(bp.error());
    auto req = newRequest(pb::DOWNLOAD_BLOCK);
    req.set_collection_id(fileCollID.str());
    req.set_legacy_download(bp->id);
    auto answer = call(req);
    if (!answer) return fail(answer.error());
    // The comparison is exact here, while DownloadRawBlock accepts an id in either letter case.
    if (collection::Sha256hash(answer->data()) != bp->id) return fail("block hash mismatch");
    auto plain = collection::DecryptBlock(bp->key, answer->data(), ws_->GetUserID());
    if (!plain) return fail(plain.error());
    out += *plain;
  }
  return out;
}

// Leaves the work to the wrapped client's block reader instead of going through call(). The
// context is a background one, so the caller can't cancel through a context of its own.
std::unique_ptr<DataBlockReader> ExportClient::DownloadBlocksFast(const ID& fileCollID, const ID& fileID,
                                                                  const std::vector<pb::FSMessage_Block>& blocks,
                                                                  const collection::PermissionRoleKey& readerKeys) {
  return ws_->DownloadBlocks(Context::background(), fileCollID.view(), fileID.view(), blocks, readerKeys, "", nullptr,
                             pb::FSRequest_DownloadBlocks::EXPORT);
}

// Returns the block as it was received, still encrypted, once its hash matches blockID.
Result<std::string> ExportClient::DownloadRawBlock(const ID& collID, const std::string& blockID) {
  auto req = newRequest(pb::DOWNLOAD_BLOCKS);
  req.set_collection_id(collID.str());
  req.mutable_download()->add_block_ids(blockID);
  req.mutable_download()->set_access_type(pb::FSRequest_DownloadBlocks::EXPORT);
  auto answer = call(req);
  if (!answer) return fail(answer.error());
  // Must precede blocks(0), because reading an element of an empty repeated field is invalid.
  if (answer->data_blocks().blocks_size() == 0) return fail("no blocks returned");
  // An entry that carries an address instead holds no data, and fails the check below.
  std::string data = answer->data_blocks().blocks(0).inline_data();
  const std::string got = collection::Sha256hash(data);
  if (!equalIgnoringCase(got, blockID)) return fail(fmt::format("block hash mismatch: {} / {}", got, blockID));
  return data;
}

}  // namespace zx::csclient
