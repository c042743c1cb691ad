// Open-path requests for a user brought up against the stand-ins: the path nodes from the
// default collection's root and the OPENPATH events put on the notification pipe.

#include "drive/filesync_daemon/webfetch/open_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"
#include "proto/async_job.pb.h"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;
using ::filesync_daemon::OpenPathEvent;
using ::filesync_daemon::PathNodeInfo;

class OpenPath : public testing::BroughtUpUser {
 protected:
  // A failed lookup is recorded as a test failure and gives null.
  std::shared_ptr<const collection::CollectionI> coll(const ID& id) {
    auto c = user->Collection(id);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  // The shared collection, linked into the default collection's root.
  std::shared_ptr<collection::CollectionV2> linkedV2(const std::string& name) {
    auto v2 = newV2(name);
    EXPECT_TRUE(v2);
    EXPECT_TRUE(CreateLink(*user->CSConfig(), user->UID(), user->UserKey(), deviceKey(), v2->GetID(), name));
    return v2;
  }
  // Empties the queue while reading, so a second call shows only what was published since. Items
  // of other types are dropped, not counted.
  std::vector<std::shared_ptr<const OpenPathEvent>> queued() {
    std::vector<std::shared_ptr<const OpenPathEvent>> out;
    while (pipe->Queue.Len() > 0) {
      auto items = pipe->Queue.Poll(4, std::chrono::milliseconds(10));
      if (!items) break;
      for (const auto& i : *items)
        if (auto e = std::dynamic_pointer_cast<const OpenPathEvent>(i)) out.push_back(e);
    }
    return out;
  }
  // Linux lists one entry per thread of the process in this directory, so the number of entries is
  // the number of threads.
  static std::size_t threads() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator{}));
  }
};

// Opens root/Docs/Deep in the default collection and then the zero directory id, which is answered
// here with a single node and not with a link.
TEST_F(OpenPath, DefaultCollectionDirectoriesStartAtTheRootWhichIsItsOwnParent) {
  const ID docs = mkdir(dc(), root(), "Docs");
  const ID deep = mkdir(dc(), docs, "Deep");
  auto path = MakeDirFullPathNodesInfo(*user, *coll(dc()), deep);
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_EQ(path->size(), 3u);
  const auto& top = (*path)[0];
  EXPECT_EQ(top.entryuuid(), root().str());
  EXPECT_EQ(top.parentuuid(), root().str());
  EXPECT_EQ((*path)[1].name(), "Docs");
  EXPECT_EQ((*path)[1].parentuuid(), root().str());
  EXPECT_EQ((*path)[2].name(), "Deep");
  EXPECT_EQ((*path)[2].parentuuid(), docs.str());
  for (const auto& n : *path) {
    EXPECT_EQ(n.fstype(), "DIR");
    EXPECT_EQ(n.colluuid(), dc().str());
    EXPECT_EQ(n.linkedcolluuid(), dc().str());
    EXPECT_EQ(n.linkedcollrootuuid(), root().str());
  }

  // The zero directory id: one node holding the collection's name and nothing else of a node.
  auto zero = MakeDirFullPathNodesInfo(*user, *coll(dc()), ID{});
  ASSERT_TRUE(zero) << zero.error().message();
  ASSERT_EQ(zero->size(), 1u);
  // The zero id is a value of zero bytes, not an empty string, so the id keys are present in the
  // JSON below while "version" is missing.
  EXPECT_EQ((*zero)[0].entryuuid(), ID{}.str());
  EXPECT_EQ((*zero)[0].maintaineruuid(), ID{}.str());
  auto j = PathNodeInfoJSON((*zero)[0]);
  EXPECT_FALSE(j.contains("version"));
  EXPECT_EQ(j["fileSize"], 0);
  EXPECT_EQ(j["LastLocalFsUpdate"], "");
  // Compares the keys as a list, so their order is checked along with their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"collUUID", "maintainerUUID", "parentUUID", "entryUUID", "fsType",
                                            "LastLocalFsUpdate", "linkedCollUUID", "linkedCollRootUUID", "name",
                                            "fileSize"}));
}

// Opens Design/logo.svg in a linked collection. The four nodes are the default root, the link,
// Design and the file; the shared root shows up only as linked root, parent or maintainer.
TEST_F(OpenPath, AFileInASharedCollectionWithATrueRootGoesThroughItsLink) {
  auto v2 = linkedV2("Team");
  ASSERT_TRUE(v2);
  const ID sharedRoot = v2->RootNodeID();
  const ID design = mkdir(v2->GetID(), sharedRoot, "Design");
  // The content "<svg/>" is six bytes long, which the file node's size is compared with further
  // down.
  const ID logo = touch(v2->GetID(), design, "logo.svg", "<svg/>");
  auto shared = coll(v2->GetID());
  ASSERT_TRUE(shared);

  ASSERT_TRUE(OpenFileInSkyfold(*user, *shared, design, logo, "logo.svg"));
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->userid(), user->UID());
  const auto& nodes = events[0]->path_nodes_info();
  ASSERT_EQ(nodes.size(), 4);
  // The default root, the link, the directory below the shared root, the file.
  EXPECT_EQ(nodes[0].entryuuid(), root().str());
  EXPECT_EQ(nodes[1].fstype(), "LINK");
  EXPECT_EQ(nodes[1].name(), "Team");
  EXPECT_EQ(nodes[1].parentuuid(), root().str());
  EXPECT_EQ(nodes[1].maintaineruuid(), root().str());
  EXPECT_EQ(nodes[1].linkedcolluuid(), v2->GetID().str());
  EXPECT_EQ(nodes[1].linkedcollrootuuid(), sharedRoot.str());
  EXPECT_EQ(nodes[1].version().size(), 32u);
  EXPECT_FALSE(nodes[1].lastlocalfsupdate().empty());
  EXPECT_EQ(nodes[2].name(), "Design");
  EXPECT_EQ(nodes[2].entryuuid(), design.str());
  // The parent is the shared root although no node stands for it: the id comes from the link
  // node's linked root.
  EXPECT_EQ(nodes[2].parentuuid(), sharedRoot.str());
  EXPECT_EQ(nodes[2].colluuid(), v2->GetID().str());
  EXPECT_EQ(nodes[3].fstype(), "FILE");
  EXPECT_EQ(nodes[3].entryuuid(), logo.str());
  EXPECT_EQ(nodes[3].parentuuid(), design.str());
  EXPECT_EQ(nodes[3].filesize(), 6u);
  EXPECT_EQ(nodes[3].maintaineruuid(), sharedRoot.str());
  // Looks at the nodes' own ids only, since the shared root may well be named as a parent.
  for (const auto& n : nodes) EXPECT_NE(n.entryuuid(), sharedRoot.str()) << "the shared root stands behind its link";

  // The top of the shared collection ends with the link.
  auto top = MakeDirFullPathNodesInfo(*user, *shared, ID{});
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->back().fstype(), "LINK");

  // The collection exists and can be loaded, but nothing links to it, so there is no way to it
  // from the default root.
  auto unlinked = newV2("Unlinked");
  ASSERT_TRUE(unlinked);
  auto notLinked = MakeDirFullPathNodesInfo(*user, *coll(unlinked->GetID()), ID{});
  ASSERT_FALSE(notLinked);
  EXPECT_EQ(notLinked.error().message(), "collection " + unlinked->GetID().UUID() + " is not in active link list");
}

// The directory path can be built, and only the file's time is bad. The event is published after
// both parts succeed, so the queue must stay empty.
TEST_F(OpenPath, AFileWithAnUnreadableLocalTimeSendsNothing) {
  const ID file = touch(dc(), root(), "odd.txt");
  auto keys = user->DefaultCollection()->Keys;
  auto record = ws->FetchFileV1(dc(), file, *keys, false);
  ASSERT_TRUE(record) << record.error().message();
  // Overwrites the file's local time with a text that is not a date; the fetch still works, and
  // the failure comes when the date is read.
  ASSERT_TRUE(ws->UpdateFile(dc().view(), *csclient::WriteSignature(*keys), file.view(), record->version(),
                             collection::NewVer()->view(), {}, "yesterday at noon"));
  auto sent = OpenFileInSkyfold(*user, *coll(dc()), root(), file, "odd.txt");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("failed to get last modification date for file " + file.UUID()),
            std::string::npos)
      << sent.error().message();
  EXPECT_TRUE(queued().empty());
}

// Nobody takes events off the queue here, so the requests pile up and any thread that waited for a
// reader would show in the count.
TEST_F(OpenPath, RequestsWithoutASubscriberLeaveNoThreadBehind) {
  auto dcColl = coll(dc());
  ASSERT_TRUE(OpenDirInSkyfold(*user, *dcColl, ID{}));
  // Counted after a first request, so threads started by it are already part of the base value.
  const std::size_t before = threads();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(OpenDirInSkyfold(*user, *dcColl, ID{}));
  // Two threads of leeway for unrelated ones; one thread left per request would give thousands.
  EXPECT_LE(threads(), before + 2);
  // The first request and the 10000 in the loop are all still queued: none was dropped or merged.
  EXPECT_EQ(pipe->Queue.Len(), 10001u);
}

}  // namespace
}  // namespace zx::webfetch
