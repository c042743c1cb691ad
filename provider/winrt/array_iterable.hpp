#pragma once

// The program-side list that Windows sees as an IIterable of its item type, and the iterators it
// hands out. The list owns one reference to each object item and lives until the iterable and
// every iterator made from it are freed.

#include <cstdint>
#include <string>
#include <vector>

#include "provider/winrt/base.hpp"

namespace zx::skyfold::winrt {

inline constexpr std::string_view kIIterableBaseGUID = "faa585ea-6214-4217-afda-7f46de5869b3";
inline constexpr std::string_view kIIteratorBaseGUID = "6a79e863-4300-459a-9966-cbb660963ee1";

// One item: an integer of a fixed width (written out in that many bytes) or an object
// reference (its interface address, 8 bytes).
struct ArrayItem {
  enum class Kind { kInteger, kObject };
  Kind kind = Kind::kInteger;
  std::uint8_t width = 8;  // bytes an integer is written in: 1, 2, 4 or 8
  std::uint64_t bits = 0;
  void* object = nullptr;

  static ArrayItem Object(void* iface) { return ArrayItem{Kind::kObject, 8, 0, iface}; }
  template <class T>
    requires std::is_integral_v<T>
  static ArrayItem Integer(T value) {
    return ArrayItem{Kind::kInteger, static_cast<std::uint8_t>(sizeof(T)), static_cast<std::uint64_t>(value), nullptr};
  }
};

// The iterable, count 1, owned by the caller; the list takes over the caller's reference to
// each object item.
void* NewArrayIterable(std::vector<ArrayItem> items, std::string itemSignature);
// An iterator over a new list of the items, at the first item, count 1.
void* NewArrayIterator(std::vector<ArrayItem> items, std::string itemSignature);

}  // namespace zx::skyfold::winrt
