#pragma once

// Acknowledgements of handled notifications, sent beside the loop that handled them: the loop
// takes its next notification while the server answers, and a few acknowledgements are on their
// way at once. Waiting for each answer in turn held a loop to one notification per round trip,
// slower than a burst of uploads brings them, until its connection's queue overflowed. Each
// acknowledgement is sent once on the owner's connection and its answer checked; a failure goes
// to the owner's record and is not repeated.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::filesync {

class AckSender {
 public:
  using FailureRecord = std::function<void(const Error&)>;
  AckSender(std::shared_ptr<csclient::CSClientI> ws, FailureRecord onFailure);
  // Sends what was handed over first.
  ~AckSender();
  AckSender(const AckSender&) = delete;
  AckSender& operator=(const AckSender&) = delete;

  // Waits only while kQueued acknowledgements wait for a sender, or until ctx ends.
  void Send(std::uint64_t seq, std::string topic, const Context& ctx);

  static constexpr std::size_t kSenders = 4;
  static constexpr std::size_t kQueued = 1000;

 private:
  struct Ack {
    std::uint64_t seq = 0;
    std::string topic;
  };
  std::shared_ptr<csclient::CSClientI> ws_;
  FailureRecord onFailure_;
  Channel<Ack> queue_{kQueued};
  std::vector<std::thread> senders_;
};

}  // namespace zx::filesync
