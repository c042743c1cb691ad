#pragma once

// The diagnostics pages' templates: HTML fragments with context-aware escaping (each value is
// escaped for where it lands: text, attribute, URL or script), one template per file, named after
// the file. Built into the program; with No_EMBED_STATIC_FILES set they are read from the working
// folder on every render, so that edits show without a restart.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <ctemplate/template_dictionary.h>

#include "common/embedded_file.hpp"
#include "common/error.hpp"
#include "common/net/http_server.hpp"

namespace ctemplate {
class TemplateCache;
}

namespace zx::skyfold::httpserver {

// The built-in files: "templates/*.tmpl", "templates/partials/*.tmpl" and "static/...".
std::span<const zx::EmbeddedFile> telemetryTemplatesFS();
std::span<const zx::EmbeddedFile> telemetryStaticFS();

inline constexpr std::string_view kTelemetryFilesRoot = "shell_extension_interface/httpserver";
inline constexpr std::string_view kNoEmbedStaticFiles = "No_EMBED_STATIC_FILES";
// Set to a non-empty value: pages and static files come from the working folder.
bool serveFromFilesystem();

class TemplateSet {
 public:
  explicit TemplateSet(std::unique_ptr<ctemplate::TemplateCache> cache);
  ~TemplateSet();
  // Renders the named template with its data; false when it is not in the set or fails.
  bool expand(const std::string& name, const ctemplate::TemplateDictionary& data, std::string& out) const;

 private:
  std::unique_ptr<ctemplate::TemplateCache> cache_;
};

// The built-in set.
zx::Result<std::shared_ptr<const TemplateSet>> initTelemetryTemplates();
// The set under `root`: its "templates/*.tmpl" then "templates/partials/*.tmpl".
zx::Result<std::shared_ptr<const TemplateSet>> loadTemplatesFromFilesystem(const std::string& root);

// Writes the named template into the reply's body; the body is left alone on failure.
zx::Status renderTemplate(net::HttpResponse& w, const std::string& name, const ctemplate::TemplateDictionary& data,
                          const TemplateSet& set);

}  // namespace zx::skyfold::httpserver
