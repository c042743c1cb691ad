#include "provider/shell_extension_interface/httpserver/static_files.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <locale>
#include <map>
#include <set>
#include <sstream>

#include <ctemplate/template_cache.h>
#include <date/date.h>
#include <fmt/format.h>

#include "common/digest.hpp"
#include "provider/shell_extension_interface/httpserver/router.hpp"
#include "provider/shell_extension_interface/httpserver/templates.hpp"

namespace zx::skyfold::httpserver {
namespace {

namespace stdfs = std::filesystem;

std::string contentTypeOf(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types{
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"},
      {".LICENSE", "text/plain; charset=utf-8"},
  };
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto found = types.find(name.substr(dot));
  return found == types.end() ? "application/octet-stream" : found->second;
}

std::string httpDate(std::int64_t unixSeconds) {
  return date::format("%a, %d %b %Y %H:%M:%S GMT", date::sys_seconds(std::chrono::seconds(unixSeconds)));
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  std::tm parts{};
  in >> std::get_time(&parts, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&parts));
}

std::string etagOf(const std::string& data) { return "\"" + digest::sha256_hex(data).substr(0, 16) + "\""; }

bool etagListHas(std::string_view list, std::string_view etag) {
  if (list == "*") return true;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view one = list.substr(start, comma - start);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == etag) return true;
    start = comma + 1;
  }
  return false;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct byteRange {
  std::uint64_t first = 0, last = 0;
};
// One "bytes=" range within size; nullopt for a header that asks for the whole (several ranges
// or a form not understood), an empty first for one that lies outside.
std::optional<std::optional<byteRange>> rangeOf(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view asked = header.substr(6);
  if (asked.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = asked.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto from = asked.substr(0, dash), to = asked.substr(dash + 1);
  if (from.empty()) {
    auto suffix = number(to);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return std::optional<byteRange>();
    return std::optional<byteRange>(byteRange{size - std::min(*suffix, size), size - 1});
  }
  auto first = number(from);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    auto end = number(to);
    if (!end || *end < *first) return std::nullopt;
    last = std::min(*end, last);
  }
  if (*first >= size) return std::optional<byteRange>();
  return std::optional<byteRange>(byteRange{*first, last});
}

// A folder's listing as file servers write it: one link per entry.
std::string listingOf(const std::vector<std::string>& entries) {
  static const char* kListing =
      "{{%AUTOESCAPE context=\"HTML\"}}<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n{{#ENTRY}}<a href=\"{{NAME}}\">{{NAME}}</a>\n{{/ENTRY}}</pre>\n";
  static const std::unique_ptr<ctemplate::TemplateCache> cache = [] {
    auto made = std::make_unique<ctemplate::TemplateCache>();
    made->StringToTemplateCache("static_listing", kListing, ctemplate::DO_NOT_STRIP);
    made->Freeze();
    return made;
  }();
  ctemplate::TemplateDictionary data("static_listing");
  for (const auto& entry : entries) data.AddSectionDictionary("ENTRY")->SetValue("NAME", entry);
  std::string out;
  cache->ExpandNoLoad("static_listing", ctemplate::DO_NOT_STRIP, &data, nullptr, &out);
  return out;
}

net::HttpResponse notFound() { return net::HttpResponse::Text(404, "404 page not found\n"); }

}  // namespace

StaticSource embeddedStaticSource(std::span<const zx::EmbeddedFile> files, std::string_view folder) {
  const std::string prefix = std::string(folder) + "/";
  auto byName = std::make_shared<std::map<std::string, std::shared_ptr<const std::string>>>();
  for (const auto& file : files)
    if (file.name.starts_with(prefix))
      byName->emplace(std::string(file.name.substr(prefix.size())), std::make_shared<const std::string>(file.data));
  StaticSource source;
  source.file = [byName](const std::string& name) -> std::optional<StaticFile> {
    auto found = byName->find(name);
    if (found == byName->end()) return std::nullopt;
    return StaticFile{found->second, 0};
  };
  source.list = [byName](const std::string& folder) -> std::optional<std::vector<std::string>> {
    std::set<std::string> entries;
    for (const auto& [name, data] : *byName) {
      if (!name.starts_with(folder)) continue;
      const std::string rest = name.substr(folder.size());
      const auto slash = rest.find('/');
      entries.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
    }
    if (entries.empty()) return std::nullopt;
    return std::vector<std::string>(entries.begin(), entries.end());
  };
  return source;
}

StaticSource folderStaticSource(std::string root) {
  StaticSource source;
  source.file = [root](const std::string& name) -> std::optional<StaticFile> {
    const stdfs::path file = stdfs::path(root) / name;
    std::error_code ec;
    if (!stdfs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    auto data = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto modified = std::chrono::file_clock::to_sys(stdfs::last_write_time(file, ec));
    return StaticFile{std::move(data),
                      std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch()).count()};
  };
  source.list = [root](const std::string& folder) -> std::optional<std::vector<std::string>> {
    std::error_code ec;
    const stdfs::path dir = stdfs::path(root) / folder;
    if (!stdfs::is_directory(dir, ec)) return std::nullopt;
    std::set<std::string> entries;
    for (const auto& entry : stdfs::directory_iterator(dir, ec))
      entries.insert(entry.path().filename().string() + (entry.is_directory(ec) ? "/" : ""));
    return std::vector<std::string>(entries.begin(), entries.end());
  };
  return source;
}

net::HttpResponse serveStatic(const StaticSource& source, const net::HttpRequest& request) {
  const std::string_view raw = std::string_view(request.target).substr(0, request.target.find('?'));
  if (!request.path.starts_with(kStaticPrefix) || !raw.starts_with(kStaticPrefix)) return notFound();
  // The decoded rest in clean form, so that an encoded ".." cannot climb out of the folder.
  std::string name = cleanURLPath("/" + request.path.substr(kStaticPrefix.size())).substr(1);
  const bool head = request.method == "HEAD";

  if (name.empty() || name.ends_with('/')) {
    auto entries = source.list(name);
    if (!entries) return notFound();
    net::HttpResponse listing{200, {}, head ? "" : listingOf(*entries), {}};
    listing.headers.set("Content-Type", "text/html; charset=utf-8");
    return listing;
  }
  auto file = source.file(name);
  if (!file) {
    if (source.list(name + "/")) {
      net::HttpResponse moved{301, {}, {}, {}};
      moved.headers.set("Location", name.substr(name.rfind('/') + 1) + "/");
      return moved;
    }
    return notFound();
  }

  net::HttpResponse w{200, {}, {}, {}};
  const std::string etag = etagOf(*file->data);
  w.headers.set("ETag", etag);
  if (file->modifiedUnixSeconds > 0) w.headers.set("Last-Modified", httpDate(file->modifiedUnixSeconds));
  w.headers.set("Accept-Ranges", "bytes");
  w.headers.set("Content-Type", contentTypeOf(name));

  if (auto match = request.headers.get("If-None-Match")) {
    if (etagListHas(*match, etag)) return {304, w.headers, {}, {}};
  } else if (auto since = request.headers.get("If-Modified-Since"); since && file->modifiedUnixSeconds > 0) {
    if (auto at = parseHTTPDate(*since); at && file->modifiedUnixSeconds <= *at) return {304, w.headers, {}, {}};
  }

  const std::uint64_t size = file->data->size();
  auto range = request.headers.get("Range");
  // A range holds only while the file is still the one the client has (If-Range).
  if (auto ifRange = request.headers.get("If-Range"); range && ifRange && *ifRange != etag) range.reset();
  if (range) {
    if (auto wanted = rangeOf(*range, size)) {
      if (!*wanted) {
        w.status = 416;
        w.headers.set("Content-Range", fmt::format("bytes */{}", size));
        return w;
      }
      const auto [first, last] = **wanted;
      w.status = 206;
      w.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
      if (!head) w.body = file->data->substr(first, last - first + 1);
      return w;
    }
  }
  if (!head) w.shared_body = file->data;
  return w;
}

void registerStaticFileServer(Router& router, const zx::log::Entry& log) {
  StaticSource source;
  if (serveFromFilesystem()) {
    const std::string folder = std::string(kTelemetryFilesRoot) + "/static";
    log.WithField("path", folder).Info(fmt::format("Serving static files from filesystem: {}", folder));
    source = folderStaticSource(folder);
  } else {
    source = embeddedStaticSource(telemetryStaticFS(), "static");
    if (!source.list("")) {
      log.WithError(zx::Error("no built-in static files")).Error("Failed to create static file sub-filesystem");
      return;
    }
  }
  router.handleRaw(std::string(kStaticPrefix) + "*", [source = std::move(source)](const net::HttpRequest& request) {
    return serveStatic(source, request);
  });
}

}  // namespace zx::skyfold::httpserver
