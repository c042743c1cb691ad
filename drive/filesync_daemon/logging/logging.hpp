#pragma once

// The drive client's process-wide structured logger, on the logger core. Records are never
// written by the logger itself: they reach files only through hooks (one for the daemon's file,
// one per signed-in user), so that each user's records land in that user's file. Every part of
// the drive client starts its records with UserField(userID).

#include <string_view>

#include "common/log/caller.hpp"
#include "common/log/logger.hpp"
#include "common/log/redact.hpp"

namespace zx::logging {

using zx::log::AllLevels;
using zx::log::Entry;
using zx::log::Fields;
using zx::log::FunctionName;
using zx::log::FunctionNameFromSignature;
using zx::log::HookI;
using zx::log::Level;
using zx::log::LevelName;
using zx::log::LocatedFormat;
using zx::log::Logger;
using zx::log::PanicError;
using zx::log::Record;
using zx::log::RedactURLUserInfo;
using zx::log::Sink;
using zx::log::StandardLogger;
using zx::log::ToValue;
using zx::log::Value;
using zx::log::WriteLine;

// A record under construction on the process logger that carries "userID".
Entry UserField(std::string_view userID);

}  // namespace zx::logging
