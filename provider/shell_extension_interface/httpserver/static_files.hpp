#pragma once

// The diagnostics pages' style sheets and scripts under "/telemetry/static/": built in, or read
// from the working folder with No_EMBED_STATIC_FILES set. Served as a file server serves them:
// content type from the name, ETag and Last-Modified with their conditional requests, one byte
// range, and folder listings.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/embedded_file.hpp"
#include "common/log/logger.hpp"
#include "common/net/http_server.hpp"

namespace zx::skyfold::httpserver {

class Router;

inline constexpr std::string_view kStaticPrefix = "/telemetry/static/";

// Where the files come from, by their slash path below the static folder ("" is the folder).
struct StaticFile {
  std::shared_ptr<const std::string> data;
  std::int64_t modifiedUnixSeconds = 0;  // 0: not known
};
struct StaticSource {
  std::function<std::optional<StaticFile>(const std::string& name)> file;
  // The entries of a folder (folders with a trailing slash); none when it is no folder.
  std::function<std::optional<std::vector<std::string>>(const std::string& folder)> list;
};
StaticSource embeddedStaticSource(std::span<const zx::EmbeddedFile> files, std::string_view folder);
StaticSource folderStaticSource(std::string root);

// The answer for one request below the prefix.
net::HttpResponse serveStatic(const StaticSource& source, const net::HttpRequest& request);

void registerStaticFileServer(Router& router, const zx::log::Entry& log);

}  // namespace zx::skyfold::httpserver
