#pragma once

// Explorer's side of a copy hook that an in-process server serves: the library loaded as COM
// loads it, then steps run on it in order, each answer written as one line:
//   classobject CLSID IID  DllGetClassObject             "classobject 0x<hr> object|null"
//   create                 CreateInstance of ICopyHookW   "create 0x<hr> object|null"
//   callback OP SRC DST    CopyCallback                   "callback <answer>"
//   lock, unlock           LockServer                     "lock 0x<hr>", "unlock 0x<hr>"
//   release                Release                        "release <references left>"
//   canunload              DllCanUnloadNow                "canunload 0x<hr>"
//   register, unregister   DllRegisterServer, DllUnregisterServer  "register 0x<hr>", ...
// create, lock and unlock use the latest class object still held, callback the latest hook;
// release lets go of the latest object of either kind. OP is move, copy, delete, rename or the
// operation's number; an empty path is passed as none. At the end what the steps still hold is
// released and the library is unloaded when DllCanUnloadNow allows it, as Explorer would.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace zx::platform::shell {

// 0 when every step answered success, 1 when one answered a failure. Fails when the library
// cannot be loaded or a step cannot be made (unknown, short of arguments, or with no object to
// work on); `out` keeps the answers of the steps before.
Result<int> RunCopyHookSteps(const std::string& library, const std::vector<std::string>& steps, std::string& out);

}  // namespace zx::platform::shell
