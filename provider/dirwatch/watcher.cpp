#include "provider/dirwatch/watcher.hpp"

#include "platform/fs/errors.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/error.hpp"
#include "provider/dirwatch/reader.hpp"

namespace zx::skyfold::dirwatch {

namespace w32 = platform::win32;

Result<std::unique_ptr<Watcher>> NewWatcher() {
  auto port = dc::CreateIoCompletionPort(w32::INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (port == nullptr) return fail(platform::fs::SystemError(w32::GetLastError()).wrap("CreateIoCompletionPort"));
  return std::unique_ptr<Watcher>(new Watcher(std::make_unique<Reader>(port)));
}

Watcher::Watcher(std::unique_ptr<Reader> reader)
    : reader_(std::move(reader)), thread_([r = reader_.get()] { r->readEvents(); }) {}

Watcher::~Watcher() {
  (void)Close();
  if (thread_.joinable()) thread_.join();
}

Channel<Event>& Watcher::Events() { return reader_->Events; }
Channel<Error>& Watcher::Errors() { return reader_->Errors; }

Status Watcher::Request(int op, std::string_view name) {
  // The reply has room for the answer, so that a reader that was woken late never waits on it.
  auto reply = std::make_shared<Channel<Status>>(1);
  if (auto st = reader_->inputs.send(input{static_cast<RequestOp>(op), platform::fs::Clean(name),
                                           static_cast<std::uint32_t>(sysFSALLEVENTS), reply});
      !st) {
    return fail(kErrWatcherClosed);
  }
  if (auto st = reader_->wakeupReader(); !st) return st;
  auto answer = reply->receive();
  if (!answer) return fail(kErrWatcherClosed);
  return *answer;
}

Status Watcher::Add(std::string_view name) {
  if (isClosed_) return fail(kErrWatcherClosed);
  return Request(opAddWatch, name);
}

Status Watcher::Remove(std::string_view name) { return Request(opRemoveWatch, name); }

Status Watcher::Close() {
  if (isClosed_.exchange(true)) return {};
  reader_->StopSending();
  auto reply = std::make_shared<Channel<Status>>(1);
  (void)reader_->quit.send(reply);
  if (auto st = reader_->wakeupReader(); !st) return st;
  auto answer = reply->receive();
  if (!answer) return fail(answer.error());
  reader_->inputs.close();  // a request after the close would wait for a reader that has ended
  return *answer;
}

}  // namespace zx::skyfold::dirwatch
