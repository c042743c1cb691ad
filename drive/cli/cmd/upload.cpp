// The upload command: copies local files and folder trees into one of the user's collections,
// talking to the collection server directly with the user's keys.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/session.hpp"
#include "drive/cli/cmd/upload_progress.hpp"
#include "drive/cli/upload/session.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

namespace fs = std::filesystem;

struct uploadFlags {
  std::string userID;
  std::string source;
  std::string dest;
  bool create = false;
  bool localSync = false;
  unsigned numWorkers = 4;
  bool skipVerify = false;
  bool verbose = false;
  std::vector<std::string> extraSources;
};

constexpr const char* kUploadExample =
    "1) upload to a user's default collection:\n\t./{0} upload -u <zembrix_user_id> -s <path_to_file_or_folder>\n\n"
    "2) upload to a user's specified collection (the target collection must already exist):\n\t./{0} upload -u "
    "<zembrix_user_id> -s <path_to_file_or_folder> -d <target_collection>\n\n"
    "3) upload to a user's specified collection (create the target collection if it does not exist):\n\t./{0} upload "
    "-c -u <zembrix_user_id> -s <path_to_file_or_folder> -d <target_collection>\n\n"
    "4) enable local sync for the newly uploaded items:\n\t./{0} upload ... --localsync";

// Each proxy's HTTP and HTTPS address in braces, without any user:password part: a proxy's
// credentials stay out of the terminal and the log.
std::string proxyList(const std::vector<util::Proxies>& proxies) {
  std::string out = "[";
  for (const auto& p : proxies) {
    if (out.size() > 1) out += " ";
    out += fmt::format("{{{} {}}}", logging::RedactURLUserInfo(p.HTTP), logging::RedactURLUserInfo(p.HTTPS));
  }
  return out + "]";
}

// "dir/*": every entry of dir, by name; otherwise the positional arguments, then the flag's path.
Result<std::vector<std::string>> uploadSources(const uploadFlags& f) {
  const fs::path source(f.source);
  if (source.filename() != "*") {
    auto sources = f.extraSources;
    sources.push_back(f.source);
    return sources;
  }
  const fs::path folder = source.parent_path();
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail(Error(fmt::format("open {}: {}", folder.string(), ec.message())));
  std::sort(names.begin(), names.end());
  std::vector<std::string> sources;
  for (const auto& n : names) sources.push_back((folder / n).string());
  return sources;
}

std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// "upload finished with N failures: " and the first failure's reason on the first line, the next
// ones under it, and how many more the command log holds.
Error failedUpload(std::uint64_t failures, const cli::upload::failureList::kept& reasons) {
  std::string text = fmt::format("upload finished with {} failures", failures);
  for (std::size_t i = 0; i < reasons.lines.size(); ++i) text += (i == 0 ? ": " : "\n  ") + reasons.lines[i];
  if (failures > reasons.failures)
    text += fmt::format("\n  and {} more, each in the command log", failures - reasons.failures);
  return Error(std::move(text));
}

Status runUpload(const Invocation& inv, const uploadFlags& f) {
  const Flags& root = inv.flags;
  printStartLines(root.mode, root.logDir);
  auto config = commandConfig(root, root.mode);
  auto log = logging::UserField(f.userID);

  auto proxies = cryptorequest::FetchProxies(config->CryptoAddress(), config->BackendWSAddress(), f.userID);
  if (proxies) {
    config->SetProxies(*proxies);
  } else {
    log.WithError(proxies.error()).Error("unable to fetch the proxies");
  }

  auto session = startSession(root, "upload", f.userID, f.verbose);
  log = log.WithField("id", session.id);

  std::string dst = "user's default collection";
  if (!f.dest.empty()) {
    if (auto st = cli::upload::IsNameSanitized(fs::path(f.dest).filename().string()); !st) return st;
    dst = f.dest;
  }
  const auto starting = fmt::format("*** Starting an upload session: proxies={}, commit={} id={} user={} src={} dst={} ...",
                                    proxyList(config->Proxies()), inv.build.commit, session.id, f.userID, f.source, dst);
  std::cout << starting << std::endl;
  logging::UserField(f.userID).Info(starting);

  auto opened = cli::upload::NewSession(session.cancelCtx, *config, f.userID, f.dest, f.create, f.localSync,
                                        session.id, f.numWorkers);
  if (!opened) {
    log.WithField("err", opened.error()).Error("failed to start a new upload session");
    return fail(opened.error());
  }
  auto& uploadSession = **opened;
  auto statusLine = uploadStatusLine::ForStderr(*uploadSession.Uploader);
  // The session's workers report to the status line until the teardown has joined them.
  auto finish = [&](Status st) {
    uploadSession.Teardown(f.userID);
    statusLine.reset();
    return st;
  };

  auto sources = uploadSources(f);
  if (!sources) {
    log.WithField("err", sources.error()).Error("failed to read directory");
    return finish(fail(sources.error()));
  }
  std::cout << "sources: " << bracketed(*sources) << std::endl;

  auto executed = uploadSession.Uploader->Execute(session.id, *sources, collection::ID{}, f.localSync, f.skipVerify);
  if (!executed) log.WithField("err", executed.error()).Error("upload session ended with an error");
  // A source that failed, or a file or folder that failed after every try, is a failed upload
  // for whatever started the command.
  const auto failures = uploadSession.Uploader->Summary().Counts().failures();
  if (failures > 0) return finish(fail(failedUpload(failures, uploadSession.Uploader->FirstFailures())));
  if (!executed) return finish(fail(executed.error()));
  return finish({});
}

}  // namespace

void addUploadCommand(CLI::App& root, const Invocation& inv, Status& outcome) {
  auto f = std::make_shared<uploadFlags>();
  auto* sub = root.add_subcommand("upload", "Upload the input folder or file into the user's specified collection");
  sub->footer("Examples:\n" + fmt::format(kUploadExample, "Zembrix_Client.exe"));
  sub->add_option("-u,--user", f->userID, "userID (required)")->required();
  sub->add_option("-s,--source", f->source, "source (required)")->required();
  sub->add_option("-d,--dest", f->dest, "destination (default=user's default collection)");
  sub->add_flag("-c,--create", f->create, "create target collection if it doesn't exist (default=false)");
  sub->add_flag("--localsync", f->localSync, "enable local sync for the newly uploaded target (default=false)");
  sub->add_option("-n,--numworkers", f->numWorkers, "number of ws connections for the upload queue (max=10)")
      ->capture_default_str();
  sub->add_flag("--skipverify", f->skipVerify,
                "don't verify the integrity of the file names that already exist (default=false)");
  sub->add_flag("--verbose", f->verbose);
  sub->add_option("sources", f->extraSources)->group("");
  sub->callback([f, &inv, &outcome] { outcome = runUpload(inv, *f); });
}

}  // namespace zx::cmd
