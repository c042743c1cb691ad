#pragma once

// The window-event callback: lets through name and value changes of Explorer windows and turns
// each into a request for a location check.

#include <cstdint>

#include "platform/winmsg/winmsg.hpp"

namespace zx::navwatch::watcher::windows {

inline constexpr platform::winmsg::DWORD kHookedEvents[] = {platform::winmsg::EVENT_OBJECT_VALUECHANGE,
                                                            platform::winmsg::EVENT_OBJECT_NAMECHANGE};

void win_event_callback(platform::winmsg::HWINEVENTHOOK hook, platform::winmsg::DWORD event,
                        platform::winmsg::HWND hwnd, std::int32_t id_object, std::int32_t id_child,
                        platform::winmsg::DWORD event_thread, platform::winmsg::DWORD event_time);

}  // namespace zx::navwatch::watcher::windows
