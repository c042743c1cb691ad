/*
 * Starts the agent on a free port and sends it real requests, checking which ones get the stacks
 * and which are turned away. A second test checks that Start refuses an address outside loopback.
 */
#include "common/net/diagnostics_agent.hpp"

#include <gtest/gtest.h>

#include "common/net/test_conn.hpp"

namespace zx::net {
namespace {

namespace http = boost::beast::http;
using testing::Conn;

std::uint16_t portOf(const DiagnosticsAgent& a) {
  return static_cast<std::uint16_t>(std::stoi(a.Address().substr(a.Address().rfind(':') + 1)));
}

TEST(DiagnosticsAgent, AnswersTheThreadStacksToItsOwnLoopbackAddressOnly) {
  auto agent = DiagnosticsAgent::Start();
  ASSERT_TRUE(agent) << agent.error().message();
  const auto port = portOf(**agent);
  EXPECT_EQ((*agent)->Address(), "127.0.0.1:" + std::to_string(port));

  auto stacks = Conn(port).send(http::verb::get, "/stacks");
  EXPECT_EQ(stacks.result_int(), 200);
  EXPECT_NE(stacks.body().find("thread "), std::string::npos) << stacks.body();
  EXPECT_NE(stacks.body().find("#0 "), std::string::npos) << stacks.body();
  EXPECT_EQ(Conn(port).send(http::verb::get, "/stacks", "", {{"Host", "localhost:" + std::to_string(port)}})
                .result_int(),
            200);

  struct Case {
    const char* label;
    Conn::Fields fields;
  };
  // Each case sets one header on a request that otherwise gets 200, so the 403 is due to that
  // header. The last one shows that even the agent's own address is refused as an Origin.
  const Case refused[] = {
      {"foreign host", {{"Host", "evil.test:" + std::to_string(port)}}},
      {"other port", {{"Host", "127.0.0.1:1"}}},
      {"no host", {{"Host", ""}}},
      {"a page", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}},
  };
  for (const auto& c : refused)
    EXPECT_EQ(Conn(port).send(http::verb::get, "/stacks", "", c.fields).result_int(), 403) << c.label;
  // The default Host passes the request check, so this 404 comes from routing.
  EXPECT_EQ(Conn(port).send(http::verb::get, "/other").result_int(), 404);

  (*agent)->Stop();
  // A failed connect shows that the listener is gone; the Stop after it covers a repeated call.
  EXPECT_THROW(Conn{port}, boost::system::system_error);
  (*agent)->Stop();
}

TEST(DiagnosticsAgent, RefusesAnAddressBeyondLoopback) {
  auto agent = DiagnosticsAgent::Start({.address = "0.0.0.0"});
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(), "refusing to serve diagnostics on 0.0.0.0: not a loopback address");
}

}  // namespace
}  // namespace zx::net
