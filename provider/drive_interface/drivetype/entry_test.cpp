#include "provider/drive_interface/drivetype/entry.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "common/log/json_formatter.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/drivetype/browse.hpp"
#include "provider/drive_interface/drivetype/path_node.hpp"

namespace zx::skyfold::drivetype {
namespace {

ID Filled(std::uint8_t b) {
  ID id{};
  id.fill(b);
  return id;
}

nlohmann::json FullEntry() {
  return {
      {"id", Filled(1).URLEncode()},
      {"name", "report.pdf"},
      {"type", "LINK"},
      {"deleted", true},
      {"localSyncStatus", -2},
      {"size", 18446744073709551615ull},
      {"lastModificationDate", "2024-03-05T14:07:09Z"},
      {"acl",
       {{"nodeID", "n1"},
        {"acl_reader", true},
        {"writer", true},
        {"grantees", {{"g1", {{"acl", {1, 4}}, {"expiration", "never"}}}, {"g2", nullptr}}}}},
      {"lockInfo", {{"lockedByUserId", "u2"}, {"lockedAt", "2024-03-05T14:00:00Z"}}},
      {"linkedCollectionID", Filled(2).URLEncode()},
      {"linkedCollRootID", Filled(3).URLEncode()},
      {"maintainerID", Filled(4).URLEncode()},
      {"version", "AQID"},
      {"deleted_at", 7},
      {"linked_root_acl", {{"reader", true}, {"viewer", true}}},
      {"unknown", {1, 2}},
  };
}

TEST(DriveTypeEntry, DecodesEveryField) {
  Entry e;
  ASSERT_TRUE(e.UnmarshalJSON(FullEntry().dump()));
  EXPECT_EQ(e.ID, Filled(1));
  EXPECT_EQ(e.Name, "report.pdf");
  EXPECT_EQ(e.GetDriveFSType(), "LINK");
  EXPECT_TRUE(e.Deleted);
  EXPECT_EQ(e.LocalSyncStatus, -2);
  EXPECT_EQ(e.Size, 18446744073709551615ull);
  EXPECT_EQ(e.LastModificationDate, "2024-03-05T14:07:09Z");
  EXPECT_EQ(e.ACL.NodeID, "n1");
  EXPECT_TRUE(e.ACL.ACLReader);
  EXPECT_FALSE(e.ACL.GetReader());  // the ACL flags are not the permission tests
  EXPECT_TRUE(e.ACL.GetWriter());
  ASSERT_EQ(e.ACL.Grantees.size(), 2u);
  EXPECT_EQ(e.ACL.Grantees.at("g1"), (Grantee{{1, 4}, "never"}));
  EXPECT_FALSE(e.ACL.Grantees.at("g2").has_value());
  EXPECT_EQ(e.LockInfo, (LockInfo{"u2", "", "2024-03-05T14:00:00Z", ""}));
  EXPECT_EQ(e.LinkedCollectionID, Filled(2));
  EXPECT_EQ(e.LinkedCollRootID, Filled(3));
  EXPECT_EQ(e.MaintainerID, Filled(4));
  EXPECT_EQ(e.Version, std::string("\x01\x02\x03"));
  EXPECT_EQ(e.DeletedAt, 7u);
  ASSERT_TRUE(e.LinkedRootACL);
  EXPECT_TRUE(e.LinkedRootACL->GetViewer());
  EXPECT_TRUE(e.LinkHasAccessToTrueRoot());

  auto uuid = e.GetEntryUUID();
  ASSERT_TRUE(uuid);
  EXPECT_EQ(zx::uuid::format(*uuid), Filled(1).UUID());
  auto link = GetLinkInfoFromEntry(e);
  ASSERT_TRUE(link);
  EXPECT_EQ(zx::uuid::format(link->first), Filled(2).UUID());
  EXPECT_EQ(zx::uuid::format(link->second), Filled(3).UUID());

  std::string text = e.String();
  EXPECT_TRUE(text.starts_with("Entry {\n  ID: 01010101-0101-0101-0101-010101010101\n  Name: report.pdf\n")) << text;
  EXPECT_NE(text.find("\n  Version: AQID\n  LinkedRootACL: &{NodeID: ACLReader:false"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Grantees:map[]}\n}")) << text;
  e.LinkedRootACL.reset();
  EXPECT_TRUE(e.String().ends_with("  LinkedRootACL: nil\n}"));
}

TEST(DriveTypeEntry, EmptyLinkIDsAreZero) {
  nlohmann::json j = FullEntry();
  j["linkedCollectionID"] = "";
  j["linkedCollRootID"] = "";
  j["version"] = nullptr;
  Entry e;
  ASSERT_TRUE(e.UnmarshalJSON(j.dump()));
  EXPECT_TRUE(e.LinkedCollectionID.IsZero());
  EXPECT_TRUE(e.LinkedCollRootID.IsZero());
  EXPECT_TRUE(e.Version.empty());
  EXPECT_FALSE(e.LinkHasAccessToTrueRoot());
  auto link = GetLinkInfoFromEntry(e);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->second, zx::uuid::Bytes{});

  // Only links have link ids.
  e.Type = "DIR";
  e.LinkedCollRootID = Filled(9);
  EXPECT_FALSE(e.LinkHasAccessToTrueRoot());
  EXPECT_EQ(GetLinkInfoFromEntry(e)->second, zx::uuid::Bytes{});
}

TEST(DriveTypeEntry, FailuresLeaveTheTargetAsThePartsSay) {
  Entry before;
  ASSERT_TRUE(before.UnmarshalJSON(FullEntry().dump()));
  struct Case {
    std::string name;
    std::string text;
    bool emptied;  // else left as it was
    std::string prefix;
  };
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json j = FullEntry();
    j[key] = std::move(value);
    return j.dump();
  };
  const Case cases[] = {
      {"not JSON", "{\"id\":", false, "failed to unmarshal Entry into struct: "},
      {"array", "[]", false, "failed to unmarshal Entry into struct: "},
      {"size as text", with("size", "12"), false, "failed to unmarshal Entry into struct: "},
      {"negative size", with("size", -1), false, "failed to unmarshal Entry into struct: "},
      {"fractional status", with("localSyncStatus", 1.5), false, "failed to unmarshal Entry into struct: "},
      {"role out of range", with("acl", {{"grantees", {{"g", {{"acl", {1ll << 40}}}}}}}), false,
       "failed to unmarshal Entry into struct: "},
      {"version not base64", with("version", "***"), false, "failed to unmarshal Entry into struct: "},
      {"malformed id", with("id", "AQID*"), true, "failed to decode base64 URL: "},
      {"malformed maintainer after a good id", with("maintainerID", "AAAA"
                                                                    "A"),
       true, "failed to decode base64 URL: "},
      {"unpadded linked root", with("linkedCollRootID", Filled(3).URLEncode().substr(0, 22)), true,
       "failed to decode base64 URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry target = before;
    auto st = target.UnmarshalJSON(c.text);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    EXPECT_EQ(target, c.emptied ? Entry{} : before);
  }
}

struct LogCapture {
  std::ostringstream out;
  LogCapture() {
    auto& logger = zx::log::StandardLogger();
    logger.SetOutput(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger.SetFormatter(std::make_shared<zx::log::JSONFormatter>());
  }
  ~LogCapture() { zx::log::StandardLogger().SetOutput(nullptr); }
};

TEST(DriveTypePathNode, DecodingAndEncoding) {
  PathNode node{.Name = "old", .ID = Filled(1), .UserID = "u1"};
  ASSERT_TRUE(node.UnmarshalJSON(R"({"path":"Docs","id":")" + Filled(2).URLEncode() + R"("})"));
  EXPECT_EQ(node, (PathNode{"Docs", Filled(2), ""}));
  EXPECT_EQ(node.MarshalJSON().value(), R"({"path":"Docs","id":")" + Filled(2).URLEncode() + R"("})");

  // A bad id leaves the node untouched.
  PathNode kept{.Name = "keep", .ID = Filled(3), .UserID = "u1"};
  auto st = kept.UnmarshalJSON(R"({"path":"x","id":"AA"})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to decode base64 URL: "));
  EXPECT_EQ(kept, (PathNode{"keep", Filled(3), "u1"}));
}

TEST(DriveTypePathNode, JSONFailureIsLoggedForTheUserAndEmptiesTheNode) {
  LogCapture cap;
  PathNode node{.Name = "old", .ID = Filled(1), .UserID = "U7"};
  const std::string raw = R"({"path":5,"id":""})";
  auto st = node.UnmarshalJSON(raw);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to unmarshal PathNode into struct: "));
  EXPECT_EQ(node, PathNode{});
  auto rec = nlohmann::json::parse(cap.out.str());
  EXPECT_EQ(rec["level"], "error");
  EXPECT_EQ(rec["userID"], "U7");
  EXPECT_EQ(rec["msg"], "[DriveType] Unable to unmarshal PathNode into struct" + raw);
  EXPECT_FALSE(rec["error"].get<std::string>().empty());
}

TEST(DriveTypeBrowse, PagesDecodeWithTheirEntriesAndPath) {
  nlohmann::json dir = {
      {"acl", {{"writer", true}}},
      {"entries", {FullEntry(), FullEntry()}},
      {"path", {{{"path", "Root"}, {"id", Filled(5).URLEncode()}}, {{"path", "Sub"}, {"id", Filled(6).URLEncode()}}}},
      {"localSyncStatus", 1},
      {"total_count", 2},
      {"next_seq", 40},
      {"next_subseq", 3},
  };
  auto page = DecodeBrowseDirResponse(dir.dump());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->ACL.GetWriter());
  ASSERT_EQ(page->Entries.size(), 2u);
  EXPECT_EQ(page->Entries[1].MaintainerID, Filled(4));
  ASSERT_EQ(page->Path.size(), 2u);
  EXPECT_EQ(page->Path[1], (PathNode{"Sub", Filled(6), ""}));
  EXPECT_EQ(page->TotalCount, 2u);
  BrowseCursor next{page->NextSeq, page->NextSubseq};
  EXPECT_EQ(next.Seq, 40u);
  EXPECT_EQ(next.Subseq, 3u);

  dir["entries"][1]["maintainerID"] = "AAAAA";
  auto bad = DecodeBrowseDirResponse(dir.dump());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to decode base64 URL: "));

  nlohmann::json coll = {{"id", Filled(7).URLEncode()},
                         {"name", "Shared"},
                         {"rootid", Filled(8).URLEncode()},
                         {"entries", nullptr},
                         {"rootacl", {{"viewer", true}}},
                         {"next_seq", 9}};
  auto link = DecodeCollectionResponse(coll.dump());
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->Name, "Shared");
  EXPECT_EQ(Base64URLIDToID(link->RootID).value(), Filled(8));
  EXPECT_TRUE(link->Entries.empty());
  EXPECT_TRUE(link->RootACL.GetViewer());
  EXPECT_EQ(link->NextSeq, 9u);
  EXPECT_FALSE(DecodeCollectionResponse("{\"total_count\":\"x\"}"));
}

}  // namespace
}  // namespace zx::skyfold::drivetype
