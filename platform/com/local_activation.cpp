#include "platform/com/local_activation.hpp"

#include "common/line_socket.hpp"
#include "platform/com/local_wire.hpp"
#include "platform/fs/state_dir.hpp"
#include "platform/win32/guid_text.hpp"

namespace zx::platform::com::local {

Result<std::string> SocketPath(const CLSID& clsid) {
  auto dir = fs::WindowsStateDir();
  if (!dir) return fail(dir.error());
  return *dir + "/" + win32::GUIDToString(clsid) + ".sock";
}

Result<Answer> Call(const Request& request) {
  auto path = SocketPath(request.clsid);
  if (!path) return fail(path.error());
  auto line = line_socket::Call(*path, RequestJson(request), kMaxLine);
  if (!line) {
    if (line.error().is(line_socket::kNoListener)) return Answer{.hr = REGDB_E_CLASSNOTREG, .failedCall = "CoCreateInstance"};
    return fail(line.error().wrap("local server"));
  }
  return AnswerFrom(*line);
}

}  // namespace zx::platform::com::local
