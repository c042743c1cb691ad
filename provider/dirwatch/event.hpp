#pragma once

// What the directory-change watcher tells its user: an item of the watched tree was created,
// removed, written, renamed or had its attributes changed.

#include <cstdint>
#include <string>

namespace zx::skyfold::dirwatch {

// A bit set of kinds.
enum Op : std::uint32_t {
  Create = 1,
  Write = 2,
  Remove = 4,
  Rename = 8,
  Chmod = 16,
};

// The names of the set bits joined by "|", Remove before Write; "" for none.
std::string OpString(std::uint32_t op);

struct Event {
  std::string Name;     // full path; the new one for a rename; "" for the overflow event
  std::uint32_t Op = 0;  // bits of dirwatch::Op
  std::string OldName;  // full old path of a rename
  std::uint64_t ID = 0;  // Unix time in nanoseconds when the event was built

  std::string String() const;
  const std::string& GetPath() const { return Name; }
};

}  // namespace zx::skyfold::dirwatch
