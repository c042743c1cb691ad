// find-node and list-local-nodes as a program against a loopback double of the daemon's
// "/local/node/find" and "/nodes/info", answering node-store records as the daemon writes them.

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

using namespace zx::testing;
using json = nlohmann::json;

// Runs the client program against an in-process HTTP server and checks the lines it prints. SetUp
// registers two handlers and then starts the server, whose port command and listNodes hand to the
// program. The handlers answer from listing and oneNode, which describe one small tree: folder a
// in the collection, folder b in a, f.txt in b. The IDs are new for each fixture object, so
// expected lines are computed from the members. The root path is shared by test and handlers under
// a mutex.
std::string b64(const collection::ID& id) { return base64::encode(id.view()); }

class LocalNodeCommands : public CommandWorld {
 protected:
  void SetUp() override {
    CommandWorld::SetUp();
    root = "C:\\Users\\u\\Zembrix-" + std::string(kUser);
    // The reply does not depend on the request, so it proves nothing about the path that was sent.
    // It carries only UUIDs; the base64 forms the test expects must be worked out by the program.
    server.Handle("PUT", "/local/node/find", [this](const net::HttpRequest&) {
      return net::HttpResponse::Json(200, json{{"node_uuid", node.UUID()}, {"coll_uuid", coll.UUID()}}.dump());
    });
    // No node_uuid gives the whole listing, a node_uuid without coll_uuid gives 400, and both give
    // the single record. The values are not compared with the fixture's IDs.
    server.Handle("PUT", "/nodes/info", [this](const net::HttpRequest& req) {
      auto form = net::ParseBodyForm(req);
      std::string nodeUUID, collUUID;
      // A body that does not parse counts as an empty form and so gets the whole listing.
      for (const auto& [k, v] : form ? form->values : net::FormValues{}) {
        if (k == "node_uuid") nodeUUID = v;
        if (k == "coll_uuid") collUUID = v;
      }
      if (nodeUUID.empty()) return net::HttpResponse::Json(200, listing().dump());
      if (collUUID.empty()) return net::HttpResponse::Text(400, "missing coll_uuid argument");
      return net::HttpResponse::Json(200, oneNode().dump());
    });
    ASSERT_TRUE(server.Start());
  }
  void TearDown() override {
    server.Stop();
    CommandWorld::TearDown();
  }

  // Callers pass kind 1 for the folders and 0 for the file. The collection itself stands as the
  // maintainer.
  json storeNode(const collection::ID& id, const std::string& name, int kind, const collection::ID& parent) const {
    return {{"parent_id", b64(parent)}, {"id", b64(id)},      {"name", name},
            {"fs_type", kind},          {"last_modification_date", 0}, {"msecs_mod_time", 7},
            {"maintainer_id", b64(coll)}};
  }
  // The handlers run on the server's threads while the test may move the root.
  std::string rootPath() const {
    std::lock_guard lock(mu);
    return root;
  }
  // The deeper folder comes first in LocalDirNodes, so printing in the reply's order would fail
  // the ordering check. The root is copied once, which keeps all paths of one reply consistent.
  json listing() const {
    const std::string shown = rootPath();
    const std::string version = base64::encode(std::string(32, '\x02'));
    json deep = {{"store_node", storeNode(sub, "b", 1, top)}, {"path", shown + "\\a\\b"},
                 {"store_dir", {{"id", b64(sub)}, {"version", version}}}};
    json shallow = {{"store_node", storeNode(top, "a", 1, coll)}, {"path", shown + "\\a"},
                    {"store_dir", {{"id", b64(top)}, {"version", version}}}};
    json file = {{"store_node", storeNode(node, "f.txt", 0, sub)}, {"path", shown + "\\a\\b\\f.txt"},
                 {"store_file", {{"id", b64(node)}, {"version", version}}}};
    return {{"CollUUID", coll.UUID()},
            {"LocalDirNodes", {deep, shallow}},
            {"LocalFileNodes", {file}},
            {"LocalLinkNodes", json::array()}};
  }
  // Ancestors run from the nearest folder outwards, b before a, without the collection. Only File
  // is filled, since the node is a file.
  json oneNode() const {
    const std::string shown = rootPath();
    return {{"Node", storeNode(node, "f.txt", 0, sub)},
            {"Path", shown + "\\a\\b\\f.txt"},
            {"Ancestors", {storeNode(sub, "b", 1, top), storeNode(top, "a", 1, coll)}},
            {"File", {{"id", b64(node)}, {"version", base64::encode(std::string(32, '\x02'))}}},
            {"Dir", nullptr},
            {"Link", nullptr}};
  }

  std::vector<std::string> command(std::vector<std::string> args, int wantStatus) {
    return outputOf(args + std::vector<std::string>{"-u", kUser} + flags(server.port()), wantStatus);
  }
  // The listing shows paths under the user's root folder.
  std::vector<std::string> listNodes(std::vector<std::string> args, int wantStatus) {
    return outputOf(args + std::vector<std::string>{"-u", kUser} + mappedVolumeFlags(server.port()), wantStatus);
  }

  net::HttpServer server;
  mutable std::mutex mu;
  std::string root;
  collection::ID coll = *collection::NewID(), top = *collection::NewID(), sub = *collection::NewID(),
                 node = *collection::NewID();
};

TEST_F(LocalNodeCommands, FindNodeShowsBothIdsInBase64AndAsReceived) {
  auto lines = command({"find-node", "-p", root + "\\a\\b\\f.txt"}, 0);
  EXPECT_TRUE(hasLine(lines, "Finding local node info for path: "));
  EXPECT_TRUE(hasLine(lines, "/local/node/find API took "));
  EXPECT_TRUE(hasLine(lines, "Collection ID:   " + b64(coll) + "   UUID:" + coll.UUID())) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "Node ID:         " + b64(node) + "   UUID:" + node.UUID()));
}

TEST_F(LocalNodeCommands, TheListingShowsItsSectionsUnderRootAndTheFilterNamesOneKind) {
  // The records' paths start with the user's root folder as this configuration names it.
  auto first = listNodes({"list-local-nodes"}, 0);
  auto named = std::find_if(first.begin(), first.end(), [](const std::string& l) { return l.starts_with("Root: "); });
  ASSERT_NE(named, first.end()) << joined(first);
  {
    // The inner block frees the mutex before the next run of the program. Held any longer, it
    // would block the handler in rootPath while the test waits for that run's output.
    std::lock_guard lock(mu);
    root = named->substr(std::string("Root: ").size());
  }

  auto all = listNodes({"list-local-nodes", "-f", "uuid"}, 0);
  const std::string text = joined(all);
  EXPECT_TRUE(hasLine(all, "***** Begin: Listing Dirs Info")) << text;
  EXPECT_TRUE(hasLine(all, "***** Begin: Listing Files Info"));
  EXPECT_FALSE(hasLine(all, "Listing Links Info"));  // no links, no section
  // Shallower folders first, whatever the order of the reply.
  const auto shallow = text.find("Root\\a   "), deep = text.find("Root\\a\\b   ");
  // The blanks after the name in the search text keep "Root\a" from matching the row of
  // "Root\a\b". Both positions must be checked first: npos is the largest value, so a missing deep
  // row would satisfy the comparison.
  ASSERT_NE(shallow, std::string::npos) << text;
  ASSERT_NE(deep, std::string::npos) << text;
  EXPECT_LT(shallow, deep);
  EXPECT_NE(text.find("Root\\a\\b\\f.txt"), std::string::npos);
  EXPECT_EQ(text.find(root + "\\a"), std::string::npos);
  EXPECT_TRUE(hasLine(all, "Num Dirs: 2, Num Files: 1, Num Links: 0"));

  auto files = listNodes({"list-local-nodes", "-t", "file"}, 0);
  EXPECT_TRUE(hasLine(files, "***** Begin: Listing Files Info"));
  EXPECT_FALSE(hasLine(files, "***** Begin: Listing Dirs Info"));
  EXPECT_TRUE(hasLine(files, "Num Files: 1"));

  auto invalid = listNodes({"list-local-nodes", "-t", "FILE,DIR"}, 1);
  EXPECT_TRUE(hasLine(invalid, "Invalid node type: FILE,DIR"));
}

TEST_F(LocalNodeCommands, OneNodeShowsItsRecordAndAncestorsAndNeedsItsCollection) {
  auto lines = command({"list-local-nodes", "-c", coll.UUID(), "-n", node.UUID(), "-f", "uuid"}, 0);
  // The label's column is as wide as its widest label.
  auto value = [&](const std::string& label) {
    // The search for the value starts right after the label and skips the padding: in "Type:
    // FILE" it starts at index 5 and finds the value at 8.
    for (const auto& l : lines)
      if (l.starts_with(label + " ")) return l.substr(l.find_first_not_of(' ', label.size()));
    return std::string("<absent>");
  };
  EXPECT_EQ(value("Type:"), "FILE") << joined(lines);
  EXPECT_EQ(value("ID:"), node.UUID());
  EXPECT_EQ(value("ParentID:"), sub.UUID());
  // The version stays in base64 whatever the format.
  EXPECT_TRUE(hasLine(lines, base64::encode(std::string(32, '\x02'))));
  EXPECT_TRUE(hasLine(lines, "MsecsModTime:"));
  EXPECT_TRUE(hasLine(lines, "***** Ancestors Info *****"));
  EXPECT_TRUE(hasLine(lines, "b      " + sub.UUID()));

  // The expected text is the body the "/nodes/info" handler sends with its 400 when a node comes
  // without its collection.
  auto missing = command({"list-local-nodes", "-n", node.UUID()}, 1);
  EXPECT_TRUE(hasLine(missing, "missing coll_uuid argument"));
}

}  // namespace
}  // namespace zx
