#include "drive/filesync_daemon/ediscovery/siem.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/ediscovery/test_collector.hpp"

namespace zx::ediscovery {
namespace {

TEST(SyslogTimestamp, MillisecondsWithoutTrailingZerosAndTheNilValueForAnUnreadableTime) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01 07:08:09.120000", "2024-05-01T07:08:09.12Z"},
      {"2024-05-01 07:08:09.123999", "2024-05-01T07:08:09.123Z"},
      {"2024-05-01 07:08:09.000999", "2024-05-01T07:08:09Z"},
      {"2024-05-01 07:08:09.500000", "2024-05-01T07:08:09.5Z"},
      {"2024-05-01 07:08:09", "-"},
      {"2024-05-01T07:08:09.120000", "-"},
      {"2024-05-01 07:08:09.12000", "-"},
      {"2024-13-01 07:08:09.120000", "-"},
      {"", "-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(syslogTimestamp(in), want) << in;
}

activitylogs::LogEntry entry(std::string topic, std::string action, std::string user, std::string ts) {
  activitylogs::LogEntry e;
  e.Topic = std::move(topic);
  e.Action = std::move(action);
  e.UserInfo.UserID = std::move(user);
  e.EntryTS = std::move(ts);
  return e;
}

TEST(SiemClient, SendsRfc5424LinesAndNoControlCharacterSplitsAMessage) {
  testing::Collector collector;
  ASSERT_FALSE(collector.address().empty());
  auto siem = CreateLockedWriter(collector.address());
  ASSERT_TRUE(siem.has_value()) << siem.error().message();

  auto& s = **siem;
  ASSERT_TRUE(s.Send(s.DefaultFormatter(entry("T", "A", "U", "2024-05-01 07:08:09.120000"), "S") + "\n"));
  // A decrypted name may carry a line feed of its own: it must not start a forged message.
  ASSERT_TRUE(s.Send(s.DefaultFormatter(entry("T\r", "A\x01", "U\t", "bad time"),
                                        "renamed a\n<6>1 - - ZEMBRIX - - - forged") +
                     "\n"));
  EXPECT_EQ(*collector.next(), "<6>1 2024-05-01T07:08:09.12Z - ZEMBRIX - - - T | A | U | S");
  EXPECT_EQ(*collector.next(), "<6>1 - - ZEMBRIX - - - T  | A  | U  | renamed a <6>1 - - ZEMBRIX - - - forged");
  EXPECT_TRUE(s.Close());
}

TEST(SiemClient, AnAddressWithoutAListenerIsAnError) {
  EXPECT_FALSE(CreateLockedWriter("127.0.0.1:1").has_value());
  EXPECT_FALSE(CreateLockedWriter("no-port").has_value());
}

}  // namespace
}  // namespace zx::ediscovery
