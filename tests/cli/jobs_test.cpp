// The job commands as a program against a loopback double of the daemon's job routes, which
// keeps the jobs and records every request.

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

// Every handler takes the mutex, records the request and answers from the state below. Tests go
// through the public methods, which take the same mutex, so they can change or read the state
// between two runs of a command.
class JobRoutes {
 public:
  JobRoutes() {
    // These callbacks run inside the handler that list() builds, with the mutex already held. They
    // read the state directly; locking again would deadlock, as std::mutex is not recursive.
    list("/share/pending/status", [this] { return shares; });
    list("/edit/session/list", [this] { return json::array(); });
    list("/local/sync/isActive", [] { return json(false); });
    // The answer is OK whether or not a share was removed, so a command learns the truth only by
    // asking for the list again. Shares are matched by node_id alone; the collection id is
    // recorded and left for the test to check.
    server_.Handle("PUT", "/share/pending/clear", [this](const net::HttpRequest& req) {
      std::lock_guard lock(mu_);
      auto form = record(req);
      if (!keepShares) {
        for (auto it = shares.begin(); it != shares.end(); ++it) {
          if ((*it)["node_id"] == field(form, "nodeid")) {
            shares.erase(it);
            // erase invalidates the iterator, so the loop must end before it is advanced. At most
            // one share goes per request.
            break;
          }
        }
      }
      return net::HttpResponse::Text(200, "OK");
    });
    server_.Handle("PUT", "/local/sync/cancel", [this](const net::HttpRequest& req) {
      std::lock_guard lock(mu_);
      record(req);
      return net::HttpResponse::Text(400, "no pending sync rule job found");
    });
    EXPECT_TRUE(server_.Start());
  }
  // Members are destroyed in reverse order, so the mutex and the lists would go before the server.
  // Stopping it here ends the handlers' use of them first.
  ~JobRoutes() { server_.Stop(); }
  std::uint16_t port() const { return server_.port(); }
  // Returns a copy made under the lock, so a test can search it without holding the mutex.
  std::vector<std::pair<std::string, net::FormValues>> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The marker tells a field that was not sent from one that was sent empty. If a key is repeated,
  // its first value counts.
  static std::string field(const net::FormValues& form, const std::string& key) {
    for (const auto& [k, v] : form)
      if (k == key) return v;
    return "<absent>";
  }

  // The double's state is read and changed by its handlers on the server's threads.
  void addShare(json share) {
    std::lock_guard lock(mu_);
    shares.push_back(std::move(share));
  }
  json pendingShares() {
    std::lock_guard lock(mu_);
    return shares;
  }
  // With true, the clear route still answers OK but removes nothing.
  void keepSharesOnClear(bool keep) {
    std::lock_guard lock(mu_);
    keepShares = keep;
  }

 private:
  // The callback is copied into the handler, which is called long after this function has
  // returned.
  void list(const std::string& route, std::function<json()> reply) {
    server_.Handle("PUT", route, [this, reply](const net::HttpRequest& req) {
      std::lock_guard lock(mu_);
      record(req);
      return net::HttpResponse::Json(200, reply().dump());
    });
  }
  // Call it with the mutex held, as it appends to the request log. A body that does not parse is
  // logged with no fields, so the request still counts.
  net::FormValues record(const net::HttpRequest& req) {
    auto form = net::ParseBodyForm(req);
    net::FormValues values = form ? form->values : net::FormValues{};
    requests_.emplace_back(std::string(req.path), values);
    return values;
  }

  net::HttpServer server_;
  std::mutex mu_;
  std::vector<std::pair<std::string, net::FormValues>> requests_;
  json shares = json::array();
  bool keepShares = false;
};

class JobCommands : public CommandWorld {
 protected:
  std::vector<std::string> jobs(const std::string& command, const std::string& type, int wantStatus,
                                const std::string& user = kUser) {
    return outputOf(std::vector<std::string>{command, "-u", user, "-t", type} + flags(routes.port()), wantStatus);
  }
  // Being a member, it is built and listening before SetUp runs, so its port is known to every
  // command line.
  JobRoutes routes;
};

// The share passes through three runs: it is listed, it survives a clear that the double ignores,
// and it is then really removed.
TEST_F(JobCommands, PendingShareJobsAreListedAlignedThenClearedUntilNoneIsLeft) {
  const auto coll = collection::NewID()->URLEncode();
  const auto node = collection::NewID()->URLEncode();
  routes.addShare({{"coll_id", coll},
                   {"node_id", node},
                   {"node_name", "Plans"},
                   {"permission", "EDIT"},
                   {"sharees", {"a@x.test", "b@x.test"}},
                   {"expiration", "never"}});

  auto listed = jobs("list-jobs", "share", 0);
  EXPECT_TRUE(hasLine(listed, "Number of pending share jobs: 1."));
  const std::string header = "NodeName NodeID";
  ASSERT_TRUE(hasLine(listed, header)) << joined(listed);
  auto at = std::find_if(listed.begin(), listed.end(), [&](const std::string& l) { return l.starts_with("NodeName "); });
  // Each id column is as wide as the id plus one space. "NodeID" has 6 letters, so size - 5 spaces
  // bring it to size + 1; an id of 22 characters gets 17 spaces and a column of 23. "collID" has 6
  // letters as well.
  EXPECT_EQ(*at, fmt::format("NodeName NodeID{}collID{}Permission Expiration", std::string(node.size() - 5, ' '),
                             std::string(coll.size() - 5, ' ')));
  // The name column takes 9 characters: "NodeName" and a space, or "Plans" and four spaces. The
  // second sharee below has no name beside it, hence its nine leading spaces.
  EXPECT_TRUE(hasLine(listed, "Plans    " + node));
  EXPECT_TRUE(hasLine(listed, "Plans    a@x.test"));
  EXPECT_TRUE(hasLine(listed, "         b@x.test"));

  routes.keepSharesOnClear(true);
  // The route said OK, yet the share is still listed. The command must notice that and fail
  // instead of trusting the reply.
  auto stuck = jobs("clear-jobs", "share", 1);
  EXPECT_TRUE(hasLine(stuck, "failed to cancel all pending share jobs")) << joined(stuck);

  routes.keepSharesOnClear(false);
  auto cleared = jobs("clear-jobs", "share", 0);
  EXPECT_TRUE(hasLine(cleared, "No more pending jobs in the database.")) << joined(cleared);
  EXPECT_TRUE(routes.pendingShares().empty());
  const auto sent = routes.requests();
  // Searched from the end, because the run that failed sent clear requests too. This finds the one
  // from the run that succeeded.
  auto clear = std::find_if(sent.rbegin(), sent.rend(), [](const auto& r) { return r.first == "/share/pending/clear"; });
  ASSERT_NE(clear, sent.rend());
  EXPECT_EQ(JobRoutes::field(clear->second, "collid"), coll);
  EXPECT_EQ(JobRoutes::field(clear->second, "nodeid"), node);
  EXPECT_EQ(JobRoutes::field(clear->second, "uid"), kUser);
}

TEST_F(JobCommands, EmptyQueuesUnknownTypesAndUnknownUsers) {
  auto edits = jobs("list-jobs", "edit", 0);
  EXPECT_TRUE(hasLine(edits, "Number of active edit Jobs: 0."));
  EXPECT_TRUE(hasLine(edits, "filename   fileID   collID   JobStage"));
  // Clearing an empty queue is a success, not an error.
  jobs("clear-jobs", "edit", 0);

  // The double refuses every cancel, so this checks that the daemon's own text reaches the user
  // along with status 1.
  auto noRuleJob = jobs("clear-jobs", "sync_rule", 1);
  EXPECT_TRUE(hasLine(noRuleJob, "no pending sync rule job found")) << joined(noRuleJob);

  auto bogusClear = jobs("clear-jobs", "bogus", 1);
  EXPECT_TRUE(hasLine(bogusClear, "unsupported job type: bogus. We only support \"share\" \"edit\", and \"sync_rule\" "
                                  "job type for now"));
  auto bogusList = jobs("list-jobs", "bogus", 1);
  EXPECT_TRUE(hasLine(bogusList, "We only support \"share\", \"edit\", and \"sync_rule\" job type for now."));

  // Counted before the run and compared after it: an unknown user must be turned away before
  // anything is asked of the job routes.
  const auto before = routes.requests().size();
  auto stranger = jobs("list-jobs", "share", 1, "nobody@zembrix.test");
  EXPECT_TRUE(hasLine(stranger, "user `nobody@zembrix.test` not found"));
  EXPECT_EQ(routes.requests().size(), before);
}

}  // namespace
}  // namespace zx
