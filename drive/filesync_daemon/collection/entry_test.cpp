/*
 * Checks the JSON forms of entries, path nodes and shared collections, the state a failed read
 * leaves behind, the date shown for a node, and the local path built for a link. Most JSON tests
 * write a record and read it back, or parse the output and look at single keys. Date tests run in
 * a fixture that fixes the time zone, because the expected texts contain local offsets. The link
 * tests pair a few accepted paths with a table of names that must be refused both as the link's
 * name and inside its path.
 */
#include "drive/filesync_daemon/collection/entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;
using testing::TestID;

// TZ belongs to the whole process, so the fixture puts the earlier value back for the tests that
// run after it.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (had_) saved_ = old;
    ::setenv("TZ", "Europe/Berlin", 1);
  }
  void TearDown() override {
    // had_ tells an unset variable from an empty one; setting it to "" would not restore the unset
    // state.
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
  }
  bool had_ = false;
  std::string saved_;
};

// Every field gets a value other than its default, so a field lost on the way through JSON shows
// up in the comparison.
Entry FullEntry() {
  Entry e;
  e.ID = TestID(1);
  e.Name = "report.pdf";
  e.Type = "FILE";
  e.Deleted = true;
  e.LocalSyncStatus = LocalSyncStatus::PENDING;
  e.Size = 42;
  e.LastModificationDate = "2024-01-02T03:04:05+01:00";
  e.ACL.NodeID = "node";
  e.ACL.Reader = true;
  auto g = std::make_shared<Grantee>();
  // The same role is added twice on purpose: both must be kept, and the round-trip test expects
  // [1,1].
  g->AddRole(pb::READER);
  g->AddRole(pb::READER);
  g->Expiration = "soon";
  e.ACL.Grantees["ann"] = g;
  e.LockInfo = {"ann", "dev", "t1", "t2"};
  e.LinkedCollectionID = TestID(2);
  e.LinkedCollRootID = TestID(3);
  e.MaintainerID = TestID(4);
  e.Version = std::string(32, 'v');
  e.DeletedAt = 7;
  e.userID = "me";
  e.Starred = true;
  e.TransactionID = 9;
  e.LinkedRootACL = ACLNodeInfo{};
  e.LinkedRootACL->Writer = true;
  return e;
}

TEST(EntryJSON, KeyOrderAndNullRules) {
  Entry e;
  // ordered_json keeps the keys as they were written; plain nlohmann::json would sort them and
  // hide a wrong order.
  auto j = nlohmann::ordered_json::parse(e.MarshalJSON());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "deleted", "localSyncStatus", "size",
                                            "lastModificationDate", "acl", "lockInfo", "linkedCollectionID",
                                            "linkedCollRootID", "maintainerID", "version", "deleted_at", "starred",
                                            "transaction_id", "linked_root_acl"}));
  // Sixteen zero bytes encode to 22 times "A" plus padding: a zero id is written out in full, not
  // as null or "".
  EXPECT_EQ(j["id"], "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(j["linkedCollectionID"], "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_TRUE(j["version"].is_null());
  EXPECT_TRUE(j["linked_root_acl"].is_null());
  EXPECT_EQ(j["localSyncStatus"], 0);
  // Comparing the dumped text also fixes the order of the nested keys and the null for an empty
  // grantee list.
  EXPECT_EQ(j["acl"].dump(),
            R"({"nodeID":"","acl_reader":false,"acl_writer":false,"reader":false,"writer":false,"viewer":false,)"
            R"("expiration":"","shareable":false,"grantees":null})");
  EXPECT_EQ(j["lockInfo"].dump(),
            R"({"lockedByUserId":"","lockedByDeviceId":"","lockedAt":"","canForceUnlockAt":""})");
  EXPECT_EQ(j.find("userID"), j.end());

  Entry back;
  ASSERT_TRUE(back.UnmarshalJSON(e.MarshalJSON()));
  EXPECT_TRUE(back.LinkedCollectionID.IsZero());
  EXPECT_FALSE(back.Version.has_value());
}

TEST(EntryJSON, RoundTripKeepsEverythingButTheUser) {
  Entry e = FullEntry();
  auto j = nlohmann::json::parse(e.MarshalJSON());
  EXPECT_EQ(j["id"], TestID(1).URLEncode());
  // The version bytes must give the same text through the entry's base64 as through the Version
  // type's own String().
  EXPECT_EQ(j["version"], ToVersion(std::string(32, 'v')).String());
  EXPECT_EQ(j["acl"]["grantees"]["ann"].dump(), R"({"acl":[1,1],"expiration":"soon"})");
  Entry back;
  // Set beforehand to show that a read replaces the whole entry: the user is not in the JSON, so
  // it must be empty afterwards.
  back.userID = "someone";
  auto st = back.UnmarshalJSON(e.MarshalJSON());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(back.ID, e.ID);
  EXPECT_EQ(back.Name, e.Name);
  EXPECT_EQ(back.Type, e.Type);
  EXPECT_EQ(back.Deleted, e.Deleted);
  EXPECT_EQ(back.LocalSyncStatus, e.LocalSyncStatus);
  EXPECT_EQ(back.Size, e.Size);
  EXPECT_EQ(back.LastModificationDate, e.LastModificationDate);
  EXPECT_EQ(back.ACL, e.ACL);
  EXPECT_EQ(back.LockInfo, e.LockInfo);
  EXPECT_EQ(back.LinkedCollectionID, e.LinkedCollectionID);
  EXPECT_EQ(back.LinkedCollRootID, e.LinkedCollRootID);
  EXPECT_EQ(back.MaintainerID, e.MaintainerID);
  EXPECT_EQ(back.Version, e.Version);
  EXPECT_EQ(back.DeletedAt, e.DeletedAt);
  EXPECT_EQ(back.Starred, e.Starred);
  EXPECT_EQ(back.TransactionID, e.TransactionID);
  ASSERT_TRUE(back.LinkedRootACL.has_value());
  EXPECT_EQ(*back.LinkedRootACL, *e.LinkedRootACL);
  EXPECT_EQ(back.userID, "");
}

TEST(EntryJSON, ReadingFailures) {
  Entry e = FullEntry();
  // A wrong field type fails while the fresh entry is being filled, before the target is touched.
  auto bad = e.UnmarshalJSON(R"({"size":"big"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to unmarshal Entry into struct: ")) << bad.error().message();
  EXPECT_EQ(e.Name, "report.pdf");  // left as it was

  // "+" belongs to the standard base64 alphabet but not to the URL one. The JSON itself is fine
  // here, so the failure comes in the later id step, which clears the entry.
  auto badId = e.UnmarshalJSON(R"({"id":"AAAA+AAAAAAAAAAAAAAAAA=="})");
  ASSERT_FALSE(badId);
  EXPECT_TRUE(badId.error().message().starts_with("failed to convert base64URL to ID for nodeID: "));
  EXPECT_EQ(e.Name, "");  // cleared

  // Without a linked collection both link ids read as zero, whatever the root id holds.
  Entry f;
  ASSERT_TRUE(f.UnmarshalJSON(R"({"linkedCollectionID":"","linkedCollRootID":"not base64"})"));
  EXPECT_TRUE(f.LinkedCollRootID.IsZero());
  // The same unreadable root id becomes an error once a linked collection is named.
  auto badRoot = f.UnmarshalJSON(R"({"linkedCollectionID":")" + TestID(2).URLEncode() +
                                 R"(","linkedCollRootID":"not base64"})");
  ASSERT_FALSE(badRoot);
  EXPECT_TRUE(badRoot.error().message().starts_with("failed to convert base64URL to ID for linkCollRootID"));
}

TEST(EntryRecords, NewEntryAndLocks) {
  Entry e = NewEntry(TestID(5), "a", pb::DIR, false, "u", std::nullopt);
  EXPECT_EQ(e.Type, "DIR");
  EXPECT_EQ(e.LastModificationDate, "0");
  EXPECT_EQ(e.LocalSyncStatus, LocalSyncStatus::ON);
  // The enum has no name for 7, so the type falls back to the number's text.
  EXPECT_EQ(NewEntry(TestID(5), "a", static_cast<pb::FSType>(7), false, "u", std::nullopt).Type, "7");

  EXPECT_EQ(AsLockInfo(nullptr), LockInfo{});
  pb::FSMessage_LockInfo lock;
  lock.set_locked_at("t");
  EXPECT_EQ(AsLockInfo(&lock), (LockInfo{"", "", "t", ""}));
}

TEST_F(LocalZone, LastModificationDate) {
  // Berlin is two hours ahead of UTC in July and one hour in January, so the two cases show that
  // the offset follows the date: 12:00 becomes 14:00, and 1704067200, midnight UTC on 1 January
  // 2024, becomes 01:00.
  EXPECT_EQ(*GetLastModificationDate("2024-07-01T12:00:00", 0), "2024-07-01T14:00:00+02:00");
  EXPECT_EQ(*GetLastModificationDate("", 1704067200), "2024-01-01T01:00:00+01:00");
  EXPECT_EQ(*GetLastModificationDate("", 0), "");
  // Times of files uploaded through the cloud-files program carry a zone.
  EXPECT_EQ(*GetLastModificationDate("2024-07-01T12:00:00Z", 0), "2024-07-01T14:00:00+02:00");
  EXPECT_EQ(*GetLastModificationDate("2024-07-01T14:00:00+02:00", 0), "2024-07-01T14:00:00+02:00");
  for (std::string_view bad : {"yesterday", "2024-07-01", "2024-07-01T12:00:00 UTC"}) {
    // A usable server time is passed along as well, so the error proves that a bad local time is
    // not quietly replaced by it.
    auto r = GetLastModificationDate(bad, 1704067200);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("failed to parse LastLocalFsUpdate: ")) << r.error().message();
  }
}

TEST(PathNodeJSON, ShortFormOnly) {
  PathNode p{"Docs", TestID(1), TestID(2), "v", "u", "d"};
  EXPECT_EQ(p.MarshalJSON(), R"({"path":"Docs","id":")" + TestID(1).URLEncode() + R"("})");
  PathNode back;
  // Left over from before the read; it must be gone afterwards, since only name and id come from
  // the JSON.
  back.UserID = "keep?";
  ASSERT_TRUE(back.UnmarshalJSON(p.MarshalJSON()));
  EXPECT_EQ(back.Name, "Docs");
  EXPECT_EQ(back.ID, TestID(1));
  EXPECT_TRUE(back.MaintainerID.IsZero());
  EXPECT_EQ(back.UserID, "");

  PathNode kept = p;
  // The JSON is valid and only the id is bad, so the node keeps its old name.
  EXPECT_FALSE(kept.UnmarshalJSON(R"({"path":"X","id":"+++"})"));
  EXPECT_EQ(kept.Name, "Docs");

  testing::LogCapture log;
  PathNode cleared = p;
  // The text breaks off after "id":, so it is not valid JSON: the node is cleared and one record
  // is logged. The capture must exist before this call to see it.
  EXPECT_FALSE(cleared.UnmarshalJSON(R"({"path":"Secret Plans","id":)"));
  EXPECT_EQ(cleared.Name, "");
  auto recs = log.withMessage("Unable to unmarshal PathNode into struct");
  ASSERT_EQ(recs.size(), 1u);
  // Each field of the record is searched, so the folder name can't slip into the log through the
  // error text either.
  for (const auto& [k, v] : recs[0].fields) EXPECT_EQ(testing::fieldText(recs[0], k).find("Secret"), std::string::npos);
}

TEST(NodeJSON, NamesThatAreNotUTF8AreWrittenWithReplacementCharacters) {
  const std::string bad = "a\xff";  // a decrypted name is any bytes
  EXPECT_EQ(nlohmann::json::parse(PathNode{bad, TestID(1)}.MarshalJSON())["path"], "a\uFFFD");
  Entry e;
  e.Name = bad;
  EXPECT_EQ(nlohmann::json::parse(e.MarshalJSON())["name"], "a\uFFFD");
  SharedCollection s;
  s.Name = bad;
  // Path nodes are written to text and parsed again inside the collection's output, so the bad
  // byte has to be replaced before that second parse.
  s.Path.push_back(PathNode{bad});
  auto j = nlohmann::json::parse(s.MarshalJSON());
  EXPECT_EQ(j["name"], "a\uFFFD");
  EXPECT_EQ(j["path"][0]["path"], "a\uFFFD");
}

SharedCollection Link(std::string name, std::vector<std::string> path) {
  SharedCollection s;
  s.Name = std::move(name);
  for (auto& p : path) s.Path.push_back(PathNode{std::move(p)});
  return s;
}

TEST(JoinLinkPath, JoinsUnderTheUserRoot) {
  EXPECT_EQ(*JoinLinkPath(Link("Docs", {"defaultCollection", "Shared"}), "C:\\Users\\ann\\Zembrix"),
            "C:\\Users\\ann\\Zembrix\\Shared\\Docs");
  // Without the "defaultCollection" node the user root is not used, and the result stays relative.
  EXPECT_EQ(*JoinLinkPath(Link("Docs", {"Team", "Shared"}), "C:\\root"), "Team\\Shared\\Docs");
  EXPECT_EQ(*JoinLinkPath(Link("Docs", {}), "C:\\root"), "Docs");
  // "CON" inside a longer word is no device name, so the check must not refuse by substring.
  EXPECT_EQ(*JoinLinkPath(Link("My CONsole.txt", {"defaultCollection"}), "C:\\r"), "C:\\r\\My CONsole.txt");
}

// Names decrypted from server data must stay single folder names below the root.
TEST(JoinLinkPath, RefusesNamesThatLeaveTheirFolder) {
  // Covers separators and dot names that lead to another folder, colons, device names in any case
  // or with an extension, trailing dots and blanks, control characters and bytes that are not
  // UTF-8.
  const std::vector<std::string> bads = {"", ".", "..", "a\\b", "a/b", "..\\..\\Windows", "C:", "x:stream", "CON",
                                         "nul.txt", "com1", "LPT9.log", "aux ", " ", "a.", "...", "CONIN$",
                                         "COM\u00b9", "a\tb", std::string(1, '\0'), "\xff", ".zembrix-nosync.ptr",
                                         ".Zembrix-NoSync.ptr"};
  for (const std::string& bad : bads) {
    auto asLink = JoinLinkPath(Link(bad, {"defaultCollection"}), "C:\\r");
    ASSERT_FALSE(asLink) << bad;
    EXPECT_TRUE(asLink.error().is(ErrUnsafeLinkPathName)) << bad;
    // The refused name must not appear in the message. The empty name is skipped here too, as a
    // search for it succeeds at position 0 of any text.
    if (bad.find_first_not_of(' ') != std::string::npos) {  // blanks are in any message
      EXPECT_EQ(asLink.error().message().find(bad), std::string::npos) << bad;
    }
    // The link's own name is fine this time, so the refusal must come from the check on the path's
    // nodes.
    EXPECT_FALSE(JoinLinkPath(Link("ok", {"defaultCollection", bad}), "C:\\r")) << bad;
  }
}

}  // namespace
}  // namespace zx::collection
