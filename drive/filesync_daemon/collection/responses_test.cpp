/*
 * Feeds hand-built protobuf messages to the functions that read server answers and compares the
 * results with worked values. No server or real key takes part: lambdas stand in for the key
 * openers and for the call that fetches a page, and some of them record their arguments so that
 * order and versions can be checked too. Each test builds its own messages, so the tests share no
 * state and may run in any order. Refusals are checked as closely as successes, in places down to
 * the error text.
 */
#include "drive/filesync_daemon/collection/responses.hpp"

#include <gtest/gtest.h>

#include <date/date.h>
#include <fmt/format.h>

#include <limits>

#include "common/hex.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;
using namespace std::chrono;

TEST(Responses, FixedWidthIdsAndKeyNodes) {
  const std::string zero(16, '\0');
  // Both directions of the 16-byte rule: "abcd" is padded with 12 zero bytes to match, and 20
  // bytes of x equal 16 because the last four are not compared.
  EXPECT_TRUE(SameID("abcd", std::string("abcd") + std::string(12, '\0')));
  EXPECT_TRUE(SameID(std::string(20, 'x'), std::string(16, 'x')));
  EXPECT_TRUE(ToID("").IsZero());
  EXPECT_EQ(ReaderKeyNode(zero, "m"), ToID("m")) << "16 zero bytes count as absent";
  EXPECT_EQ(ReaderKeyNode("", "m"), ToID("m"));
  EXPECT_EQ(ReaderKeyNode("r", "m"), ToID("r"));
  EXPECT_TRUE(IsACLNode("n", "n"));
  EXPECT_FALSE(IsACLNode("n", "m"));
  // Two empty ids would compare equal once padded, so equality alone does not make an
  // access-control node; the maintainer must also be present.
  EXPECT_FALSE(IsACLNode("", "")) << "no maintainer is not a node of its own";
}

TEST(Responses, Times) {
  const NanoTime base = NanoTime(date::sys_days(date::year(2024) / 5 / 1)) + hours(13) + minutes(45);
  struct Case {
    const char* text;
    std::optional<NanoTime> expected;
  };
  // The zone is subtracted, so 15:45 at +02:00 is 13:45 UTC, and ".5" means 500 milliseconds, not
  // 5 of some smaller unit. A space for the "T", missing seconds or a dot without digits refuse
  // the whole text instead of giving the part that could be read.
  const Case cases[] = {
      {"2024-05-01T13:45:00", base},
      {"2024-05-01T13:45:00.123456789", base + nanoseconds(123456789)},
      {"2024-05-01T13:45:00.5Z", base + milliseconds(500)},
      {"2024-05-01T15:45:00+02:00", base},
      {"2024-05-01 13:45:00", std::nullopt},
      {"2024-05-01T13:45", std::nullopt},
      {"2024-05-01T13:45:00.", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLocalFsUpdate(c.text), c.expected) << c.text;

  // Lock times take the space that ParseLocalFsUpdate refuses, and refuse the "T" that it needs,
  // so the two parsers cannot stand in for each other.
  EXPECT_EQ(ParseLockedAt("2024-05-01 13:45:00"), floor<seconds>(base));
  EXPECT_EQ(ParseLockedAt("2024-05-01T13:45:00"), std::nullopt);

  // 1714571100 is the same second as base, so the two values differ by 250 nanoseconds only. That
  // gap tells which source a result came from, and would become 250 milliseconds if the second
  // field were scaled.
  const NanoTime server = NanoTime(seconds(1714571100)) + nanoseconds(250);
  EXPECT_EQ(ServerUpdateTime(1714571100, 250), server) << "msecs are taken as nanoseconds";
  EXPECT_EQ(EntryModTime("2024-05-01T13:45:00", 1714571100, 250), base);
  EXPECT_EQ(EntryModTime("", 1714571100, 250), server);
  // Zero seconds count as "not given", so the entry shows no time instead of 1 January 1970.
  EXPECT_EQ(EntryModTime("", 0, 0), std::nullopt);
  EXPECT_EQ(DownloadedModTime("", 1714571100, 250), server);
  // The server time here is one second after the epoch, so a result equal to base can only come
  // from the text.
  EXPECT_EQ(DownloadedModTime("2024-05-01T13:45:00", 1, 0), base);
  // A signed 64-bit count of nanoseconds ends in the year 2262, far below 2^64 - 1 seconds; a
  // plain multiplication would wrap and could give a time before server.
  EXPECT_GT(ServerUpdateTime(~0ull, 0), server) << "huge values clamp instead of wrapping";
}

void SetLegacyName(pb::FSMessage_RootInfo& root, const std::string& name) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  root.set_name(name);
#pragma GCC diagnostic pop
}

// The two ciphertexts carry different key versions, 3 for the versioned name and 2 for the wrapped
// directory key, so that a mix-up shows in the versions recorded at the end.
TEST(Responses, CollectionNameFallbacks) {
  pb::FSMessage_RootInfo root;
  root.mutable_versioned_name()->set_key_version(3);
  root.mutable_versioned_name()->set_content("sealed");
  SetLegacyName(root, "legacy");
  root.mutable_wrapped_dir_key()->set_key_version(2);

  // Makes an opener that ignores its arguments and gives a fixed result. The inner lambda holds
  // its own copy of r, since the parameter is gone once opens returns.
  auto opens = [](Result<std::string> r) { return [r](std::uint64_t, std::string_view) { return r; }; };
  const Result<std::string> cannot = std::unexpected(Error("cannot open"));
  const Result<std::string> missing = std::unexpected(MissingDecryptKeyVersion(2));

  EXPECT_EQ(*ReadCollectionName(root, opens("Photos"), opens("Old")), "Photos");
  EXPECT_EQ(*ReadCollectionName(root, opens(cannot), opens("Old")), "Old");
  EXPECT_EQ(*ReadCollectionName(root, opens(cannot), opens(cannot)), "legacy");
  // Only the kind of error differs from the check before: a missing role key must come through as
  // an error that callers can recognise, not be hidden behind the raw legacy bytes.
  auto no_key = ReadCollectionName(root, opens(cannot), opens(missing));
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().is(ErrMissingCollRoleKey));
  EXPECT_FALSE(ReadCollectionName(root, opens(std::string("\xff")), opens("Old")))
      << "an unsealed name that is not UTF-8 does not fall back";
  // 0xc3 opens a two-byte UTF-8 sequence and nothing follows it, so this shows that the last
  // fallback, the raw bytes, is held to valid UTF-8 as well.
  SetLegacyName(root, "\xc3");
  EXPECT_FALSE(ReadCollectionName(root, opens(cannot), opens(cannot)));

  // The versions handed to the keys are those beside the ciphertexts.
  std::vector<std::uint64_t> versions;
  auto record = [&](std::uint64_t v, std::string_view) -> Result<std::string> {
    versions.push_back(v);
    return std::unexpected(Error("no"));
  };
  SetLegacyName(root, "plain");
  EXPECT_EQ(*ReadCollectionName(root, record, record), "plain");
  // The order counts too: the versioned name is tried first with version 3, then the legacy name
  // with version 2, each once.
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{3, 2}));
}

TEST(Responses, BlockLocations) {
  const std::string coll(16, 'c');
  pb::FSMessage_Block basic;
  basic.set_id("ab12");
  // This opener fails on every call, so a BASIC block has to be located without the help of any
  // key.
  auto never = [](std::uint64_t, std::string_view) -> Result<std::string> { return std::unexpected(Error("no")); };
  auto loc = LocateBlock(basic, coll, never);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->collection_id, ToID(coll));
  EXPECT_EQ(loc->block_id, "ab12");
  EXPECT_FALSE(loc->pointer);

  const std::string other(16, 'o');
  // The opener it returns accepts only version 4 and the plain bytes "WRAPPED". The lookup
  // therefore succeeds only if the block id is hex-decoded before unwrapping and the version is
  // taken from the block's wrapped_key.
  auto pointer_to = [&](std::string text) {
    return [text](std::uint64_t version, std::string_view wrapped) -> Result<std::string> {
      if (version != 4 || wrapped != "WRAPPED") return std::unexpected(Error("wrong key"));
      return text;
    };
  };
  pb::FSMessage_Block pointer;
  pointer.set_block_type(pb::POINTER);
  pointer.set_id(hex::encode(std::string_view("WRAPPED")));
  pointer.mutable_wrapped_key()->set_key_version(4);
  loc = LocateBlock(pointer, coll, pointer_to(hex::encode(other) + "/feed"));
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->collection_id, ToID(other));
  EXPECT_EQ(loc->block_id, "feed");
  EXPECT_TRUE(loc->pointer);
  // The pointer text must hold exactly one slash: with none there is no block id to split off, and
  // with two the split would be ambiguous.
  EXPECT_FALSE(LocateBlock(pointer, coll, pointer_to("no-slash")));
  EXPECT_FALSE(LocateBlock(pointer, coll, pointer_to(hex::encode(other) + "/a/b")));

  pb::FSMessage_Block unlisted;
  // 0x18 is the wire tag of field 3 with a varint value (3 << 3 | 0). Parsing raw bytes lets in a
  // number that the enum does not list, as a server with more block types could send it.
  ASSERT_TRUE(unlisted.ParseFromString(std::string("\x18\x05", 2)));  // block_type = 5
  auto refused = LocateBlock(unlisted, coll, never);
  ASSERT_FALSE(refused) << "an unlisted type is not read as BASIC";
  EXPECT_EQ(refused.error().message(), "unsupported block type 5");
}

TEST(Responses, FileBlocksArePagedByOffset) {
  struct Case {
    int total;
    std::vector<std::uint64_t> offsets;
  };
  // 250 blocks take requests at 0, 100 and 200. Exactly 100 blocks end after one request, because
  // that page already says there is no more (0 + 100 < 100 is false), and an empty file still
  // costs one request.
  for (const Case& c : {Case{250, {0, 100, 200}}, Case{0, {0}}, Case{100, {0}}}) {
    std::vector<std::uint64_t> offsets;
    auto server = [&](const pb::FSRequest& req, pb::FSMessage& answer) -> Status {
      EXPECT_EQ(req.method(), pb::FETCH_FILE_BLOCKS);
      EXPECT_EQ(req.id(), "file");
      EXPECT_EQ(req.fetch_file_blocks().limit(), 100u);
      const std::uint64_t offset = req.fetch_file_blocks().offset();
      offsets.push_back(offset);
      auto* page = answer.mutable_file_blocks();
      for (std::uint64_t i = offset; i < std::min<std::uint64_t>(offset + 100, c.total); ++i)
        page->add_blocks()->set_id(std::to_string(i));
      page->set_has_more(offset + 100 < static_cast<std::uint64_t>(c.total));
      return {};
    };
    pb::FSMessage_File file;
    file.set_id("file");
    // With 10-byte blocks, 250 of them give 2499 bytes, so the promised count must be rounded up
    // to stay 250. Nothing is subtracted for an empty file, where the unsigned size would wrap.
    file.set_file_size(static_cast<std::uint64_t>(c.total) * 10 - (c.total > 0));  // the last block short
    ASSERT_TRUE(ReadFileBlocks("coll", file, 10, server));
    EXPECT_EQ(offsets, c.offsets) << c.total;
    ASSERT_EQ(file.data_size(), c.total);
    if (c.total > 0) {
      EXPECT_EQ(file.data(c.total - 1).id(), std::to_string(c.total - 1));
    }
  }

  pb::FSMessage_File file;
  auto no_page = [](const pb::FSRequest&, pb::FSMessage&) -> Status { return {}; };
  EXPECT_TRUE(ReadFileBlocks("coll", file, 10, no_page)) << "an answer without file_blocks ends the read";
  // The call itself succeeds and only the answer's status tells of the refusal. It must be looked
  // at before the missing file_blocks, which alone would end the read as a success, as in the
  // check above.
  auto refused = [](const pb::FSRequest&, pb::FSMessage& answer) -> Status {
    answer.set_status(pb::FORBIDDEN);
    return {};
  };
  EXPECT_EQ(ReadFileBlocks("coll", file, 10, refused).error().message(), "(method=FETCH_FILE_BLOCKS, err=FORBIDDEN)");
  // Such a page raises the offset by 0, so the next request would be the same one again, without
  // end.
  auto stuck = [](const pb::FSRequest&, pb::FSMessage& answer) -> Status {
    answer.mutable_file_blocks()->set_has_more(true);
    return {};
  };
  EXPECT_FALSE(ReadFileBlocks("coll", file, 10, stuck)) << "an empty page that claims more must not loop";

  // Full pages that never end stop past twice the count the file's size gives, plus a page.
  struct Endless {
    std::uint64_t size;
    std::uint64_t pages;
  };
  // 2500 bytes in blocks of 10 promise 250, which gives a bound of 2 * 250 + 100 = 600. Six full
  // pages reach 600 and still pass; the seventh makes 700 and is refused. An empty file has a
  // bound of 100, so its second page is refused at 200.
  for (const Endless& e : {Endless{2500, 7}, Endless{0, 2}}) {
    std::uint64_t pages = 0;
    auto endless = [&](const pb::FSRequest&, pb::FSMessage& answer) -> Status {
      ++pages;
      for (int i = 0; i < 100; ++i) answer.mutable_file_blocks()->add_blocks()->set_id("b");
      answer.mutable_file_blocks()->set_has_more(true);
      return {};
    };
    pb::FSMessage_File big;
    big.set_file_size(e.size);
    auto st = ReadFileBlocks("coll", big, 10, endless);
    ASSERT_FALSE(st) << e.size;
    EXPECT_EQ(st.error().message(), fmt::format("FETCH_FILE_BLOCKS: {} blocks and still more for a file of {} bytes",
                                                e.pages * 100, e.size));
    EXPECT_EQ(pages, e.pages);
  }
  // Doubling the promise gives the maximum less one, and adding a page of 100 would wrap to a tiny
  // bound that refuses honest answers; the sum stops at the maximum instead.
  EXPECT_EQ(PagingBound(std::numeric_limits<std::uint64_t>::max() / 2, 100), std::numeric_limits<std::uint64_t>::max());
}

TEST(Responses, PagingCursors) {
  pb::FSMessage_Snapshot page;
  page.set_cursor_seq(9);
  page.set_cursor_subseq(3);
  EXPECT_EQ(NextSnapshotPage(page), std::nullopt) << "no has_more ends paging even though the cursor moved";
  page.set_has_more(true);
  ASSERT_TRUE(NextSnapshotPage(page));
  EXPECT_EQ(NextSnapshotPage(page)->seq, 9u);
  EXPECT_EQ(NextSnapshotPage(page)->subseq, 3u);

  // Directory answers carry their cursor in next_seq and next_subseq of the message itself, but
  // has_more decides here just as it does for snapshots.
  pb::FSMessage dir;
  dir.set_next_seq(4);
  dir.set_next_subseq(7);
  EXPECT_EQ(NextDirEntriesPage(dir), std::nullopt);
  dir.set_has_more(true);
  EXPECT_EQ(NextDirEntriesPage(dir)->subseq, 7u);
}

TEST(Responses, SyncTreeRules) {
  using S = pb::FSMessage_SyncTreeNode;
  // An empty optional leaves the field unset in the message, which is a different input from
  // setting NOT_SPECIFIED.
  struct Case {
    pb::FSType type;
    std::optional<pb::FSMessage_SyncTreeNode_SyncState> sync, linked;
    NodeSyncRule expected;
  };
  // The same state reads differently by node type: PARTIAL_SYNC in sync makes a directory inherit,
  // while in sync_linked_collection it makes a link partial. A link with only sync set to SYNC
  // stays off, as that field is not consulted for links.
  const Case cases[] = {
      {pb::DIR, std::nullopt, std::nullopt, NodeSyncRule::kInherit},
      {pb::DIR, S::SYNC, std::nullopt, NodeSyncRule::kSync},
      {pb::FILE, S::DONT_SYNC, std::nullopt, NodeSyncRule::kDontSync},
      {pb::DIR, S::PARTIAL_SYNC, std::nullopt, NodeSyncRule::kInherit},
      {pb::LINK, S::SYNC, std::nullopt, NodeSyncRule::kDontSync},
      {pb::LINK, std::nullopt, S::SYNC, NodeSyncRule::kSync},
      {pb::LINK, std::nullopt, S::PARTIAL_SYNC, NodeSyncRule::kPartialSync},
      {pb::LINK, std::nullopt, S::NOT_SPECIFIED, NodeSyncRule::kDontSync},
  };
  for (const auto& c : cases) {
    S node;
    node.set_type(c.type);
    if (c.sync) node.set_sync(*c.sync);
    if (c.linked) node.set_sync_linked_collection(*c.linked);
    EXPECT_EQ(ReadSyncTreeNode(node), c.expected) << node.ShortDebugString();
  }
  // There is no earlier revision to go back to from 0 or 1, and subtracting from an unsigned 0
  // would wrap.
  EXPECT_EQ(RevisionToRestore(0), std::nullopt);
  EXPECT_EQ(RevisionToRestore(1), std::nullopt);
  EXPECT_EQ(RevisionToRestore(5), 4u);
}

TEST(Responses, RolesAndKeyHistory) {
  pb::FSMessage_Permissions perms;
  auto add = [&](const std::string& coll, pb::FSRole role, bool view_only, const char* expires) {
    auto* r = perms.add_roles();
    r->set_collection_id(coll);
    r->set_role(role);
    r->set_view_only(view_only);
    if (expires) r->set_expiration_time(expires);
  };
  // In "one" the WRITER record comes last, so its missing expiration replaces the date of the
  // READER record. Its view_only of false changes nothing, because only READER and ACCESS records
  // set that flag.
  add("one", pb::READER, true, "2030-01-01");
  add("one", pb::WRITER, false, nullptr);
  add("two", pb::OWNER, false, nullptr);
  add("two", pb::ACCESS, false, "x");
  perms.add_roles()->set_collection_id("three");  // no role: OWNER

  auto roles = SummariseRoles(perms);
  const auto& one = roles.at(ToID("one"));
  EXPECT_EQ(one.protocol_version, 1);
  EXPECT_EQ(one.roles, (std::vector<int>{pb::READER, pb::WRITER}));
  EXPECT_TRUE(one.view_only);
  EXPECT_EQ(one.expiration_time, "") << "the last record decides the expiration";
  EXPECT_EQ(roles.at(ToID("two")).protocol_version, 2) << "ACCESS makes it protocol 2";
  EXPECT_EQ(roles.at(ToID("three")).roles, std::vector<int>{pb::OWNER});

  EXPECT_EQ(RoleDisplayName(pb::READER, true), "VIEWER");
  EXPECT_EQ(RoleDisplayName(pb::READER, false), "READER");
  EXPECT_EQ(RoleDisplayName(pb::OWNER, true), "OWNER");

  pb::FSMessage history;
  for (std::uint64_t v : {2, 0, 5, 3}) history.add_key_history()->set_version(v);
  // The result holds indexes, not versions: 2, 0, 5, 3 sit at 0 to 3, and going down through
  // versions 5, 3, 2 gives indexes 2, 3, 0.
  EXPECT_EQ(KeyHistoryOrder(history), (std::vector<int>{2, 3, 0}));
}

}  // namespace
}  // namespace zx::collection
