/*
 * Fetches blocks and hands back data only after its SHA-256 matched the block id. FetchBlocks asks
 * BlockAddresses once for the whole list, then walks it in order and passes each id with its
 * address to FetchBlock. There a failed or mismatching direct download is logged and the block is
 * requested again through FetchBlockViaServer, whose failure is final. FetchExportBlock is a
 * separate route that asks for no addresses. Nothing is kept between calls; the transport is the
 * caller's.
 */
#include "drive/filesync_daemon/collection/block_fetch.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace pb = ::collection;

namespace {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// The lengths must be compared first: std::equal reads as many characters from the id as the
// digest has, 64 for SHA-256, and would run past a shorter id such as "00".
bool BlockMatchesID(std::string_view data, std::string_view block_id) {
  const std::string digest = Sha256Hex(data);
  return digest.size() == block_id.size() &&
         std::equal(digest.begin(), digest.end(), block_id.begin(), [](char a, char b) {
           // The casts matter because tolower is undefined for negative values, which a plain char
           // can hold.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

Result<std::vector<std::string>> BlockAddresses(const std::vector<std::string>& block_ids, BlockTransportI& transport) {
  // Sized up front so that every successful return has one slot per block; FetchBlocks indexes the
  // result by block position without checking.
  std::vector<std::string> addresses(block_ids.size());
  // Two blocks return two empty addresses and no request is made.
  if (block_ids.size() < kDirectDownloadMinBlocks) return addresses;
  pb::FSMessage answer;
  if (auto st = transport.DownloadBlocksDirect(block_ids, answer); !st) return fail(st.error());
  const int status = AnswerStatus(answer);
  // A refusal is not an error: the empty addresses send each block through the server. It must be
  // tested before the general status check, which would end the download.
  if (status == pb::NO_DIRECT_ACCESS) return addresses;
  if (status != pb::OK) return fail(fmt::format("cannot obtain block metadata: {}", answer.ShortDebugString()));
  // Entries pair with the requested blocks by position; anything past them is not read.
  const auto& entries = answer.data_blocks().blocks();
  // The shorter side sets the limit. With three blocks and two entries the third address stays
  // empty, as does that of an entry without a url.
  for (std::size_t i = 0; i < addresses.size() && i < static_cast<std::size_t>(entries.size()); ++i)
    if (entries[static_cast<int>(i)].has_url()) addresses[i] = entries[static_cast<int>(i)].url();
  return addresses;
}

Result<std::string> FetchBlockViaServer(std::string_view block_id, BlockTransportI& transport) {
  pb::FSMessage answer;
  if (auto st = transport.DownloadBlocks(block_id, answer); !st) return fail(st.error());
  if (auto st = CheckAnswer(pb::DOWNLOAD_BLOCKS, answer); !st) return fail(st.error());
  // Guards the read of entry 0 below and also refuses surplus entries, unlike the export read.
  if (answer.data_blocks().blocks_size() != 1) return fail("expect a single block returned from server");
  std::string data = answer.data_blocks().blocks(0).inline_data();
  if (!BlockMatchesID(data, block_id))
    return fail(fmt::format("block hash mismatch: {} / {}", Sha256Hex(data), block_id));
  return data;
}

Result<std::string> FetchBlock(std::string_view block_id, std::string_view address, BlockTransportI& transport,
                               std::string_view user_id) {
  if (!address.empty()) {
    auto data = transport.Get(address);
    if (!data) {
      // Only logged, since the server can still deliver the block; the caller sees an error only
      // if that fails too.
      logging::UserField(user_id).WithError(data.error()).WithField("blockID", std::string(block_id))
          .Warn("S3 download failed, falling back to relay");
    } else if (!BlockMatchesID(*data, block_id)) {
      logging::UserField(user_id).WithField("blockID", std::string(block_id))
          .Warn("received a hash mismatch, falling back to relay");
    } else {
      return data;
    }
  }
  return FetchBlockViaServer(block_id, transport);
}

Result<std::vector<std::string>> FetchBlocks(const std::vector<std::string>& block_ids, BlockTransportI& transport,
                                             std::string_view user_id) {
  auto addresses = BlockAddresses(block_ids, transport);
  if (!addresses) return fail(addresses.error());
  std::vector<std::string> blocks;
  blocks.reserve(block_ids.size());
  for (std::size_t i = 0; i < block_ids.size(); ++i) {
    auto data = FetchBlock(block_ids[i], (*addresses)[i], transport, user_id);
    // The first failure discards the blocks already fetched, so a caller gets the complete list or
    // an error. An empty list gives an empty result.
    if (!data) return fail(data.error());
    blocks.push_back(std::move(*data));
  }
  return blocks;
}

Result<std::string> FetchExportBlock(std::string_view block_id, BlockTransportI& transport) {
  pb::FSMessage answer;
  if (auto st = transport.DownloadBlocks(block_id, answer); !st) return fail(st.error());
  if (auto st = CheckAnswer(pb::DOWNLOAD_BLOCKS, answer); !st) return fail(st.error());
  // Needed before entry 0 is read; further entries are tolerated and ignored here.
  if (answer.data_blocks().blocks_size() == 0) return fail("no blocks returned");
  std::string data = answer.data_blocks().blocks(0).inline_data();
  const std::string digest = Sha256Hex(data);
  if (!BlockMatchesID(data, block_id)) return fail(fmt::format("block hash mismatch: {} / {}", digest, block_id));
  return data;
}

}  // namespace zx::collection
