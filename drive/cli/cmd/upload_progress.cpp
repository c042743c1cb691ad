#include "drive/cli/cmd/upload_progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string_view>

#include "drive/cli/upload/uploader.hpp"

namespace zx::cmd {

namespace {
void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

uploadStatusLine::uploadStatusLine(cli::upload::Uploader& uploader)
    : uploader_(uploader), line_(Clock::system(), writeStderr) {
  uploader_.SetProgressSink([this](std::uint64_t bytes) { bytesSent_.fetch_add(bytes); });
  uploader_.SetOutput([this](std::string_view text) {
    std::lock_guard lock(mu_);
    line_.Erase();
    // The statistics line closes the upload: the status has nothing more to say after it.
    if (text.starts_with("\n*** ")) ended_ = true;
    std::cout << text << std::flush;
  });
  ticker_ = std::thread([this] { tick(); });
}

uploadStatusLine::~uploadStatusLine() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    line_.Erase();
  }
  stop_.notify_all();
  ticker_.join();
}

std::unique_ptr<uploadStatusLine> uploadStatusLine::ForStderr(cli::upload::Uploader& uploader) {
  if (::isatty(STDERR_FILENO) != 1) return nullptr;
  return std::make_unique<uploadStatusLine>(uploader);
}

uploadProgress uploadStatusLine::snapshot() const {
  const auto c = uploader_.Summary().Counts();
  return {c.numNewFiles + c.numExistingFiles + c.numFileFailures, c.numFilesQueued, bytesSent_.load(),
          uploader_.WalkEnded()};
}

void uploadStatusLine::tick() {
  std::unique_lock lock(mu_);
  while (!ended_) {
    line_.Draw(snapshot());
    stop_.wait_for(lock, progressLine::kMinRedraw, [this] { return ended_; });
  }
}

}  // namespace zx::cmd
