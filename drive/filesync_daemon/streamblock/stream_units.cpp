#include "drive/filesync_daemon/streamblock/stream_units.hpp"

#include <algorithm>

namespace zx::streamblock {

namespace {
constexpr auto kUnit = static_cast<std::int64_t>(kBlockSize);
}  // namespace

void StreamUnits::Add(std::int64_t position, std::string plain, bool final) {
  if (final) size_ = position + static_cast<std::int64_t>(plain.size());
  pieces_[position] = std::move(plain);
}

std::optional<BlockEvent> StreamUnits::Next() {
  const std::int64_t begin = next_ * kUnit;
  if (size_ && begin >= *size_ && next_ > 0) return std::nullopt;  // every unit went out
  std::int64_t end = begin + kUnit;
  if (size_) end = std::min(end, *size_);
  // The pieces must cover [begin, end) without a gap.
  std::string data;
  data.reserve(static_cast<std::size_t>(end - begin));
  std::int64_t at = begin;
  auto it = pieces_.upper_bound(begin);
  if (it != pieces_.begin()) --it;
  for (; it != pieces_.end() && at < end; ++it) {
    const std::int64_t pieceEnd = it->first + static_cast<std::int64_t>(it->second.size());
    if (it->first > at) return std::nullopt;
    if (pieceEnd <= at) continue;
    const std::int64_t take = std::min(pieceEnd, end) - at;
    data.append(it->second, static_cast<std::size_t>(at - it->first), static_cast<std::size_t>(take));
    at += take;
  }
  if (at < end) return std::nullopt;
  // Pieces wholly inside what went out are no longer needed.
  while (!pieces_.empty()) {
    auto first = pieces_.begin();
    if (first->first + static_cast<std::int64_t>(first->second.size()) > end) break;
    pieces_.erase(first);
  }
  const bool last = size_ && end == *size_;
  return BlockEvent{.index = next_++, .data = std::move(data), .last = last};
}

}  // namespace zx::streamblock
