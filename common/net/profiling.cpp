#include "common/net/profiling.hpp"

#include <malloc.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "common/thread_stacks.hpp"

namespace zx::net {
namespace {

struct Profile {
  std::string_view name;
  std::string_view description;
};

// The profiles a Go-style profiler offers, and what each holds here.
constexpr std::array<Profile, 10> kProfiles = {{
    {"allocs", "A sampling of past memory allocations (not available in this build)"},
    {"block", "Stack traces that led to blocking (not available in this build)"},
    {"cmdline", "The command line of the program"},
    {"goroutine", "Stack traces of every thread of the program"},
    {"heap", "Statistics of the heap in use"},
    {"mutex", "Stack traces of holders of contended mutexes (not available in this build)"},
    {"profile", "CPU profile (not available in this build)"},
    {"symbol", "Symbol lookup (not available in this build)"},
    {"threadcreate", "Stack traces that led to new threads (not available in this build)"},
    {"trace", "An execution trace (not available in this build)"},
}};

HttpResponse text(std::string body) { return HttpResponse::Text(200, std::move(body)); }

HttpResponse index() {
  std::string page =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>/debug/pprof/</p>\n<table>\n";
  for (const auto& p : kProfiles) {
    fmt::format_to(std::back_inserter(page), "<tr><td><a href=\"{0}\">{0}</a></td><td>{1}</td></tr>\n", p.name,
                   p.description);
  }
  page += "</table>\n</body></html>\n";
  HttpResponse res{200, {}, std::move(page), {}};
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  return res;
}

// The arguments joined by NUL bytes.
HttpResponse cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return text(std::move(args));
}

HttpResponse heap() {
  struct mallinfo2 m = ::mallinfo2();
  return text(fmt::format(
      "# heap statistics\n"
      "arena: {}\nordinary free chunks: {}\nmmapped regions: {}\nmmapped bytes: {}\n"
      "allocated bytes: {}\nfree bytes: {}\nreleasable bytes: {}\n",
      m.arena, m.ordblks, m.hblks, m.hblkhd, m.uordblks, m.fordblks, m.keepcost));
}

HttpResponse unavailable(std::string_view name) {
  return HttpResponse::Text(501, fmt::format("profile {} is not available in this build\n", name));
}

}  // namespace

std::vector<std::pair<std::string, Handler>> ProfilingRoutes() {
  std::vector<std::pair<std::string, Handler>> routes;
  routes.emplace_back(std::string(kProfilingIndex), [](const HttpRequest&) { return index(); });
  for (const auto& p : kProfiles) {
    Handler handler;
    if (p.name == "cmdline") {
      handler = [](const HttpRequest&) { return cmdline(); };
    } else if (p.name == "goroutine") {
      handler = [](const HttpRequest&) { return text(AllThreadStacks()); };
    } else if (p.name == "heap") {
      handler = [](const HttpRequest&) { return heap(); };
    } else {
      handler = [name = p.name](const HttpRequest&) { return unavailable(name); };
    }
    routes.emplace_back(fmt::format("{}{}", kProfilingIndex, p.name), std::move(handler));
  }
  return routes;
}

void registerProfiling(HttpServer& router) {
  for (auto& [route, handler] : ProfilingRoutes()) router.Handle("*", route, std::move(handler));
}

}  // namespace zx::net
