#pragma once

// The copy hook's class: its id and the class object that makes its hooks.

#include "platform/com/class_factory.hpp"

namespace zx::shell_extension {

// {EA37A57A-4912-4B7B-9B0D-B22869CEC474}, the only class the library serves.
inline constexpr platform::com::CLSID CLSID_CopyHookHandler{
    0xEA37A57A, 0x4912, 0x4B7B, {0x9B, 0x0D, 0xB2, 0x28, 0x69, 0xCE, 0xC4, 0x74}};

// Reference count 1; null when it cannot be allocated. Each hook it makes searches for the
// provider before CreateInstance returns.
platform::com::IClassFactory* NewCopyHookFactory();

}  // namespace zx::shell_extension
