// print-sync-tree as a program against a loopback double of the daemon's "/syncTree/list", which
// answers the status nodes of the sync-tree store as the daemon writes them.

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

using namespace zx::testing;
using json = nlohmann::json;
using collection::ID;

class PrintSyncTree : public CommandWorld {
 protected:
  void SetUp() override {
    CommandWorld::SetUp();
    server.Handle("PUT", "/syncTree/list", [this](const net::HttpRequest& req) {
      auto form = net::ParseBodyForm(req);
      std::lock_guard lock(askedMu);
      for (const auto& [k, v] : form ? form->values : net::FormValues{})
        if (k == "collUUID") asked.push_back(v);
      json list = json::array();
      // A link between the two folders: the link header still comes once, after the folders.
      list.push_back(node("root", root, ID{}, ID{}, "DIR", "ON", ID{}));
      list.push_back(node("Shared", link, root, root, "LINK", "INHERITED", linked));
      list.push_back(node("Archive", off, root, root, "DIR", "OFF", ID{}));
      return net::HttpResponse::Json(200, list.dump());
    });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override {
    server.Stop();
    CommandWorld::TearDown();
  }
  static json node(const std::string& name, const ID& id, const ID& parent, const ID& maintainer,
                   const std::string& type, const std::string& sync, const ID& linkedColl) {
    json n = {{"type", type},
              {"id", id.UUID()},
              {"parentID", parent.UUID()},
              {"maintainerID", maintainer.UUID()},
              {"syncType", sync},
              {"syncLinkedCollection", "UNKNOWN"}};
    return {{"NodeInfo", {{"SyncTreeNode", n}, {"Dirty", false}}}, {"linked_coll_ID", linkedColl.URLEncode()}, {"name", name}};
  }

  net::HttpServer server;
  // Written on the server's thread, before the reply that the command waits for: only the other
  // process orders it before the test's read, which the thread checker cannot see.
  std::mutex askedMu;
  std::vector<std::string> asked;
  ID root = *collection::NewID(), off = *collection::NewID(), link = *collection::NewID(),
     linked = *collection::NewID();
};

TEST_F(PrintSyncTree, AFolderSwitchedOffShowsOffAndLinksFollowTheirOwnHeaderOnce) {
  const ID coll = *collection::NewID();
  auto lines = outputOf(std::vector<std::string>{"print-sync-tree", "-u", kUser, "-c", coll.UUID(), "-f", "uuid"} +
                            flags(server.port()),
                        0);
  {
    std::lock_guard lock(askedMu);
    ASSERT_EQ(asked, std::vector<std::string>{coll.UUID()});
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& l : lines) {
    std::istringstream in(l);
    std::vector<std::string> cells;
    for (std::string c; in >> c;) cells.push_back(c);
    if (!cells.empty()) rows.push_back(cells);
  }
  ASSERT_GE(rows.size(), 5u) << joined(lines);
  const auto at = [&](const std::string& first) {
    return std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r[0] == first; }) - rows.begin();
  };
  EXPECT_LT(at("Archive"), at("Shared"));
  EXPECT_EQ(rows[at("Archive")], (std::vector<std::string>{"Archive", off.UUID(), "OFF", root.UUID(), root.UUID(), "DIR"}));
  // The root has no maintainer: that cell is empty.
  EXPECT_EQ(rows[at("root")], (std::vector<std::string>{"root", root.UUID(), "ON", ID{}.UUID(), "DIR"}));
  EXPECT_EQ(rows[at("Shared")], (std::vector<std::string>{"Shared", link.UUID(), linked.UUID(), "INHERITED", "UNKNOWN",
                                                          root.UUID(), root.UUID(), "LINK"}));
  std::size_t linkHeaders = 0;
  for (const auto& l : lines) linkHeaders += l.find("LinkedCollID") != std::string::npos;
  EXPECT_EQ(linkHeaders, 1u);
}

}  // namespace
}  // namespace zx
