/*
 * Checks how activity-log entries get a readable name, path, shared flag and type. The fixture
 * builds entries by parsing JSON payloads, so they carry the same defaults as real ones, and
 * builds directory records whose child names are sealed. One test loads those records into the
 * store, runs a mixed batch through AddLogMetadata and compares the results by position, then
 * looks at the snapshot requests and the captured log. The other calls the single naming steps
 * directly to see the error each one returns.
 */
#include <gtest/gtest.h>

#include "drive/filesync_daemon/activitylogs/decrypt_logs.hpp"
#include "drive/filesync_daemon/activitylogs/test_support.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"

namespace zx::activitylogs {
namespace {

using testing::json;
namespace pb = ::collection;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;

struct Named {
  std::string fileName;
  std::vector<std::string> path;  // null when empty
  bool shared;
  std::string type;
};

// Path nodes are compared by name alone, so a wrong id in a path goes unnoticed here. The checks
// do not stop the test, and `what` tells which entry failed.
void expectNamed(const LogEntry& e, const Named& want, const std::string& what) {
  const auto& d = e.Metadata.AddedData;
  EXPECT_EQ(d.FileName, want.fileName) << what;
  std::vector<std::string> path;
  for (const auto& p : d.Path) path.push_back(p.Name);
  EXPECT_EQ(path, want.path) << what;
  EXPECT_EQ(d.IsShared, want.shared) << what;
  EXPECT_EQ(d.Type, want.type) << what;
}

class FileNames : public testing::LogsFixture {
 protected:
  LogEntry logEntry(const collection::ID& coll, std::uint64_t version, const std::string& action,
                    std::vector<json> nodes = {}) {
    // The payload names neither a version nor a collection, so both are set after parsing. Without
    // nodes the payload holds an empty list, not null.
    json payload{{"action", action}, {"metadata", {{"nodes", nodes}}}};
    auto e = ParseLogEntry(payload.dump(), alice->GetUserID());
    EXPECT_TRUE(e.has_value());
    e->CollID = coll.URLEncode();
    e->Metadata.Version = version;
    return *e;
  }

  struct Child {
    collection::ID id;
    std::string name;
    pb::FSType type;
  };
  // A directory record with its children's names sealed under its key.
  pb::FSMessage_Dir dirRecord(const collection::ID& id, const std::string& dirKey, const std::vector<Child>& children) {
    pb::FSMessage_Dir d;
    d.set_id(id.str());
    d.set_version(NewTestVer().str());
    *d.mutable_wrapped_dir_key() = *collection::WrapFSK(dirKey, *keys->ReaderKey(-1)->Public());
    // Each child's name is sealed under the key of the directory that lists it, not under a key of
    // its own. Reading "report.pdf" therefore takes docsKey, while "Docs" takes rootKey.
    for (const auto& c : children) {
      auto* e = d.add_entries();
      e->set_id(c.id.str());
      e->set_name(*collection::EncryptFilename(dirKey, c.name, ""));
      e->set_type(c.type);
    }
    return d;
  }
};

TEST_F(FileNames, FromTheEntrysKeysElseFromOneSnapshotPerCollection) {
  // The collection's snapshot as the server lists it: the root holds "Docs" and the link
  // "Shared", "Docs" holds "report.pdf".
  const std::string docsKey = *collection::NewFileKey("");
  const collection::ID docs = NewTestID(), report = NewTestID(), link = NewTestID();
  store->AddDirs(collID.str(), {dirRecord(root, rootKey, {{docs, "Docs", pb::DIR}, {link, "Shared", pb::LINK}}),
                                dirRecord(docs, docsKey, {{report, "report.pdf", pb::FILE}})});
  pb::FSMessage_File f;
  f.set_id(report.str());
  f.set_parent_id(docs.str());
  store->AddFiles(collID.str(), {f});
  pb::FSMessage_Link l;
  l.set_id(link.str());
  l.set_parent_id(root.str());
  l.set_linked_collection_id(teamID.str());
  store->AddLinks(collID.str(), {l});

  auto reader = keys->ReaderKey(-1);
  auto teamReader = teamRoot().Keys->ReaderKey(-1);
  const std::string planKey = *collection::NewFileKey("");

  auto aclNode = [&](json node) {
    node["read_key_node_id"] = teamRoot().ID.UUID();
    return node;
  };
  // The collection, the version and the keys in the node decide how an entry is named. The
  // expectations below go by index, so a new entry belongs at the end or shifts them.
  std::vector<LogEntry> entries = {
      logEntry(collID, 1, "create_collection_node", {sealedNode(report, "report.pdf", docsKey, &*reader)}),
      logEntry(collID, 1, "move_file", {sealedNode(report, "report.pdf", docsKey, nullptr)}),
      logEntry(collID, 0, "move_directory", {json{{"id", docs.UUID()}}}),
      logEntry(collID, 0, "create_collection_node", {json{{"id", link.UUID()}}}),
      logEntry(collID, 0, "rename_directory"),
      logEntry(teamID, 1, "acl_change", {aclNode({{"id", NewTestID().UUID()}, {"type", "file"}})}),
      logEntry(teamID, 1, "create_collection_node", {aclNode(sealedNode(NewTestID(), "plan.txt", planKey, &*teamReader))}),
      logEntry(teamID, 1, "rename_directory",
               {aclNode(sealedNode(teamRoot().ID, "Team 2027", planKey, &*teamReader, "directory"))}),
      logEntry(NewTestID(), 1, "move_file", {sealedNode(report, "report.pdf", docsKey, &*reader)}),
      logEntry(teamID, 0, "move_file", {aclNode({{"id", NewTestID().UUID()}})}),
  };
  // Seeded so that the last expectation can tell a name left alone from one that was emptied.
  entries.back().Metadata.AddedData.FileName = "as the payload had it";
  // From here on `root` is the collection's name and hides the fixture's root id, which the
  // records above still use. Snapshot paths are expected to start with this name.
  const std::string root = projects->CollectionName();
  ASSERT_EQ(root, "Projects");

  // The capture surrounds only the call under test. It is removed before the checks, and its
  // messages can still be read afterwards.
  auto captured = csclient::testing::LogCapture::Install();
  auto named = AddLogMetadata(entries, monitor, *alice);
  captured->Uninstall();
  ASSERT_EQ(named.size(), entries.size());
  expectNamed(named[0], {"report.pdf", {}, false, "file"}, "protocol 1, from the parent key");
  // Entry 1 has the same node as entry 0 but no wrapped parent key, so its name comes from the
  // snapshot. That also supplies a path and the type "FILE", where entry 0 keeps the payload's
  // "file" and has no path.
  expectNamed(named[1], {"report.pdf", {root, "Docs"}, false, "FILE"}, "protocol 1 without a parent key");
  expectNamed(named[2], {"Docs", {root}, false, "DIR"}, "version 0");
  expectNamed(named[3], {"Shared", {root}, true, "LINK"}, "a link of the default collection");
  expectNamed(named[4], {root, {}, false, ""}, "no nodes");
  // The node in the payload says "file" and has no name. The expected name and type are those of
  // the node that read_key_node_id points to.
  expectNamed(named[5], {"Team", {}, true, "directory"}, "an ACL change names the ACL node");
  expectNamed(named[6], {"plan.txt", {}, true, "file"}, "protocol 2, from the read-key node's keys");
  expectNamed(named[7], {"Team 2027", {}, true, "directory"}, "the node is its own read-key node");
  expectNamed(named[8], {"", {}, true, "file"}, "a collection the user does not hold");
  expectNamed(named[9], {"as the payload had it", {}, false, ""}, "protocol 2 cannot be named from snapshots");

  auto snapshots = sent(pb::SNAPSHOT);
  // Entries 1, 2 and 3 need the snapshot, so a single request shows that it is reused within the
  // batch.
  ASSERT_EQ(snapshots.size(), 1u);  // three entries of one collection
  EXPECT_EQ(snapshots[0].collection_id(), collID.str());
  EXPECT_TRUE(snapshots[0].snapshot().include_deleted());
  EXPECT_TRUE(snapshots[0].snapshot().all_file_versions());
  EXPECT_TRUE(snapshots[0].snapshot().omit_blocks());
  EXPECT_EQ(snapshots[0].snapshot().limit(), 5000u);
  EXPECT_EQ(captured->Messages("Failed to add file name for logs using metadata").size(), 1u);
  // Decrypted names must not reach the log, even when naming an entry fails.
  EXPECT_FALSE(captured->Mentions("report.pdf"));
  EXPECT_FALSE(captured->Mentions("plan.txt"));

  // The JSON path of a named entry is the short path-node form.
  auto j = json::parse(MarshalJSON(named[1]))["metadata"]["added_data"];
  // Index 0 is the collection's root, so "Docs" is at 1. The whole object is compared, so an extra
  // key in the short form would fail too.
  EXPECT_EQ(j["path"][1], (json{{"path", "Docs"}, {"id", docs.URLEncode()}}));
  EXPECT_TRUE(json::parse(MarshalJSON(named[0]))["metadata"]["added_data"]["path"].is_null());
}

TEST_F(FileNames, EachNamingStepReportsWhatStopsIt) {
  auto reader = keys->ReaderKey(-1);
  // The null reader leaves the node without a wrapped parent key, so there is nothing to open the
  // name with.
  auto e = logEntry(collID, 1, "move_file", {sealedNode(NewTestID(), "x", rootKey, nullptr)});
  EXPECT_TRUE(addFileNamesUsingMetadata(monitor, e, "u").error().is(ErrorNoParentDirWrappedKey));

  auto v2 = logEntry(teamID, 1, "move_file", {json{{"id", NewTestID().UUID()}, {"read_key_node_id", NewTestID().UUID()}}});
  EXPECT_TRUE(AddFileNamesUsingMetadataV2(*team, v2, "u").error().is(ErrorNoReadACLNode));
  EXPECT_EQ(AddFileNamesUsingMetadataV2(*team, v2, "u").error().message(), "no read key node found");
  // The same entry gives another error here because `projects` is the wrong kind of collection for
  // this step.
  EXPECT_TRUE(AddFileNamesUsingMetadataV2(*projects, v2, "u").error().is(collection::ErrExpectedCollectionV2));
  v2.Metadata.Nodes[0].ReadKeyNodeID = "not a uuid";
  EXPECT_FALSE(AddFileNamesUsingMetadataV2(*team, v2, "u").has_value());

  // The name is sealed under rootKey, and rootKey is wrapped for the reader. Opening it takes both
  // steps, so a damaged wrapped key and an empty set of reader keys must each fail.
  auto node = sealedNode(NewTestID(), "notes", rootKey, &*reader);
  auto opened = DecryptLogEntryUsingParentDirKey(node["name"].get<std::string>(),
                                                 node["parent_dir_key"]["wrapped_key"].get<std::string>(), 0,
                                                 keys->ReaderKeys, "u");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, "notes");
  EXPECT_FALSE(DecryptLogEntryUsingParentDirKey(node["name"].get<std::string>(), "not base64", 0, keys->ReaderKeys, "u"));
  EXPECT_FALSE(DecryptLogEntryUsingParentDirKey(node["name"].get<std::string>(),
                                                node["parent_dir_key"]["wrapped_key"].get<std::string>(), 0, {}, "u"));
}

}  // namespace
}  // namespace zx::activitylogs
