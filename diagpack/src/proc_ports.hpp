#pragma once

// The product's TCP connections: netstat's rows joined with the task list's users.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "diagpack/src/tools.hpp"

namespace zx::diagpack {

struct ProcPort {
  std::int64_t Pid = 0;
  std::string Remote;
  std::int64_t RemotePort = 0;
  std::string Local;
  std::int64_t LocalPort = 0;
  std::string Name;
  std::string State;
  std::string User;

  // "user\tname\tlocal:port->remote:port\tstate\tpid\n"
  std::string String() const;
};

struct TaskList {
  std::string User;
};
using TaskTable = std::map<std::int64_t, TaskList>;

Output execNetstat();
Output execTaskList();
Result<TaskTable> getTaskListWindows();
TaskTable parseTaskList(std::string_view output);

std::optional<ProcPort> netstatWindowsGetStateLine(std::string_view line);
// The executable of a "[name]" line, or the empty text.
std::string netstatWindowsGetNameLine(std::string_view line);
bool checkZembrixProcPort(const ProcPort& row);
// The kept rows of netstat's output, each as String() and "\r\n".
std::string procPortRows(std::string_view netstat, const TaskTable& tasks);

// On failure the text is netstat's raw output (netstat failed) or empty (the task list failed).
Output runNetstat();

}  // namespace zx::diagpack
