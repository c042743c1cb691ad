#pragma once

// The SIEM receiver of an organisation export: activity-log lines as RFC 5424 messages, one per
// line feed, on a plain TCP connection. The connection is plain because the collector on the
// other end speaks nothing else; the receiver's address is the job's SIEM server address.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/activitylogs/log_entry.hpp"

namespace zx::ediscovery {

class SiemClient {
 public:
  struct Connection;
  explicit SiemClient(std::unique_ptr<Connection> connection);
  ~SiemClient();
  SiemClient(const SiemClient&) = delete;
  SiemClient& operator=(const SiemClient&) = delete;

  // "<6>1 <time> - ZEMBRIX - - - Topic | Action | User | Sentence", without the line feed.
  std::string DefaultFormatter(const activitylogs::LogEntry& loginfo, std::string_view content) const;
  // Writes the whole text on the connection.
  Status Send(std::string_view text);
  Status Close();

 private:
  std::unique_ptr<Connection> connection;
};

// Connects to "host:port"; no TLS, no reconnection and no time-out of its own.
Result<std::unique_ptr<SiemClient>> CreateLockedWriter(std::string_view serverAddress);

// The entry's time ("2024-05-01 07:08:09.120000", UTC) in RFC 3339 form cut to milliseconds
// ("2024-05-01T07:08:09.12Z"); "-", the syslog NILVALUE, when it does not read.
std::string syslogTimestamp(std::string_view entryTS);

}  // namespace zx::ediscovery
