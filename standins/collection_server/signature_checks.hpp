#pragma once

// Runs the signature checks of one request side by side. A device-signed request carries three
// signatures or more (the device's over the payload, the user's and each role's over the
// device's), none of which depends on another's result, and checked one after the other they were
// most of a request's time on the server; a hybrid one is two checks, one a half. The thread that
// asks runs every check that no helper has taken, and only free helpers are asked: on a busy
// server a request loses nothing to them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "standins/collection_server/key_directory.hpp"

namespace zx::collserver {

struct SignatureCheck {
  VerifyKey key;
  std::string_view message;
  std::string_view signature;
  std::string_view refusal;  // the answer's text when it does not verify
  SignatureHalf half = SignatureHalf::kWhole;
};

class SignatureCheckers {
 public:
  explicit SignatureCheckers(std::size_t helpers);
  ~SignatureCheckers();
  SignatureCheckers(const SignatureCheckers&) = delete;
  SignatureCheckers& operator=(const SignatureCheckers&) = delete;

  // Runs every check; the first in the given order that does not verify, none when all do. The
  // checks' views need to last only for the call.
  const SignatureCheck* FirstFailing(std::span<const SignatureCheck> checks);

 private:
  struct Batch;
  void help();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> asked_;  // one entry a helper asked for
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace zx::collserver
