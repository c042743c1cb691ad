/*
 * Carries driver actions between programs as lines of JSON. On the calling side, Call sends an
 * Action as one line, passes on the progress lines and parses the final line into a Reply. On the
 * serving side, ServeWhenAsked starts the listener, and Answer parses a line, gives it to Run and
 * returns Run's result as text. Run picks the driver function by the action's name and works
 * equally without a socket. A line that does not parse becomes an E_INVALIDARG reply on the
 * serving side and an error on the calling side.
 */
#include "platform/cfapi/driver_socket.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/line_socket.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::cfapi::driver {
namespace {

using nlohmann::json;

// 256 MiB. Base64 turns 3 bytes into 4, so a write can carry about 192 MiB of data.
constexpr std::size_t kMaxLine = 256u << 20;  // the text of a write travels in one line

// The data goes as base64 because a JSON string holds text, not arbitrary bytes. The keys must
// match those in ActionOf, where a key it does not find quietly becomes a default.
json ToJson(const Action& a) {
  return {{"name", a.name},       {"path", a.path},     {"target", a.target}, {"replace", a.replace}, {"swap", a.swap},
          {"data", base64::encode(a.data)}, {"access", a.access}, {"share", a.share},
          {"id", a.id},           {"pid", a.process.pid}, {"image_path", a.process.image_path},
          {"command_line", a.process.command_line}, {"offset", a.offset}, {"length", a.length},
          {"time_ns", a.time_ns}};
}

// Needs nothing but `name`; a missing field takes its default. A field of the wrong type throws
// inside json and comes out as an error.
Result<Action> ActionOf(const json& j) {
  try {
    Action a;
    a.name = j.at("name").get<std::string>();
    a.path = j.value("path", "");
    a.target = j.value("target", "");
    a.replace = j.value("replace", false);
    a.swap = j.value("swap", false);
    auto data = base64::decode(j.value("data", ""));
    if (!data) return fail(data.error());
    a.data = std::move(*data);
    a.access = j.value("access", 0u);
    a.share = j.value("share", 0u);
    a.id = j.value("id", 0);
    a.offset = j.value("offset", std::int64_t{0});
    a.length = j.value("length", std::int64_t{0});
    a.time_ns = j.value("time_ns", std::int64_t{0});
    a.process.pid = j.value("pid", 0u);
    a.process.image_path = j.value("image_path", a.process.image_path);
    a.process.command_line = j.value("command_line", a.process.command_line);
    return a;
  } catch (const json::exception& e) {
    return fail(fmt::format("bad action: {}", e.what()));
  }
}

json ToJson(const Reply& r) { return {{"hr", r.hr}, {"names", r.names}, {"path", r.path}, {"id", r.id}}; }

// `hr` is required, so a progress line taken for a reply fails here and does not pass as a
// success.
Result<Reply> ReplyOf(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("bad reply from the driver");
  try {
    Reply r;
    r.hr = j.at("hr").get<HRESULT>();
    r.names = j.value("names", std::vector<std::string>{});
    r.path = j.value("path", "");
    r.id = j.value("id", 0);
    return r;
  } catch (const json::exception& e) {
    return fail(fmt::format("bad reply from the driver: {}", e.what()));
  }
}

// Served for the rest of the program's life: never stopped, and kept where leak checks see it.
// Nothing reads it, so without `used` an optimising compiler drops the store and the server
// looks leaked.
[[gnu::used]] line_socket::Server* served = nullptr;

std::string Answer(const std::string& line, const line_socket::Tell& tell) {
  json j = json::parse(line, nullptr, false);
  auto action = j.is_object() ? ActionOf(j) : Result<Action>(fail("bad action"));
  // A reader that has gone leaves the hydration to finish all the same.
  auto told = [&tell](const Arrived& a) { (void)tell(json{{"path", a.path}, {"on_disk", a.on_disk}}.dump()); };
  return ToJson(action ? Run(*action, told) : Reply{win32::E_INVALIDARG}).dump();
}

Result<Arrived> ArrivedOf(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("bad progress from the driver");
  try {
    return Arrived{j.at("path").get<std::string>(), j.at("on_disk").get<std::int64_t>()};
  } catch (const json::exception& e) {
    return fail(fmt::format("bad progress from the driver: {}", e.what()));
  }
}

}  // namespace

Reply Run(const Action& a, const ArrivedFunc& arrived) {
  Reply r;
  const Process& p = a.process;
  if (a.name == "read") {
    // Hydrate fills r.path before the data comes, so the callback can already send the path along
    // with the first count.
    r.hr = Hydrate(a.path, &r.path, p, [&](std::int64_t onDisk) {
      if (arrived) arrived({r.path, onDisk});
    });
  } else if (a.name == "hydrate") {
    r.hr = Hydrate(a.path, &r.path, p);
  } else if (a.name == "fetch") {
    r.hr = Fetch(a.path, a.offset, a.length, p);
  } else if (a.name == "cancel") {
    r.hr = Cancel(a.path, p);
  } else if (a.name == "ls") {
    r.hr = List(a.path, &r.names, p);
  } else if (a.name == "open") {
    r.hr = Open(a.path, a.access, a.share, &r.id, p);
  } else if (a.name == "close") {
    r.hr = Close(a.id);
  } else if (a.name == "rm") {
    r.hr = Remove(a.path, p);
  } else if (a.name == "mv") {
    r.hr = Move(a.path, a.target, p, a.replace);
  } else if (a.name == "recycle") {
    r.hr = Recycle(a.path, &r.path, p);
  } else if (a.name == "pin") {
    r.hr = Pin(a.path);
  } else if (a.name == "unpin") {
    r.hr = Unpin(a.path);
  } else if (a.name == "write") {
    // Zero means that no time is kept, so a kept time of exactly the epoch cannot be asked for.
    r.hr = Write(a.path, a.data, p, a.time_ns != 0 ? std::optional(a.time_ns) : std::nullopt);
  } else if (a.name == "append") {
    r.hr = Append(a.path, a.data, p);
  } else if (a.name == "save") {
    r.hr = a.swap ? SaveBySwap(a.path, a.data, p) : Save(a.path, a.data, p);
  } else {
    r.hr = win32::E_INVALIDARG;
  }
  return r;
}

Result<Reply> Call(const std::string& socket_path, const Action& action, const ArrivedFunc& arrived) {
  // After a bad progress line no more progress is passed on, but the call still runs to its end.
  // Its error then replaces even a good reply, while a failure of the socket call itself comes
  // first.
  std::optional<Error> badProgress;
  auto told = [&](const std::string& line) {
    auto a = ArrivedOf(line);
    if (!a) badProgress = a.error();
    else if (arrived && !badProgress) arrived(*a);
  };
  auto line = line_socket::Call(socket_path, ToJson(action).dump(), kMaxLine, told);
  if (!line) return fail(line.error().wrap("driver"));
  if (badProgress) return fail(*badProgress);
  return ReplyOf(*line);
}

void ServeWhenAsked() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("ZX_CFAPI_DRIVER");
    if (path == nullptr || *path == '\0') return;
    // release() detaches the server from its owner, so it outlives this block. A listen that fails
    // is not tried again, since the once flag is then spent.
    if (auto server = line_socket::Server::Listen(path, Answer, kMaxLine)) served = server->release();
  });
}

}  // namespace zx::platform::cfapi::driver
