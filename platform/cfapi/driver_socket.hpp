#pragma once

// The driver served to other programs: a program under test that connects a sync root serves
// the driver on the Unix socket that ZX_CFAPI_DRIVER names (owner-only, and only to programs of
// the same user), so that `cfdriver` acts where the provider's connection is. One action is one
// line of JSON each way, a read's progress lines ahead of its answer; a file's data never travels
// on it (a reader reads the file itself as it is hydrated).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/cfapi/driver.hpp"

namespace zx::platform::cfapi::driver {

struct Action {
  std::string name;  // read, hydrate, fetch, cancel, ls, open, close, rm, mv, recycle, pin, unpin, write, append, save
  std::string path;
  std::int64_t offset = 0, length = 0;  // fetch
  std::string target;  // mv
  bool replace = false;  // mv: over an existing item
  bool swap = false;     // save: by swapping the files
  std::string data;    // write, append, save
  std::int64_t time_ns = 0;  // write: the last-write time the program sets before it closes the file; 0 for none
  DWORD access = 0, share = 0;  // open
  int id = 0;                   // close
  Process process;
};

struct Reply {
  HRESULT hr = 0;
  std::vector<std::string> names;  // ls
  std::string path;                // recycle: where the item went; read, hydrate: the file's Linux path
  int id = 0;                      // open
};

// What a read hears while the file is filled: where the file is, and how many bytes from its
// start are on disk, so that its reader reads along.
struct Arrived {
  std::string path;
  std::int64_t on_disk = 0;
};
using ArrivedFunc = std::function<void(const Arrived&)>;

// Runs the action in this program; a read tells `arrived` of its progress.
Reply Run(const Action& action, const ArrivedFunc& arrived = {});
// Runs it in the program that serves the socket.
Result<Reply> Call(const std::string& socket_path, const Action& action, const ArrivedFunc& arrived = {});
// Starts serving on the socket that ZX_CFAPI_DRIVER names, once per program; nothing without it.
void ServeWhenAsked();

}  // namespace zx::platform::cfapi::driver
