#pragma once

// The newest records of what arrived, oldest first, at most `capacity` of them: a log that a
// long run or a fuzzer cannot grow without limit. Not locked: the mutex of its owner guards it.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace zx {

template <class T>
class RingLog {
 public:
  explicit RingLog(std::size_t capacity) : capacity_(capacity) {}

  void push(T item) {
    if (capacity_ == 0) return;
    if (items_.size() == capacity_) items_.pop_front();
    items_.push_back(std::move(item));
  }
  std::vector<T> records() const { return {items_.begin(), items_.end()}; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
};

}  // namespace zx
