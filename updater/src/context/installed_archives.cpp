#include "updater/src/context/installed_archives.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "updater/src/context/os_text.hpp"
#include "updater/src/context/store_file.hpp"

namespace zx::updater::context {
namespace {

Result<std::vector<InstalledArchive>> load(const UpdaterContext& ctx) {
  auto text = read_store_file(ctx.archives_path);
  if (!text) return fail(text.error());
  std::vector<InstalledArchive> out;
  if (!*text) return out;
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return fail("failed deserialize archives from store");
  for (const auto& entry : doc) {
    if (!entry.is_object() || !entry.value("name", nlohmann::json()).is_string() ||
        !entry.value("version", nlohmann::json()).is_string() || !entry.value("sha256", nlohmann::json()).is_string())
      return fail("failed deserialize archives from store");
    auto version = Version::parse(entry["version"].get<std::string>());
    if (!version) return fail(version.error().wrap("failed deserialize archives from store"));
    out.push_back({entry["name"].get<std::string>(), *version, entry["sha256"].get<std::string>()});
  }
  return out;
}

}  // namespace

Result<std::optional<InstalledArchive>> archive_taken_for_other(const UpdaterContext& ctx, const PackageInfo& offered,
                                                                std::string_view sha256) {
  auto kept = load(ctx);
  if (!kept) return fail(kept.error());
  for (const auto& a : *kept) {
    if (a.sha256 == sha256 && (a.name != offered.name || a.version != offered.version)) return a;
  }
  return std::optional<InstalledArchive>();
}

Status remember_archive(const UpdaterContext& ctx, const PackageInfo& package, std::string_view sha256) {
  auto kept = load(ctx);
  if (!kept) return fail(kept.error());
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& a : *kept) {
    if (a.sha256 == sha256 && a.name == package.name && a.version == package.version) return {};
    doc.push_back({{"name", a.name}, {"version", a.version.to_string()}, {"sha256", a.sha256}});
  }
  doc.push_back({{"name", package.name}, {"version", package.version.to_string()}, {"sha256", std::string(sha256)}});
  std::error_code ec;
  std::filesystem::create_directories(ctx.store_dir, ec);
  if (ec) return fail(os_text(ec));
  if (auto st = replace_store_file(ctx.archives_path, doc.dump()); !st)
    return fail(st.error().wrap_as("failed to write archives to store"));
  return {};
}

}  // namespace zx::updater::context
