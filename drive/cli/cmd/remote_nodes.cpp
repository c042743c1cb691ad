// The remote listings: list-remote-nodes prints what the server holds for a collection or a
// directory; ls-url writes the same listing for a drive URL into CSV files, with each link's own
// URL so that the linked collection can be listed next.

#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/csv_files.hpp"
#include "drive/cli/cmd/drive_url.hpp"
#include "drive/cli/cmd/remote_listing.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

// Option values for both listing commands. Each command registers only the options it offers, and
// a field without an option keeps its default, as `url` does for list-remote-nodes.
struct listingFlags {
  std::string coll, dir, url = "unspecified", outputDir, format = "base64", filterType = "FILE, DIR, LINK";
  bool withFileLockInfo = false, withRelativePath = true, sortByPath = true;
};

// Adds the options both commands share. The parser keeps references to the fields of `f` and
// writes to them while parsing, so `f` must live that long; the shared_ptr held by each command's
// callback sees to it. The user goes into the shared `userID` variable instead of the struct.
void addListingFlags(CLI::App& cmd, listingFlags& f) {
  cmd.add_option("-u,--user", userID, "userID (required)")->required();
  cmd.add_option("-f,--format", f.format, fmt::format("{} or {}", "base64", "uuid"))->capture_default_str();
  cmd.add_option("-t,--filter-type", f.filterType, "filter type. Valid values: FILE, DIR, LINK")->capture_default_str();
  cmd.add_flag("--with-file-lock-info", f.withFileLockInfo, "print file node lock info");
  // Arguments left over after parsing do not make the command fail.
  cmd.allow_extras();
}

void runListRemoteNodes(const Invocation& inv, const listingFlags& f) {
  // Taken before configuration and client are set up, so the reported times include that work.
  // runLsURL does the same.
  const auto start = commandClock::now();
  const auto opt = newPrinterOption(f.format, f.filterType, f.withFileLockInfo, false, false);
  // All three writers exist whatever the filter says; a type that is filtered out is skipped by
  // the listing's own test of filter and count.
  infoWriters writers{newListingStdoutWriter(), newListingStdoutWriter(), newListingStdoutWriter()};
  auto config = commandConfig(inv.flags, inv.flags.mode);
  auto ws = makeWS(*config, userID);
  printSnapshot(*ws, f.coll, f.dir, opt, writers, config->LocalWebAddress(), start);
  ws->Stop();
  writers.Close();
}

void runLsURL(const Invocation& inv, const listingFlags& f) {
  const auto start = commandClock::now();
  const auto opt = newPrinterOption(f.format, f.filterType, f.withFileLockInfo, true, true);
  auto config = commandConfig(inv.flags, inv.flags.mode);
  auto ws = makeWS(*config, userID);
  // Needs the running client as well as the configuration, so it comes after both. It supplies the
  // collection and directory UUIDs that list-remote-nodes takes from its options.
  auto info = ExtractURLInfoFromURL(f.url, *ws, *config);
  if (!info) logging::UserField(userID).WithError(info.error()).Fatal(info.error().message());
  std::map<std::string, std::string> temporary;
  // The files start under temporary names because the listing's top name is known only once
  // printSnapshot has decrypted it. `temporary` carries the names over to the renaming step.
  auto writers = createTempCSVFiles(f.outputDir, userID, info->CollUUID, info->DirUUID, opt, temporary);
  const auto topName = printSnapshot(*ws, info->CollUUID, info->DirUUID, opt, writers, config->LocalWebAddress(), start);
  // Closing has to come before renaming, so that the files are complete and no longer held open
  // when their names change.
  writers.Close();
  renameCSVoutputFiles(f.outputDir, topName, temporary);
  ws->Stop();
}

}  // namespace

// The callbacks run during parsing, after this function has returned. They own their flags through
// a shared_ptr, but hold `inv` by reference, so it must outlive the parse. The status parameter
// stays unnamed because failures in these commands end the process instead of being reported
// through it.
void addRemoteNodeCommands(CLI::App& root, const Invocation& inv, Status&) {
  const std::string exe = "Zembrix_Client.exe";
  auto list = std::make_shared<listingFlags>();
  auto* listCmd = root.add_subcommand("list-remote-nodes", "List all nodes on the server for a specific collection.");
  listCmd->description(
      "List all nodes on the server for a specific collection. If no colllection UUID is provided, it will list all "
      "nodes in the user's default collection. If a collection UUID is provided, it will list all nodes in that "
      "collection. Important Note: this command only lists nodes in a single collection. If a subdirectory is link "
      "node, its children will not be listed.");
  // Numbered placeholders let the program and command names be used twice while being passed once.
  listCmd->footer(fmt::format(
      "1) list all nodes in a user's default collection:\n\t./{0} {1} -u <zembrix_user_id> \n\n2) list all nodes in a "
      "collection:\n\t./{0} {1} -u <zembrix_user_id> -c <coll UUID>\n\n",
      exe, "list-remote-nodes"));
  addListingFlags(*listCmd, *list);
  listCmd->add_option("-c,--collection-uuid", list->coll, "collection uuid");
  listCmd->add_option("-d,--dir-uuid", list->dir, "dir uuid");
  listCmd->callback([list, &inv] { runListRemoteNodes(inv, *list); });

  auto ls = std::make_shared<listingFlags>();
  auto* lsCmd = root.add_subcommand("ls-url", "List everything in the snapshot in a collection or a directory given a url.");
  lsCmd->description(
      "List everything in the snapshot in a collection or a directory given a url. Important Note: this command only "
      "lists nodes in a single collection. If a subdirectory is link node, its children will not be listed. The URL of "
      "the link nodes will be listed and the user can use this URL to list the nodes in the linked collection.");
  lsCmd->footer(fmt::format(
      "list all remote nodes in under the url:\n./{} {} -u <userID> -l <url> -o <output-csv-dir-path>", exe, "ls-url"));
  addListingFlags(*lsCmd, *ls);
  // Since the option is required, the default "unspecified" appears only in the help text and does
  // not reach the URL parser.
  lsCmd->add_option("-l,--url", ls->url, "url (required)")->required()->capture_default_str();
  lsCmd->add_option("-o,--output-csv-dir-path", ls->outputDir, "output csv directory path");
  // Accepted as the command always was; the listing is the same either way.
  lsCmd->add_flag("-r,--with-relative-path", ls->withRelativePath, "display relative path")->capture_default_str();
  lsCmd->add_flag("-s,--sort-by-path", ls->sortByPath, "sort by path for each page of the snapshot")
      ->capture_default_str();
  lsCmd->callback([ls, &inv] { runLsURL(inv, *ls); });
}

}  // namespace zx::cmd
