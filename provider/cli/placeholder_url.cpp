// make-url: the running provider's answer for the context menu, printed for a person.

#include <fmt/format.h>

#include "provider/cli/placeholder_commands.hpp"
#include "provider/cli/server_client.hpp"

namespace zx::skyfold::cli {

zx::Status printPlaceholderURL(std::ostream& out, const httptype::PlaceholderURL& links) {
  struct Item {
    std::string text;
    const char* failure;
  };
  std::vector<Item> items = {
      {"\n=== Placeholder URLs ===\n", "failed to print placeholder URLs header"},
      {fmt::format("FSType:  {}\n", links.FSType), "failed to print FSType"},
      {fmt::format("View URL:      {}\n", links.ViewURL), "failed to print View URL"},
      {fmt::format("Share URL:     {}\n", links.ShareURL), "failed to print Share URL"},
      {fmt::format("Copy Link URL: {}\n", links.CopyLinkURL), "failed to print Copy Link URL"},
      {"\n=== Lock State ===\n", "failed to print lock state header"},
  };
  if (links.IsLocked) {
    items.push_back({"Status: LOCKED\n", "failed to print locked status"});
    items.push_back({fmt::format("Locked by: {}\n", links.LockedBy), "failed to print locked by"});
  } else {
    items.push_back({"Status: UNLOCKED\n", "failed to print unlocked status"});
  }
  for (const auto& item : items)
    if (!(out << item.text << std::flush))
      return zx::fail(zx::Error(item.failure).wrap("failed to print placeholder URL"));
  return {};
}

zx::Status runMakeURL(const MakeURLOptions& o, std::ostream& out) {
  auto port = SkyfoldPort(o.zxMode);
  if (!port) return zx::fail(port.error());
  auto links = PlaceholderURLInfo(zx::Context(), o.userID, o.filepath, *port);
  if (!links) return zx::fail(links.error().wrap(fmt::format("failed to get placeholder info for {}", o.filepath)));
  return printPlaceholderURL(out, *links);
}

}  // namespace zx::skyfold::cli
