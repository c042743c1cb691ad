#include "updater/src/context/diagnostic_text.hpp"

#include <cmath>

#include <fmt/format.h>
#include <utf8proc.h>

#include "common/error_report.hpp"
#include "common/utf8.hpp"
#include "updater/src/context/json_cursor.hpp"
#include "updater/src/context/names.hpp"

namespace zx::updater::context {
namespace {

bool needs_unicode_escape(std::int32_t cp) {
  const utf8proc_property_t* prop = utf8proc_get_property(cp);
  if (prop->boundclass == UTF8PROC_BOUNDCLASS_EXTEND) return true;
  switch (prop->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return cp != ' ';
    default:
      return false;
  }
}

// A record's fields as "Name { a: 1, b: 2 }".
class Fields {
 public:
  explicit Fields(std::string_view name) : out_(std::string(name) + " {") {}
  Fields& add(std::string_view key, const std::string& value) {
    out_ += fmt::format("{} {}: {}", first_ ? "" : ",", key, value);
    first_ = false;
    return *this;
  }
  std::string done() { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

template <class Metadata>
std::string metadata_diagnostic(std::string_view name, const Metadata& m) {
  return Fields(name)
      .add("filetype", std::string(diagnostic_name(m.filetype)))
      .add("signature", quote_text(m.signature))
      .add("entryscript", quote_text(m.entryscript))
      .add("build_id", std::to_string(m.build_id))
      .done();
}

template <class Info>
std::string info_diagnostic(std::string_view name, const Info& p) {
  return Fields(name)
      .add("name", quote_text(p.name))
      .add("version", to_diagnostic(p.version))
      .add("link", quote_text(p.link))
      .add("metadata", to_diagnostic(p.metadata))
      .done();
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    std::int32_t cp = 0;
    std::size_t n = utf8::Decode(text, cp);
    if (n == 0) {  // not UTF-8: shown as the replacement character, as a lossy reader would
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) out += fmt::format("\\u{{{:x}}}", cp);
        else out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out + "\"";
}

std::string diagnostic_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return shortest_double(value);
}

std::string to_diagnostic(const Version& v) {
  Fields f("Version");
  f.add("major", std::to_string(v.major)).add("minor", std::to_string(v.minor)).add("patch", std::to_string(v.patch));
  if (!v.pre.empty()) f.add("pre", "Prerelease(" + quote_text(v.pre) + ")");
  if (!v.build.empty()) f.add("build", "BuildMetadata(" + quote_text(v.build) + ")");
  return f.done();
}

std::string to_diagnostic(const UpdatePreferences& p) {
  return Fields("UpdatePreferences")
      .add("frequency", std::to_string(p.frequency))
      .add("max_attempts", std::to_string(p.max_attempts))
      .done();
}

std::string to_diagnostic(const Config& c) {
  return Fields("Config")
      .add("channel", quote_text(c.channel))
      .add("registry", quote_text(c.registry))
      .add("update", to_diagnostic(c.update))
      .done();
}

std::string to_diagnostic(const Package& p) {
  return Fields("Package").add("name", quote_text(p.name)).add("channel", to_diagnostic(p.channel)).done();
}

std::string to_diagnostic(const PackageMetadata& m) { return metadata_diagnostic("PackageMetadata", m); }
std::string to_diagnostic(const ExtendedPackageMetadata& m) { return metadata_diagnostic("ExtendedPackageMetadata", m); }
std::string to_diagnostic(const PackageInfo& p) { return info_diagnostic("PackageInfo", p); }
std::string to_diagnostic(const ExtendedPackageInfo& p) { return info_diagnostic("ExtendedPackageInfo", p); }

std::string to_diagnostic(const Action& a) {
  return Fields(variant_name(a.kind))
      .add("time", diagnostic_double(a.time))
      .add("package", to_diagnostic(a.package))
      .done();
}

std::string err_diagnostic(const Error& error) { return "Err(" + full_error_text(error) + ")"; }

}  // namespace zx::updater::context
