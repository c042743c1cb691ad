#pragma once

// The watcher's reader: the only code that touches a watch and its buffer. Callers reach it
// through `input` and `quit` and wake it with a posted completion.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "platform/dirchanges/port.hpp"
#include "provider/dirwatch/event.hpp"

namespace zx::skyfold::dirwatch {

namespace dc = platform::dirchanges;

inline constexpr std::uint64_t sysFSACCESS = 0x1;
inline constexpr std::uint64_t sysFSMODIFY = 0x2;
inline constexpr std::uint64_t sysFSATTRIB = 0x4;
inline constexpr std::uint64_t sysFSMOVEDFROM = 0x40;
inline constexpr std::uint64_t sysFSMOVEDTO = 0x80;
inline constexpr std::uint64_t sysFSCREATE = 0x100;
inline constexpr std::uint64_t sysFSDELETE = 0x200;
inline constexpr std::uint64_t sysFSDELETESELF = 0x400;
inline constexpr std::uint64_t sysFSMOVESELF = 0x800;
inline constexpr std::uint64_t sysFSALLEVENTS = 0xFFF;
inline constexpr std::uint64_t sysFSQOVERFLOW = 0x4000;
inline constexpr std::uint64_t provisional = std::uint64_t{1} << 32;

inline constexpr std::size_t kWatchBufferSize = 65536;
inline constexpr std::size_t kEventsCapacity = 50;

// The notify filter that a watch's wanted bits ask for.
dc::DWORD toWindowsFlags(std::uint64_t mask);
Event newEvent(std::string name, std::uint64_t mask, std::string oldName);

enum RequestOp { opAddWatch = 0, opRemoveWatch = 1 };

struct input {
  RequestOp op;
  std::string path;
  std::uint32_t flags;
  std::shared_ptr<Channel<Status>> reply;
};

struct inode {
  dc::HANDLE handle;
  std::uint32_t volume;
  std::uint64_t index;
};

struct watch {
  dc::OVERLAPPED ov{};  // first, so a completion's overlapped is the watch itself
  inode ino;
  std::string path;
  std::uint64_t mask = 0;
  std::map<std::string, std::uint64_t> names;
  std::string rename;
  alignas(dc::DWORD) char buf[kWatchBufferSize];
};

class Reader {
 public:
  explicit Reader(dc::HANDLE port);

  Channel<Event> Events{kEventsCapacity};
  Channel<Error> Errors{0};
  Channel<input> inputs{1};
  Channel<std::shared_ptr<Channel<Status>>> quit{1};

  // Cuts short a send that waits for the consumer once a close has been asked for.
  void StopSending() { quitting_.cancel(); }
  Status wakeupReader();
  void readEvents();

 private:
  Status addWatch(const std::string& path, std::uint64_t flags);
  Status remWatch(const std::string& path);
  Status startRead(watch* w);
  void deleteWatch(watch* w);
  void closeWatches(const std::shared_ptr<Channel<Status>>& reply);
  // Events are built into the outbox and delivered together once the completion that made them
  // is handled, before the next read starts; an error goes out after the events before it.
  bool sendEvent(std::string name, std::uint64_t mask, std::string oldName);
  void deliverEvents();
  void sendError(Error err);
  void parseRecords(watch* w, dc::DWORD bytes);
  void nameEvents(watch* w, const std::string& rel, const std::string& full, std::uint64_t nameMask, bool pendingFirst);
  watch* findWatch(const inode& ino);
  void forgetWatch(watch* w);
  bool isLive(const watch* w);

  dc::HANDLE port_;
  Cancellable quitting_;
  std::vector<Event> outbox_;
  std::mutex mu_;  // guards watches_
  std::map<std::uint32_t, std::map<std::uint64_t, std::unique_ptr<watch>>> watches_;
  // Finished watches stay until the reader ends: a completion of their cancelled read may still
  // be queued and names them.
  std::vector<std::unique_ptr<watch>> retired_;
};

}  // namespace zx::skyfold::dirwatch
