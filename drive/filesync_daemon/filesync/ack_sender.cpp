/*
 * Four threads take acknowledgements from one bounded queue and send them over the shared
 * connection, so the caller only queues.
 */
#include "drive/filesync_daemon/filesync/ack_sender.hpp"

#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::filesync {

AckSender::AckSender(std::shared_ptr<csclient::CSClientI> ws, FailureRecord onFailure)
    : ws_(std::move(ws)), onFailure_(std::move(onFailure)) {
  for (std::size_t i = 0; i < kSenders; ++i)
    senders_.emplace_back([this] {
      while (auto ack = queue_.receive(Context::background()))
        if (auto sent = ws_->Ack(ack->seq, ack->topic); !sent) onFailure_(sent.error());
    });
}

AckSender::~AckSender() {
  // Closing has to come before the joins: the senders wait on a background context, so only a
  // closed queue ends their loops.
  queue_.close();
  for (auto& t : senders_) t.join();
}

void AckSender::Send(std::uint64_t seq, std::string topic, const Context& ctx) {
  if (auto queued = queue_.send(Ack{seq, std::move(topic)}, ctx); !queued) onFailure_(queued.error());
}

}  // namespace zx::filesync
