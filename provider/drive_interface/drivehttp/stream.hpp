#pragma once

// The drive client's block stream of one file: binary StreamBlockEvent messages until the one
// flagged last, each block placed at its index times 2 MiB; the reader then sends "done".

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/net/websocket.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"

namespace zx::skyfold::drivehttp {

inline constexpr std::size_t kStreamBlockUnit = 2 * 1024 * 1024;

using StreamHeaders = std::map<std::string, std::string>;

// The local path is the caller's and is not sent. The caller owns the connection.
Result<std::unique_ptr<net::WsConnection>> SubscribeStreamFile(const ZxConfig& config, std::string_view localPath,
                                                               std::string_view userID, std::string_view requestID,
                                                               const cldapi::EntryInfoRequest& entry);

StreamHeaders prepareStreamBlocksHeader(std::string_view userID, std::string_view requestID, std::string_view collUUID,
                                        std::string_view fileUUID, std::string_view version);
Result<std::unique_ptr<net::WsConnection>> connectStreamFile(const ZxConfig& config, const StreamHeaders& headers);

}  // namespace zx::skyfold::drivehttp
