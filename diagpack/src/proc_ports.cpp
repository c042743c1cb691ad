#include "diagpack/src/proc_ports.hpp"

#include <charconv>
#include <deque>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace zx::diagpack {
namespace {

// The tools' expressions are POSIX ones: their groups take the leftmost-longest match.
re2::RE2::Options posix() {
  re2::RE2::Options options;
  options.set_posix_syntax(true);
  options.set_longest_match(true);
  return options;
}

const re2::RE2& taskLine() {
  static const re2::RE2 re(R"(^.+\ +([0-9]+)\ .+\ +([0-9]+)\ +.+\ K\ [A-Z][a-z]+\ +(.+)\ +[0-9]+:[0-9]+:[0-9]+\ )", posix());
  return re;
}

// States such as TIME_WAIT and FIN_WAIT_1 hold digits and underscores.
const re2::RE2& stateLine() {
  static const re2::RE2 re(R"(^\ +TCP\ +(.+):([0-9]+)\ +(.+):([0-9]+)\ +([A-Z0-9_]+)\ +([0-9]+)$)", posix());
  return re;
}

const re2::RE2& nameLine() {
  static const re2::RE2 re(R"(^\ +\[(.+)\]$)", posix());
  return re;
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitCRLF(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto at = text.find("\r\n");
    lines.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return lines;
    text.remove_prefix(at + 2);
  }
}

}  // namespace

std::string ProcPort::String() const {
  return fmt::format("{}\t{}\t{}:{}->{}:{}\t{}\t{}\n", User, Name, Local, LocalPort, Remote, RemotePort, State, Pid);
}

Output execNetstat() { return runSystemTool("netstat.exe", {"-a", "-b", "-o", "-p", "tcp", "-n"}); }

Output execTaskList() { return runSystemTool("tasklist.exe", {"/v"}); }

TaskTable parseTaskList(std::string_view output) {
  TaskTable tasks;
  for (std::string_view line : splitCRLF(output)) {
    std::string pid, session, user;
    if (!re2::RE2::PartialMatch(line, taskLine(), &pid, &session, &user)) continue;
    if (auto id = number(pid)) tasks[*id] = TaskList{user};
  }
  return tasks;
}

Result<TaskTable> getTaskListWindows() {
  auto listed = execTaskList();
  if (!listed.status) return fail(listed.status.error().wrap("Error executing tasklist"));
  return parseTaskList(listed.text);
}

std::optional<ProcPort> netstatWindowsGetStateLine(std::string_view line) {
  std::string local, localPort, remote, remotePort, state, pid;
  if (!re2::RE2::PartialMatch(line, stateLine(), &local, &localPort, &remote, &remotePort, &state, &pid)) {
    return std::nullopt;
  }
  auto lp = number(localPort), rp = number(remotePort), id = number(pid);
  if (!lp || !rp || !id) return std::nullopt;
  ProcPort row;
  row.Pid = *id;
  row.Remote = std::move(remote);
  row.RemotePort = *rp;
  row.Local = std::move(local);
  row.LocalPort = *lp;
  row.State = std::move(state);
  return row;
}

std::string netstatWindowsGetNameLine(std::string_view line) {
  std::string name;
  if (!re2::RE2::PartialMatch(line, nameLine(), &name)) return {};
  return name;
}

bool checkZembrixProcPort(const ProcPort& row) {
  for (std::int64_t port : {4000, 4001, 4002, 4003, 4420, 5000}) {
    if (row.RemotePort == port || row.LocalPort == port) return true;
  }
  if (row.RemotePort == 443 || row.LocalPort == 443) {
    return row.Name == "ZembrixCryptoService.exe" || row.Name == "Zembrix_Client.exe";
  }
  return false;
}

std::string procPortRows(std::string_view netstat, const TaskTable& tasks) {
  std::string out;
  // A connection's row comes before the line naming its executable; rows without one are dropped.
  std::deque<ProcPort> pending;
  for (std::string_view line : splitCRLF(netstat)) {
    if (auto row = netstatWindowsGetStateLine(line)) {
      pending.push_back(std::move(*row));
      continue;
    }
    std::string name = netstatWindowsGetNameLine(line);
    if (name.empty()) continue;
    for (auto& row : pending) {
      row.Name = name;
      auto task = tasks.find(row.Pid);
      if (!checkZembrixProcPort(row) || task == tasks.end()) continue;
      row.User = task->second.User;
      out += row.String();
      out += "\r\n";
    }
    pending.clear();
  }
  return out;
}

Output runNetstat() {
  auto netstat = execNetstat();
  if (!netstat.status) return {std::move(netstat.text), fail(netstat.status.error().wrap("Error in executing netstat.exe"))};
  auto tasks = getTaskListWindows();
  if (!tasks) return {{}, fail(tasks.error().wrap("Error in getting the list of tasks"))};
  return {procPortRows(netstat.text, *tasks), {}};
}

}  // namespace zx::diagpack
