#include "provider/drive_interface/drivehttp/stream.hpp"

#include <fmt/format.h>

#include "provider/drive_interface/drivehttp/form.hpp"

namespace zx::skyfold::drivehttp {

StreamHeaders prepareStreamBlocksHeader(std::string_view userID, std::string_view requestID, std::string_view collUUID,
                                        std::string_view fileUUID, std::string_view version) {
  return {{"X-User-Id", std::string(userID)},
          {"X-Request-Id", std::string(requestID)},
          {"X-Coll-Uuid", std::string(collUUID)},
          {"X-File-Uuid", std::string(fileUUID)},
          {"X-File-Version", std::string(version)}};
}

Result<std::unique_ptr<net::WsConnection>> connectStreamFile(const ZxConfig& config, const StreamHeaders& headers) {
  // "localhost" may resolve to ::1 first, where the drive client does not listen; its Host
  // check admits the address as well as the name.
  const std::string url = fmt::format("ws://127.0.0.1:{}/stream_blocks", config.DriveDaemonPort);
  net::WsDialOptions options;
  options.headers.emplace_back("Origin", config.LocalWebappAddress);
  for (const auto& [name, value] : headers) options.headers.emplace_back(name, value);
  // The next blocks come in while the caller writes this one into the file, so that the
  // stream and the disk work side by side; two blocks waiting bound what that holds.
  options.read_ahead_bytes = 2 * kStreamBlockUnit;
  auto conn = net::ws_dial(url, options);
  if (!conn) {
    return std::unexpected(conn.error()
                               .wrap("Error connecting to websocket")
                               .wrap("failed to connect to /stream_blocks for streaming file download"));
  }
  return conn;
}

Result<std::unique_ptr<net::WsConnection>> SubscribeStreamFile(const ZxConfig& config, std::string_view,
                                                               std::string_view userID, std::string_view requestID,
                                                               const cldapi::EntryInfoRequest& entry) {
  const auto headers = prepareStreamBlocksHeader(userID, requestID, UUIDText(entry.Info.CollUUID),
                                                 UUIDText(entry.Info.EntryUUID), Base64URL(entry.Info.Version));
  return connectStreamFile(config, headers);
}

}  // namespace zx::skyfold::drivehttp
