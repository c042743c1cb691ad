#pragma once

// The handle-listing tool's view of the machine: which processes hold which files open, read
// from /proc, and the text the real tool prints for them.

#include <string>
#include <string_view>
#include <vector>

namespace zx::handletool {

struct FileHandle {
  std::string process;  // the program's name, as the process list shows it
  int pid = 0;
  int handle = 0;       // the descriptor number
  std::string path;
};

// The open files of every process this user may look into whose path contains the fragment,
// without regard to letter case, ordered by process id and handle.
std::vector<FileHandle> FindFileHandles(std::string_view nameFragment);

// The tool's output: the banner unless left out, then one line per handle
// ("WINWORD.EXE        pid: 4242   type: File            1C: C:\x\a.docx"), or
// "No matching handles found." when there is none.
std::string FormatHandles(const std::vector<FileHandle>& handles, bool banner);

}  // namespace zx::handletool
