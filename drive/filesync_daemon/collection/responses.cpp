#include "drive/filesync_daemon/collection/responses.hpp"

#include <date/date.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "proto/collections.pb.h"

#include <fmt/format.h>

namespace zx::collection {

namespace pb = ::collection;
using namespace std::chrono;

bool SameID(std::string_view a, std::string_view b) { return ToID(a) == ToID(b); }

bool IsACLNode(std::string_view id, std::string_view maintainer_id) {
  return !ToID(maintainer_id).IsZero() && SameID(id, maintainer_id);
}

ID ReaderKeyNode(std::string_view read_key_node_id, std::string_view maintainer_id) {
  const ID node = ToID(read_key_node_id);
  return node.IsZero() ? ToID(maintainer_id) : node;
}

// ---- times

NanoTime ServerUpdateTime(std::uint64_t last_update, std::uint32_t last_update_msecs) {
  // Seconds beyond what nanoseconds since the epoch can hold are clamped, not wrapped.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  const auto secs = static_cast<std::int64_t>(std::min(last_update, kMaxSeconds));
  return NanoTime(seconds(secs)) + nanoseconds(last_update_msecs);
}

namespace {

// Parses "<date><sep><time>[.fraction]" in UTC, then an optional "Z" or "+hh:mm"/"-hh:mm".
std::optional<NanoTime> ParseUTC(std::string_view text, char separator, bool allow_fraction) {
  std::string_view zone;
  std::string_view body = text;
  if (!body.empty() && (body.back() == 'Z' || body.back() == 'z')) {
    zone = body.substr(body.size() - 1);
    body.remove_suffix(1);
  } else if (body.size() > 6 && (body[body.size() - 6] == '+' || body[body.size() - 6] == '-') &&
             body[body.size() - 3] == ':') {
    zone = body.substr(body.size() - 6);
    body.remove_suffix(6);
  }
  if (body.size() < 19 || body[10] != separator) return std::nullopt;
  if (!allow_fraction && body.size() != 19) return std::nullopt;
  if (body.size() > 19 && (body[19] != '.' || body.size() == 20)) return std::nullopt;
  for (std::size_t i = 20; i < body.size(); ++i)
    if (body[i] < '0' || body[i] > '9') return std::nullopt;

  auto number = [&](std::size_t pos, std::size_t len, int& out) {
    auto r = std::from_chars(body.data() + pos, body.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == body.data() + pos + len;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (body[4] != '-' || body[7] != '-' || body[13] != ':' || body[16] != ':' || !number(0, 4, y) ||
      !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) || !number(14, 2, mi) || !number(17, 2, sec))
    return std::nullopt;
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  NanoTime tp = NanoTime(date::sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec);
  // Up to nine digits of fraction count; further digits are below a nanosecond.
  std::int64_t scale = 100'000'000;
  for (std::size_t i = 20; i < body.size() && scale > 0; ++i, scale /= 10) tp += nanoseconds((body[i] - '0') * scale);

  if (zone.size() == 6) {
    int h = 0, m = 0;
    auto r1 = std::from_chars(zone.data() + 1, zone.data() + 3, h);
    auto r2 = std::from_chars(zone.data() + 4, zone.data() + 6, m);
    if (r1.ec != std::errc() || r2.ec != std::errc() || r1.ptr != zone.data() + 3 || r2.ptr != zone.data() + 6)
      return std::nullopt;
    const auto offset = hours(h) + minutes(m);
    tp = zone[0] == '+' ? tp - offset : tp + offset;
  }
  return tp;
}

}  // namespace

std::optional<NanoTime> ParseLocalFsUpdate(std::string_view text) { return ParseUTC(text, 'T', true); }

std::optional<sys_seconds> ParseLockedAt(std::string_view text) {
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) return std::nullopt;
  auto tp = ParseUTC(text, ' ', false);
  if (!tp) return std::nullopt;
  return floor<seconds>(*tp);
}

std::optional<NanoTime> EntryModTime(std::string_view last_local_fs_update, std::uint64_t last_update,
                                     std::uint32_t last_update_msecs) {
  if (!last_local_fs_update.empty())
    if (auto tp = ParseLocalFsUpdate(last_local_fs_update)) return tp;
  if (last_update == 0) return std::nullopt;
  return ServerUpdateTime(last_update, last_update_msecs);
}

NanoTime DownloadedModTime(std::string_view last_local_fs_update, std::uint64_t last_update,
                           std::uint32_t last_update_msecs) {
  if (auto tp = ParseLocalFsUpdate(last_local_fs_update)) return *tp;
  return ServerUpdateTime(last_update, last_update_msecs);
}

// ---- names

namespace {

// The legacy name field is deprecated in the schema but still read from older collections.
const std::string& LegacyName(const pb::FSMessage_RootInfo& root) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return root.name();
#pragma GCC diagnostic pop
}

}  // namespace

Result<std::string> ReadCollectionName(const pb::FSMessage_RootInfo& root, const KeyedOpen& unseal,
                                       const KeyedOpen& unwrap) {
  auto valid = [](std::string name) -> Result<std::string> {
    if (!utf8::Valid(name)) return fail("collection name is not valid UTF-8");
    return name;
  };
  if (root.has_versioned_name()) {
    auto name = unseal(root.versioned_name().key_version(), root.versioned_name().content());
    if (name) return valid(std::move(*name));
  }
  auto legacy = unwrap(root.wrapped_dir_key().key_version(), LegacyName(root));
  if (legacy) return valid(std::move(*legacy));
  if (legacy.error().is(ErrMissingCollRoleKey)) return fail(legacy.error().wrap("read collection name"));
  // Collections that never encrypted their name keep it as plain text.
  return valid(LegacyName(root));
}

// ---- blocks

Result<BlockLocation> LocateBlock(const pb::FSMessage_Block& block, std::string_view collection_id,
                                  const KeyedOpen& unwrap) {
  const int type = RawEnumField(block, pb::FSMessage_Block::kBlockTypeFieldNumber).value_or(pb::BASIC);
  if (type == pb::BASIC) return BlockLocation{ToID(collection_id), block.id(), false};
  if (type != pb::POINTER)
    return fail(fmt::format("unsupported block type {}", EnumText(pb::FSBlockType_descriptor(), type)));

  auto wrapped = hex::decode(block.id());
  if (!wrapped) return fail(wrapped.error().wrap("decode pointer block id"));
  auto text = unwrap(block.wrapped_key().key_version(), *wrapped);
  if (!text) return fail(text.error().wrap("unwrap pointer block"));
  const std::size_t slash = text->find('/');
  if (slash == std::string::npos || text->find('/', slash + 1) != std::string::npos)
    return fail("invalid pointer block: expected <collection>/<block id>");
  auto coll = hex::decode(std::string_view(*text).substr(0, slash));
  if (!coll) return fail(coll.error().wrap("decode pointer block collection"));
  return BlockLocation{ToID(*coll), text->substr(slash + 1), true};
}

// ---- paging

std::optional<PageCursor> NextSnapshotPage(const pb::FSMessage_Snapshot& page) {
  if (!page.has_more()) return std::nullopt;
  return PageCursor{page.cursor_seq(), page.cursor_subseq()};
}

std::optional<PageCursor> NextDirEntriesPage(const pb::FSMessage& answer) {
  if (!answer.has_more()) return std::nullopt;
  return PageCursor{answer.next_seq(), answer.next_subseq()};
}

void FillFetchFileBlocksRequest(pb::FSRequest& request, std::string_view collection_id, std::string_view file_id,
                                std::uint64_t offset) {
  request.set_method(pb::FETCH_FILE_BLOCKS);
  request.set_collection_id(std::string(collection_id));
  request.set_id(std::string(file_id));
  request.mutable_fetch_file_blocks()->set_limit(kFileBlocksPageLimit);
  request.mutable_fetch_file_blocks()->set_offset(offset);
}

std::uint64_t PagingBound(std::uint64_t promised, std::uint64_t pageSize) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (promised > (max - pageSize) / 2) return max;
  return 2 * promised + pageSize;
}

Status ReadFileBlocks(std::string_view collection_id, pb::FSMessage_File& file, std::uint64_t blockSize,
                      const CallFn& call) {
  const std::uint64_t size = file.file_size();
  const std::uint64_t promised = blockSize == 0 ? size : size / blockSize + (size % blockSize != 0);
  const std::uint64_t bound = PagingBound(promised, kFileBlocksPageLimit);
  std::uint64_t offset = 0;
  while (true) {
    pb::FSRequest request;
    FillFetchFileBlocksRequest(request, collection_id, file.id(), offset);
    pb::FSMessage answer;
    if (auto st = call(request, answer); !st) return st;
    if (auto st = CheckAnswer(pb::FETCH_FILE_BLOCKS, answer); !st) return st;
    if (!answer.has_file_blocks()) return {};
    for (const auto& block : answer.file_blocks().blocks()) *file.add_data() = block;
    if (!answer.file_blocks().has_more()) return {};
    // A page without records cannot advance the offset; asking again would never end.
    if (answer.file_blocks().blocks_size() == 0) return fail("file blocks: empty page announces more");
    offset += static_cast<std::uint64_t>(answer.file_blocks().blocks_size());
    if (offset > bound)
      return fail(fmt::format("FETCH_FILE_BLOCKS: {} blocks and still more for a file of {} bytes", offset, size));
  }
}

// ---- selective sync

NodeSyncRule ReadSyncTreeNode(const pb::FSMessage_SyncTreeNode& node) {
  if (node.type() == pb::LINK) {
    switch (node.sync_linked_collection()) {
      case pb::FSMessage_SyncTreeNode_SyncState_SYNC: return NodeSyncRule::kSync;
      case pb::FSMessage_SyncTreeNode_SyncState_PARTIAL_SYNC: return NodeSyncRule::kPartialSync;
      default: return NodeSyncRule::kDontSync;
    }
  }
  switch (node.sync()) {
    case pb::FSMessage_SyncTreeNode_SyncState_SYNC: return NodeSyncRule::kSync;
    case pb::FSMessage_SyncTreeNode_SyncState_DONT_SYNC: return NodeSyncRule::kDontSync;
    default: return NodeSyncRule::kInherit;
  }
}

std::optional<std::uint64_t> RevisionToRestore(std::uint64_t current_rev_id) {
  if (current_rev_id <= 1) return std::nullopt;
  return current_rev_id - 1;
}

// ---- roles, key histories

std::unordered_map<ID, CollectionRoles> SummariseRoles(const pb::FSMessage_Permissions& permissions) {
  std::unordered_map<ID, CollectionRoles> out;
  for (const auto& role : permissions.roles())
    if (role.role() == pb::ACCESS) out[ToID(role.collection_id())].protocol_version = 2;
  for (const auto& role : permissions.roles()) {
    CollectionRoles& c = out[ToID(role.collection_id())];
    c.roles.push_back(role.role());
    c.expiration_time = role.expiration_time();
    if (role.role() == pb::READER || role.role() == pb::ACCESS) c.view_only = role.view_only();
  }
  return out;
}

std::string RoleDisplayName(int role, bool view_only) {
  if (role == pb::READER && view_only) return "VIEWER";
  return EnumText(pb::FSRole_descriptor(), role);
}

std::vector<int> KeyHistoryOrder(const pb::FSMessage& answer) {
  std::vector<int> order;
  for (int i = 0; i < answer.key_history_size(); ++i)
    if (answer.key_history(i).version() != 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return answer.key_history(a).version() > answer.key_history(b).version();
  });
  return order;
}

}  // namespace zx::collection
