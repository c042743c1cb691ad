// A desktop editor for tests: `<name> [options] [path...]` opens the files, holds them open in
// the background and takes orders over a loopback HTTP port until it is told to close them:
//   GET  /       the paths of the files it holds, one a line
//   PUT  /write  replaces the first file's whole content with the body, as a save does
//   PUT  /close  closes the files and ends the editor
// The command that started it returns once the files are held, as an application launcher does.
// The editor writes "<pid>.editor" (its pid, port and paths, one per line) into the folder named
// by ZX_EDITOR_CONTROL_DIR, where the test driver finds it. With no path it does nothing: a
// pre-start of the application. It ends on its own after ZX_EDITOR_LIFETIME_S seconds (300
// unless set), so that a test that fails never leaves it behind. It holds each file through a
// Windows handle with read and write access and the share mode ZX_EDITOR_SHARE_MODE (the
// FILE_SHARE_* bits; 7, sharing everything, unless set), so that other programs' opens meet the
// share mode an editor of that kind holds.
// Asked to end (SIGTERM, as the Restart Manager asks) it closes its files and ends, unless
// started with --ignore-close: then only a forced shut-down ends it. --app-name, --app-type
// (the Restart Manager's type number), --service and --restartable say how the Restart Manager
// lists it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/net/http_server.hpp"
#include "platform/restartmgr/restartmgr.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Rewrite(int fd, const std::string& content) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    auto n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

struct Options {
  std::vector<std::string> paths;
  zx::platform::restartmgr::Application app;
  bool registered = false;  // any of the listing options was given
  bool ignore_close = false;
};

// Runs in the background child; tells the launcher through `ready` once the files are held.
int Serve(const Options& options, int ready) {
  namespace win32 = zx::platform::win32;
  const std::string share = Env("ZX_EDITOR_SHARE_MODE");
  const win32::DWORD share_mode = share.empty() ? 7 : static_cast<win32::DWORD>(std::strtoul(share.c_str(), nullptr, 0));
  std::vector<win32::HANDLE> handles;
  for (const auto& path : options.paths) {
    auto wide = win32::ToWide(path);
    if (!wide) return 2;
    win32::HANDLE handle = win32::CreateFileW(wide->c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, share_mode,
                                              nullptr, win32::OPEN_EXISTING, 0, nullptr);
    if (handle == win32::INVALID_HANDLE_VALUE) return 2;
    handles.push_back(handle);
  }
  if (options.registered && !zx::platform::restartmgr::RegisterApplication(options.app)) return 5;
  const int fd = win32::FileOfHandle(handles.front())->fd;
  const std::string controlDir = Env("ZX_EDITOR_CONTROL_DIR");
  int lifetime = std::atoi(Env("ZX_EDITOR_LIFETIME_S").c_str());
  if (lifetime <= 0) lifetime = 300;

  // Asked to end, the editor closes its files as /close does; the waiting thread takes the signal.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (options.ignore_close) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  }

  zx::net::HttpServer server;
  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;  // guarded by mu, as are the handles once the editor runs
  std::string host;
  std::string listing;
  for (const auto& path : options.paths) listing += path + "\n";
  auto closeAll = [&] {
    if (!closed) {
      for (auto h : handles) win32::CloseHandle(h);
    }
    closed = true;
    changed.notify_all();
  };
  // Only requests addressed to this port on the loopback address are served.
  auto checked = [&](auto handler) {
    return [&, handler](const zx::net::HttpRequest& r) {
      if (r.headers.get("Host").value_or("") != host) return zx::net::HttpResponse::Text(403, "wrong host");
      return handler(r);
    };
  };
  server.Handle("GET", "/", checked([&](const zx::net::HttpRequest&) { return zx::net::HttpResponse::Text(200, listing); }));
  server.Handle("PUT", "/write", checked([&](const zx::net::HttpRequest& r) {
    std::lock_guard lock(mu);
    if (closed) return zx::net::HttpResponse::Text(409, "closed");
    if (!Rewrite(fd, r.body)) return zx::net::HttpResponse::Text(500, "write failed");
    return zx::net::HttpResponse::Text(200, "OK");
  }));
  server.Handle("PUT", "/close", checked([&](const zx::net::HttpRequest&) {
    std::lock_guard lock(mu);
    closeAll();
    return zx::net::HttpResponse::Text(200, "OK");
  }));
  if (!server.Start()) return 3;
  host = fmt::format("127.0.0.1:{}", server.port());

  std::string record;
  if (!controlDir.empty()) {
    record = fmt::format("{}/{}.editor", controlDir, ::getpid());
    std::string tmp = record + ".tmp";
    {
      std::ofstream out(tmp);
      out << ::getpid() << "\n" << server.port() << "\n" << listing;
    }
    if (::rename(tmp.c_str(), record.c_str()) != 0) return 4;
  }
  if (!options.ignore_close) {
    std::thread([&] {
      int signal = 0;
      if (::sigwait(&term, &signal) != 0) return;
      std::lock_guard lock(mu);
      closeAll();
    }).detach();
  }
  char ok = 1;
  (void)!::write(ready, &ok, 1);
  ::close(ready);

  {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(lifetime), [&] { return closed; });
    closeAll();
  }
  if (!record.empty()) ::unlink(record.c_str());
  // Give the answer to the close time to leave before the connections go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  ::_exit(0);  // the signal thread may still wait
}

// The options, then the paths; false for an option it does not know or one without its value.
bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      o.registered = true;
      return true;
    };
    std::string type;
    if (a == "--app-name") {
      if (!value(o.app.name)) return false;
    } else if (a == "--service") {
      if (!value(o.app.service)) return false;
    } else if (a == "--app-type") {
      if (!value(type)) return false;
      o.app.type = static_cast<zx::platform::restartmgr::RM_APP_TYPE>(std::strtoul(type.c_str(), nullptr, 10));
    } else if (a == "--restartable") {
      o.app.restartable = o.registered = true;
    } else if (a == "--ignore-close") {
      o.ignore_close = true;
    } else if (a.starts_with("--")) {
      return false;
    } else {
      o.paths.push_back(a);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 2;
  }
  if (options.paths.empty()) return 0;
  if (options.registered && options.app.name.empty()) options.app.name = zx::platform::fs::Base(argv[0]);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ready[0]);
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2) ::close(devnull);
    ::_exit(Serve(options, ready[1]));
  }
  ::close(ready[1]);
  char ok = 0;
  auto n = ::read(ready[0], &ok, 1);
  if (n != 1) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], options.paths.front().c_str());
    return 1;
  }
  return 0;
}
