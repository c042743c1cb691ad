#pragma once

// For the tests: path nodes as the drive client lists them, each id made of one repeated byte.

#include <cstdint>
#include <string>

#include "provider/drive_interface/notification/path_builder.hpp"

namespace zx::skyfold::notification::testing {

inline std::string Bytes(std::uint8_t b, std::size_t n = 16) { return std::string(n, static_cast<char>(b)); }

// The node's ids are seed+1 (parent) to seed+5 (version); a zero root id: no link.
inline void Node(PathNodes& nodes, const std::string& name, std::uint8_t seed, const std::string& kind = "DIR") {
  auto* n = nodes.Add();
  n->set_name(name);
  n->set_colluuid(Bytes(1));
  n->set_parentuuid(Bytes(seed + 1));
  n->set_maintaineruuid(Bytes(seed + 2));
  n->set_entryuuid(Bytes(seed + 3));
  n->set_linkedcolluuid(Bytes(seed + 4));
  n->set_linkedcollrootuuid(Bytes(0));
  n->set_version(Bytes(seed + 5, 32));
  n->set_lastlocalfsupdate("2024-03-01T10:00:00+01:00");
  n->set_fstype(kind);
}

}  // namespace zx::skyfold::notification::testing
