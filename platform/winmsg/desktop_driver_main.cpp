// Acts on the desktop's shared window table as a user in Explorer would: opens a window on a
// location, moves it to another, closes it, or lists the windows. Every process that hooks
// window events hears the change.

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/winmsg/desktop.hpp"

namespace desktop = zx::platform::winmsg::desktop;

int main(int argc, char** argv) {
  CLI::App app{"Changes the desktop's Explorer windows"};
  app.require_subcommand(1);
  std::uint64_t hwnd = 0;
  std::string url;
  desktop::Window window;
  auto* open = app.add_subcommand("open", "Opens an Explorer window on a location");
  open->add_option("--hwnd", window.hwnd, "The window's handle")->required();
  open->add_option("--url", window.locationUrl, "The location it shows")->required();
  open->add_option("--image", window.image, "The program image of its process");
  open->add_option("--class", window.className, "Its window class");
  auto* navigate = app.add_subcommand("navigate", "Moves a window to another location");
  navigate->add_option("--hwnd", hwnd, "The window's handle")->required();
  navigate->add_option("--url", url, "The new location")->required();
  auto* close = app.add_subcommand("close", "Closes a window");
  close->add_option("--hwnd", hwnd, "The window's handle")->required();
  app.add_subcommand("list", "Lists the windows, one a line");
  CLI11_PARSE(app, argc, argv);

  if (!desktop::SharedFile()) {
    std::fprintf(stderr, "desktop_driver: set ZX_DESKTOP_FILE or ZX_WINDOWS_STATE_DIR to name the shared desktop\n");
    return 2;
  }
  zx::Status done;
  if (*open) {
    done = desktop::Open(window);
  } else if (*navigate) {
    done = desktop::Navigate(hwnd, url);
  } else if (*close) {
    done = desktop::Close(hwnd);
  } else {
    auto windows = desktop::List();
    if (!windows) {
      done = zx::fail(windows.error());
    } else {
      for (const auto& w : *windows) {
        std::printf("%llu\t%s\t%s\t%s\n", static_cast<unsigned long long>(w.hwnd), w.className.c_str(), w.image.c_str(),
                    w.locationUrl.c_str());
      }
    }
  }
  if (!done) {
    std::fprintf(stderr, "desktop_driver: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
