// doctor: which entries of a user's drive folder are still syncing or failed to sync, as the
// running daemon's entry-state tracker sees them, once or every 3 seconds, breadth-first or as
// a tree walk, on the terminal or into a CSV file.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/csv_files.hpp"
#include "drive/cli/cmd/doctor.hpp"
#include "drive/cli/cmd/json_fields.hpp"
#include "drive/cli/cmd/output.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

struct doctorSettings {
  bool includeTree = true;
  std::string dirPath;
  bool excludeSynced = true;
  bool fullPath = false;
  bool depthFirst = false;
  bool wait = false;
  bool printElapsedTime = false;
  std::string outputDir;
};

// The shortest decimal text that reads back to the same number.
std::string progress(const json& v) {
  auto it = v.find("AvgProgress");
  return fmt::format("{}", it != v.end() && it->is_number() ? it->get<double>() : 0.0);
}
std::string errorText(const json& v) {
  auto it = v.find("Error");
  return it == v.end() ? "null" : it->dump();
}

struct counts {
  std::int64_t synced = 0, syncing = 0, errors = 0;
};

// Rows go to the aligned terminal writer or straight into the CSV file.
struct rowsOutput {
  bool csv = false;
  std::function<void(const std::string&)> write;
};

template <class... Values>
void row(const rowsOutput& out, const Values&... values) {
  std::ostringstream line;
  printWithDelimln(line, out.csv, values...);
  out.write(line.str());
}

struct doctorRun {
  const doctorSettings& s;
  const rowsOutput& out;
  std::string rootPath;
  counts n;

  std::string shown(const nodeInfo& node) const {
    std::string path = str(node.Value, "Pathname");
    if (s.fullPath) return path;
    if (auto at = path.find(rootPath); !rootPath.empty() && at != std::string::npos) path.replace(at, rootPath.size(), "Root");
    return path;
  }

  void printResultBreadthFirst(const std::vector<nodeInfo>& nodes) {
    for (const auto& node : nodes) {
      const auto& v = node.Value;
      const auto status = str(v, "SyncStatus");
      if (status == "Synced") {
        ++n.synced;
        if (s.excludeSynced) continue;
      } else if (status == "Syncing") {
        ++n.syncing;
      } else if (status == "Error") {
        ++n.errors;
      } else {
        continue;
      }
      row(out, shown(node), boolean(v, "Shared"), status, errorText(v), integer(v, "NumSyncingDescendants"),
          integer(v, "NumErrorDescendants"), progress(v), integer(v, "NumblocksProcessed"), integer(v, "NumtotalBlocks"),
          str(v, "StreamDirection"), str(v, "Trace"));
    }
  }

  void printResultDepthFirst(const std::vector<nodeInfo>& nodes, std::size_t at) {
    const auto& node = nodes[at];
    const auto& v = node.Value;
    const auto status = str(v, "SyncStatus");
    const auto path = shown(node);
    if (status == "Synced") {
      ++n.synced;
      if (!s.excludeSynced) row(out, path, boolean(v, "Shared"), status);
    } else if (status == "Syncing") {
      ++n.syncing;
      row(out, path, boolean(v, "Shared"), status, integer(v, "NumSyncingDescendants"), progress(v),
          integer(v, "NumblocksProcessed"), integer(v, "NumtotalBlocks"), str(v, "StreamDirection"));
    } else if (status == "Error") {
      ++n.errors;
      row(out, path, boolean(v, "Shared"), status, errorText(v), integer(v, "NumSyncingDescendants"),
          integer(v, "NumErrorDescendants"), progress(v));
    }
    for (auto child : node.children) printResultDepthFirst(nodes, child);
  }
};

void printStat(const counts& n, steady::time_point start, bool printElapsedTime) {
  if (n.syncing + n.errors != 0) {
    std::cout << fmt::format("\nnumber entry synced={}\nnumber entry syncing={}\nnumber entry sync error={}\n", n.synced,
                             n.syncing, n.errors);
  } else {
    std::cout << fmt::format("No syncing or error entries found currently. numSynced={}\n", n.synced);
  }
  if (printElapsedTime)
    std::cout << fmt::format("CLI took {:.3f} seconds\n", std::chrono::duration<double>(steady::now() - start).count());
  std::cout << std::flush;
}

void listOnce(const doctorSettings& s, const util::Config& config, const std::string& user,
              const std::map<std::string, std::string>& form, const rowsOutput& out, stdoutWriter* terminal) {
  const auto start = steady::now();
  const auto body = sendHTTPReq(fmt::format("http://{}{}", config.DaemonAddress(), "/get/sync_status/dir"), form, user);
  const auto reply = json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object())
    logging::UserField(user).Fatal("failed to decode the sync status reply: not a JSON object");
  if (s.excludeSynced) std::cout << "Excluding display of synced entries\n" << std::flush;
  static const json none = json::object();
  const auto it = reply.find("StatusMap");
  const auto nodes = convertMaptoSortedSlice(it != reply.end() && it->is_object() ? *it : none);
  if (nodes.empty()) {
    logging::UserField(user).Info("did not receive any items");
    std::exit(1);
  }
  doctorRun run{s, out, str(nodes.front().Value, "Pathname"), {}};
  if (!s.fullPath && !out.csv) out.write(fmt::format("Root Path: {}\n\n", run.rootPath));
  row(out, "Path", "Shared", "Status", "Error", "ChildSyncing", "ChildError", "Progress", "BlocksProcessed",
      "TotalBlocks", "Direction", "Trace");
  if (s.depthFirst) {
    run.printResultDepthFirst(nodes, 0);
  } else {
    run.printResultBreadthFirst(nodes);
  }
  if (s.excludeSynced) run.n.synced = integer(reply, "NumSynced");
  if (terminal) terminal->Close();
  printStat(run.n, start, s.printElapsedTime);
}

void periodicDoctor(const Invocation& inv, const doctorSettings& s, const std::vector<std::string>& args,
                    std::chrono::seconds period, const rowsOutput& out, stdoutWriter* terminal) {
  if (args.empty()) {
    std::cout << "Please provide a userID.\n" << std::flush;
    std::exit(1);
  }
  const std::string& user = args.front();
  auto config = commandConfig(inv.flags, inv.flags.mode);
  auto root = osutil::UserRoot(*config, user);
  if (!root) logging::UserField(user).WithError(root.error()).Fatal(root.error().message());
  std::map<std::string, std::string> form = {{"uid", user},
                                             {"dir_path", s.dirPath.empty() ? *root : s.dirPath},
                                             {"exclude_synced", s.excludeSynced ? "true" : "false"},
                                             {"is_cli_request", "true"},
                                             {"include_root", "true"}};
  if (s.includeTree) form["include_tree"] = "true";
  // A ticker: the first run at the first tick; a run longer than the period is followed at once.
  auto next = steady::now() + period;
  while (true) {
    std::this_thread::sleep_until(next);
    listOnce(s, *config, user, form, out, terminal);
    if (!s.wait) return;
    next = std::max(next + period, steady::now());
  }
}

void runDoctor(const Invocation& inv, const doctorSettings& s, const std::vector<std::string>& args) {
  constexpr std::chrono::seconds kPeriod{3};
  if (s.outputDir.empty()) {
    stdoutWriter terminal(1, 0, 1, ' ');
    rowsOutput out{false, [&](const std::string& line) { terminal.Write(line); }};
    periodicDoctor(inv, s, args, kPeriod, out, &terminal);
    return;
  }
  std::error_code ec;
  const bool exists = std::filesystem::exists(s.outputDir, ec);
  if (ec) logging::Entry().Fatal(ec.message());
  if (!exists) logging::Entry().Fatal(fmt::format("The output directory does not exist on the file system: {}", s.outputDir));
  const auto path = pathInFolder(s.outputDir, createFileSystemSafeResultFileName(args.empty() ? "" : args.front(),
                                                                                std::chrono::system_clock::now()),
                                 "Error creating file");
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file) logging::Entry().Fatal(fmt::format("Error creating file: open {}: {}", path, std::strerror(errno)));
  rowsOutput out{true, [&](const std::string& line) { file << line << std::flush; }};
  periodicDoctor(inv, s, args, kPeriod, out, nullptr);
  std::cout << fmt::format("result in output file: {}", path) << std::flush;
  file.close();
}

}  // namespace

std::string createFileSystemSafeResultFileName(const std::string& userID, std::chrono::system_clock::time_point now) {
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("sync_status_{}-{}-{}-Time-{}-{}-{}_{}.csv", local.tm_year + 1900, kMonths[local.tm_mon],
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, safeSegment(userID));
}

std::vector<nodeInfo> convertMaptoSortedSlice(const nlohmann::json& statusMap) {
  std::vector<nodeInfo> nodes;
  for (const auto& [key, value] : statusMap.items()) {
    const auto path = str(value, "Pathname");
    nodes.push_back({key, value, static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')) + 1, {}});
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const nodeInfo& a, const nodeInfo& b) { return a.nodeDepth < b.nodeDepth; });
  // Each entry hangs under its nearest ancestor in the reply, so that folders the daemon left out
  // (synced ones, by default) never cut an entry off from the tree walk.
  std::unordered_map<std::string, std::size_t> byPath;
  for (std::size_t i = 0; i < nodes.size(); ++i) byPath.emplace(str(nodes[i].Value, "Pathname"), i);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::string path = str(nodes[i].Value, "Pathname");
    for (auto cut = path.rfind('\\'); cut != std::string::npos; cut = path.rfind('\\')) {
      path.resize(cut);
      if (auto parent = byPath.find(path); parent != byPath.end() && parent->second != i) {
        nodes[parent->second].children.push_back(i);
        break;
      }
    }
  }
  return nodes;
}

void addDoctorCommand(CLI::App& root, const Invocation& inv, Status&) {
  auto s = std::make_shared<doctorSettings>();
  auto args = std::make_shared<std::vector<std::string>>();
  auto* cmd = root.add_subcommand("doctor", "Print sync status of all collections");
  cmd->add_option("userID", *args);
  cmd->add_flag("-t,--include-tree", s->includeTree, "include statuses for the whole subtree under this path")
      ->capture_default_str();
  cmd->add_option("-p,--path", s->dirPath, "check sync status for a specific path");
  cmd->add_flag("-e,--exclude-synced", s->excludeSynced, "exclude statuses for synced items")->capture_default_str();
  cmd->add_flag("-f,--full-path", s->fullPath, "print the full path");
  cmd->add_flag("-d,--depth-first", s->depthFirst, "print result in depth first search order");
  cmd->add_flag("-w,--wait", s->wait, "run doctor CLI periodically (set to every 3 sec for now)");
  cmd->add_flag("--print-elapsed-time", s->printElapsedTime, "print elapsed time for each run");
  cmd->add_option("-o,--output-csv-dir-path", s->outputDir, "output csv directory path");
  cmd->allow_extras();
  cmd->callback([s, args, &inv] { runDoctor(inv, *s, *args); });
}

}  // namespace zx::cmd
