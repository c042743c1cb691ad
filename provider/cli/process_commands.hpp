#pragma once

// list-process and close-process: the processes that hold a file, or any file under a folder,
// open, and shutting the holders of one file down.

#include <ostream>
#include <string>

#include "common/error.hpp"

namespace zx::skyfold::cli {

struct ListProcessOptions {
  std::string path;
  std::string userID;
  bool kernel32 = false;
};

struct CloseProcessOptions {
  std::string path;
  bool force = false;
  bool restart = false;
};

zx::Status runListProcess(const ListProcessOptions& options, std::ostream& out);
zx::Status runCloseProcess(const CloseProcessOptions& options, std::ostream& out);

}  // namespace zx::skyfold::cli
