#pragma once

// A sync provider for trying the cloud-files stand-in and for its tests: it registers and
// connects a root and mirrors a source folder into it on demand. Its callback entries copy what
// they are given into a request and post it on a queue, as a real provider's entries do; a task
// answers the requests from the source folder, or, when told not to, leaves them for the caller
// to take and answer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "platform/cfapi/cfapi.h"

namespace zx::platform::cfapi::demo {

struct Request {
  CF_CALLBACK_TYPE type = CF_CALLBACK_TYPE_NONE;
  CF_CONNECTION_KEY connection = 0;
  CF_TRANSFER_KEY transfer = 0;
  CF_REQUEST_KEY request = 0;
  std::string path;  // volume-relative, as the callback gave it
  std::string other_path;  // a rename's target, a completed rename's source
  bool has_identity = false;
  std::string identity;
  std::int64_t file_size = 0;
  std::int64_t offset = 0, length = 0;
  DWORD flags = 0;
  DWORD param_size = 0;
  std::uint32_t pid = 0;
  bool has_process = false;
  std::string image_path;
  std::thread::id thread;
};

class DemoProvider {
 public:
  struct Options {
    std::string root;    // the sync root, a Windows path
    std::string source;  // the folder it mirrors
    std::string user = "demo-user";
    bool answer = true;  // false: requests wait for Next()
  };

  static Result<std::unique_ptr<DemoProvider>> Start(const Options& options);
  ~DemoProvider();
  DemoProvider(const DemoProvider&) = delete;
  DemoProvider& operator=(const DemoProvider&) = delete;

  // The next request, when the provider does not answer them itself.
  Result<Request> Next(std::chrono::milliseconds timeout);
  // Every request the entries posted, in order.
  std::vector<Request> Seen() const;

  // The answers, as the task gives them.
  HRESULT AnswerFetchData(const Request& r);
  HRESULT AnswerFetchPlaceholders(const Request& r);
  HRESULT Acknowledge(const Request& r, NTSTATUS status);
  HRESULT TransferData(const Request& r, const void* data, std::int64_t offset, std::int64_t length,
                       NTSTATUS status = 0);

  CF_CONNECTION_KEY key() const { return key_; }
  // Disconnects; afterwards no callback reaches the provider.
  void Stop();

 private:
  explicit DemoProvider(Options options);
  template <CF_CALLBACK_TYPE kType>
  static void Entry(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
    Post(kType, info, params);
  }
  static void Post(CF_CALLBACK_TYPE type, const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
  void Serve();
  std::string SourceOf(const std::string& volume_relative) const;

  Options options_;
  std::string root_relative_;  // the root, volume-relative
  CF_CONNECTION_KEY key_ = 0;
  Channel<Request> requests_{1024};
  mutable std::mutex mu_;
  std::vector<Request> seen_;  // guarded by mu_
  std::thread task_;
};

}  // namespace zx::platform::cfapi::demo
