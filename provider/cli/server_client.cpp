#include "provider/cli/server_client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "provider/drive_interface/drivehttp/transport.hpp"
#include "provider/shell_extension_interface/httpserver/server.hpp"

namespace zx::skyfold::cli {
namespace {

drivehttp::Form userAndPath(std::string_view userID, std::string_view path) {
  return {{"user_id", std::string(userID)}, {"path", std::string(path)}};
}

template <class T>
zx::Result<T> placeholderRecord(const zx::Context& ctx, std::string_view userID, std::string_view path, int port,
                                std::string_view endpoint) {
  auto record = HTTPReturn<T>(ctx, userAndPath(userID, path), kServerBaseAddress, port, endpoint);
  if (!record) return zx::fail(record.error().wrap(fmt::format("httpPlaceholderInfo failed for path {}", path)));
  return record;
}

}  // namespace

std::string ServerAddress(std::string_view baseAddress, int port) { return fmt::format("{}:{}", baseAddress, port); }

zx::Result<int> SkyfoldPort(const std::string& mode) {
  auto port = httpserver::GetSkyfoldPort(mode);
  if (!port) return zx::fail(port.error().wrap("failed to get skyfold port"));
  return port;
}

zx::Status Call(const zx::Context& ctx, const drivehttp::Form& fields, int port, std::string_view endpoint) {
  if (auto done = drivehttp::CallHTTPNoRetBody(ctx, fields, ServerAddress(kServerBaseAddress, port), endpoint); !done)
    return zx::fail(done.error().wrap("HTTP call failed"));
  return {};
}

template <class T>
zx::Result<T> HTTPReturn(const zx::Context& ctx, const drivehttp::Form& fields, std::string_view baseAddress, int port,
                         std::string_view endpoint) {
  auto body = drivehttp::CallHTTPEndByte(ctx, fields, ServerAddress(baseAddress, port), endpoint);
  if (!body) return zx::fail(body.error().wrap("failed to call HTTP endpoint"));
  try {
    return nlohmann::ordered_json::parse(*body).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return zx::fail(zx::Error(e.what()).wrap("failed to Unmarshal"));
  }
}

template zx::Result<httptype::EntryInfo> HTTPReturn(const zx::Context&, const drivehttp::Form&, std::string_view, int,
                                                    std::string_view);
template zx::Result<httptype::StandardInfo> HTTPReturn(const zx::Context&, const drivehttp::Form&, std::string_view,
                                                       int, std::string_view);
template zx::Result<httptype::IsPlaceholderResponse> HTTPReturn(const zx::Context&, const drivehttp::Form&,
                                                                std::string_view, int, std::string_view);
template zx::Result<httptype::PlaceholderURL> HTTPReturn(const zx::Context&, const drivehttp::Form&, std::string_view,
                                                         int, std::string_view);
template zx::Result<httptype::RestoreResponse> HTTPReturn(const zx::Context&, const drivehttp::Form&, std::string_view,
                                                          int, std::string_view);

zx::Result<httptype::PlaceholderURL> PlaceholderURLInfo(const zx::Context& ctx, std::string_view userID,
                                                        std::string_view path, int port) {
  return placeholderRecord<httptype::PlaceholderURL>(ctx, userID, path, port, "/shellextension/placeholder/info/get");
}

zx::Result<httptype::EntryInfo> PlaceholderInfo(const zx::Context& ctx, std::string_view userID, std::string_view path,
                                                int port) {
  return placeholderRecord<httptype::EntryInfo>(ctx, userID, path, port, "/placeholder/info");
}

zx::Result<httptype::StandardInfo> PlaceholderStandardInfo(const zx::Context& ctx, std::string_view userID,
                                                           std::string_view path, int port) {
  return placeholderRecord<httptype::StandardInfo>(ctx, userID, path, port, "/placeholder/standard_info");
}

zx::Result<bool> IsPlaceholder(const zx::Context& ctx, std::string_view userID, std::string_view path, int port) {
  auto reply =
      HTTPReturn<httptype::IsPlaceholderResponse>(ctx, userAndPath(userID, path), kServerBaseAddress, port, "/is_placeholder");
  if (!reply) return zx::fail(reply.error().wrap(fmt::format("httpIsPlaceholder failed for path {}", path)));
  return reply->IsPlaceholder;
}

}  // namespace zx::skyfold::cli
