#include "updater/src/context/json_writer.hpp"

#include <nlohmann/json.hpp>

#include "updater/src/context/names.hpp"

namespace zx::updater::context {
namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json optional(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json to_json(const UpdatePreferences& p) {
  return ordered_json{{"frequency", p.frequency}, {"max_attempts", p.max_attempts}};
}

ordered_json to_json(const Package& p) { return ordered_json{{"name", p.name}, {"channel", optional(p.channel)}}; }

ordered_json to_json(const Action& a) {
  const ExtendedPackageMetadata& m = a.package.metadata;
  ordered_json metadata{{"filetype", std::string(json_name(m.filetype))},
                        {"signature", m.signature},
                        {"entryscript", m.entryscript},
                        {"build_id", m.build_id}};
  ordered_json package{{"name", a.package.name},
                       {"version", a.package.version.to_string()},
                       {"link", a.package.link},
                       {"metadata", std::move(metadata)}};
  return ordered_json{{"action", std::string(tag_text(a.kind))}, {"time", a.time}, {"package", std::move(package)}};
}

// Texts are bytes to this writer: an invalid UTF-8 sequence is replaced rather than thrown on.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

template <class T>
std::string list_to_json(const std::vector<T>& items) {
  ordered_json array = ordered_json::array();
  for (const T& item : items) array.push_back(to_json(item));
  return dump(array);
}

}  // namespace

std::string config_to_json(const Config& c) {
  ordered_json update = c.update ? to_json(*c.update) : ordered_json(nullptr);
  return dump(ordered_json{{"channel", c.channel}, {"registry", c.registry}, {"update", std::move(update)}});
}

std::string packages_to_json(const std::vector<Package>& packages) { return list_to_json(packages); }
std::string journal_to_json(const std::vector<Action>& journal) { return list_to_json(journal); }

}  // namespace zx::updater::context
