#pragma once

// The test side of the editor stand-in: puts it on disk under an editor's name, finds the
// editor that holds a file, and has it save and close its files.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zx::editor {

// The editor stand-in as built (named "WINWORD.EXE").
std::string EditorProgram();
// A link to the editor named `name` (for example "EXCEL.EXE") in the folder; its path.
Result<std::string> InstallEditor(const std::string& folder, const std::string& name);
// Editors started from now on by this process or its children report in this folder. Sets the
// environment, so call it before the test starts threads.
void UseControlDir(const std::string& folder);

class Editor {
 public:
  // Waits until an editor that holds `path` has reported in the control folder.
  static Result<Editor> Find(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Starts the editor program on the file, as the shell would, and finds it.
  static Result<Editor> Open(const std::string& program, const std::string& path);
  // Starts it with options (--app-name NAME, --app-type N, --service NAME, --restartable,
  // --ignore-close) holding several files; finds it by the first.
  static Result<Editor> Open(const std::string& program, const std::vector<std::string>& options,
                             const std::vector<std::string>& paths);

  // Replaces the file's whole content, as a save does.
  Status Save(std::string_view content) const;
  // Closes the file and ends the editor; returns once the file is no longer held.
  Status Close() const;

  // Whether the process still runs.
  bool Running() const;

  int pid() const { return pid_; }
  const std::string& path() const { return path_; }

 private:
  Editor(int pid, std::uint16_t port, std::string path, std::string record)
      : pid_(pid), port_(port), path_(std::move(path)), record_(std::move(record)) {}
  Status put(const std::string& what, const std::string& body) const;

  int pid_;
  std::uint16_t port_;
  std::string path_;
  std::string record_;
};

}  // namespace zx::editor
