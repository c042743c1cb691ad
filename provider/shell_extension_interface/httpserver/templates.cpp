#include "provider/shell_extension_interface/httpserver/templates.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <ctemplate/template_cache.h>
#include <fmt/format.h>

namespace zx::skyfold::httpserver {
namespace {

struct templateSource {
  std::string name;  // the file's stem
  std::string text;
};

zx::Result<std::shared_ptr<const TemplateSet>> parseAll(const std::vector<templateSource>& sources) {
  auto cache = std::make_unique<ctemplate::TemplateCache>();
  for (const auto& source : sources)
    if (!cache->StringToTemplateCache(source.name, source.text, ctemplate::STRIP_BLANK_LINES))
      return zx::fail(fmt::format("template {} does not parse", source.name));
  cache->Freeze();
  return std::make_shared<const TemplateSet>(std::move(cache));
}

std::string stemOf(std::string_view name) { return std::filesystem::path(name).stem().string(); }

// The "*.tmpl" files of one folder, in name order; none found is a failure, as a template set
// without templates can render nothing.
zx::Status readFolder(const std::filesystem::path& folder, std::vector<templateSource>& sources) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".tmpl") files.push_back(entry.path());
  if (files.empty()) return zx::fail(fmt::format("no templates match {}/*.tmpl", folder.string()));
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return zx::fail(fmt::format("failed to read {}", file.string()));
    sources.push_back({file.stem().string(), std::move(text)});
  }
  return {};
}

}  // namespace

bool serveFromFilesystem() {
  const char* value = std::getenv(std::string(kNoEmbedStaticFiles).c_str());
  return value != nullptr && *value != '\0';
}

TemplateSet::TemplateSet(std::unique_ptr<ctemplate::TemplateCache> cache) : cache_(std::move(cache)) {}
TemplateSet::~TemplateSet() = default;

bool TemplateSet::expand(const std::string& name, const ctemplate::TemplateDictionary& data, std::string& out) const {
  // NoLoad: a name outside the set is an error, never a file looked for on disk.
  return cache_->ExpandNoLoad(name, ctemplate::STRIP_BLANK_LINES, &data, nullptr, &out);
}

zx::Result<std::shared_ptr<const TemplateSet>> initTelemetryTemplates() {
  std::vector<templateSource> sources;
  for (const auto& file : telemetryTemplatesFS())
    if (file.name.ends_with(".tmpl")) sources.push_back({stemOf(file.name), std::string(file.data)});
  auto set = parseAll(sources);
  if (!set) return zx::fail(set.error().wrap("failed to parse telemetry templates"));
  return set;
}

zx::Result<std::shared_ptr<const TemplateSet>> loadTemplatesFromFilesystem(const std::string& root) {
  const std::filesystem::path templates = std::filesystem::path(root) / "templates";
  std::vector<templateSource> sources;
  if (auto read = readFolder(templates, sources); !read)
    return zx::fail(read.error().wrap("failed to parse templates from filesystem"));
  if (auto read = readFolder(templates / "partials", sources); !read)
    return zx::fail(read.error().wrap("failed to parse partial templates from filesystem"));
  auto set = parseAll(sources);
  if (!set) return zx::fail(set.error().wrap("failed to parse templates from filesystem"));
  return set;
}

zx::Status renderTemplate(net::HttpResponse& w, const std::string& name, const ctemplate::TemplateDictionary& data,
                          const TemplateSet& set) {
  const TemplateSet* use = &set;
  std::shared_ptr<const TemplateSet> fromDisk;
  if (serveFromFilesystem()) {
    auto loaded = loadTemplatesFromFilesystem(std::string(kTelemetryFilesRoot));
    if (!loaded) return zx::fail(loaded.error().wrap("failed to load templates from filesystem"));
    fromDisk = std::move(*loaded);
    use = fromDisk.get();
  }
  std::string out;
  if (!use->expand(name, data, out))
    return zx::fail(zx::Error(fmt::format("template {} is not defined or failed", name))
                        .wrap("failed to execute template " + name));
  w.body = std::move(out);
  return {};
}

}  // namespace zx::skyfold::httpserver
