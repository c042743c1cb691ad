#pragma once

// The class objects of the local server: the context-menu command's factory and the factory of
// the reserved class ids, which makes nothing.

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/com/class_factory.hpp"

namespace zx::shell_extension {

using platform::com::IClassFactory;
using platform::com::IID_IClassFactory;

// Registered, but every request for an object of theirs fails at once.
inline constexpr std::array<platform::com::CLSID, 3> kReservedClassIds{{
    {0xCD60B555, 0xD352, 0x44B4, {0xA8, 0xEC, 0xAE, 0xE9, 0xF8, 0x60, 0xC8, 0x35}},
    {0x7C8F350A, 0x12C5, 0x4B02, {0x94, 0xFA, 0x51, 0x56, 0xE6, 0x94, 0xAF, 0x78}},
    {0xCD20CEF0, 0xE9D0, 0x4503, {0x94, 0xC1, 0x8E, 0x31, 0x0A, 0x39, 0x8C, 0x2B}},
}};

// Reference count 1; null when it cannot be allocated.
IClassFactory* NewCommandFactory();
IClassFactory* NewReservedFactory();

// Changed by LockServer; nothing ends the server by it.
std::atomic<std::int32_t>& ServerLocks();

}  // namespace zx::shell_extension
