#pragma once

// Runtime strings: made from text as its counted UTF-16 form, read back as text that ends at
// the first NUL.

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "provider/winrt/base.hpp"

namespace zx::skyfold::winrt {

// The empty text is the null string. Text that is not UTF-8 cannot be made into one.
zx::Result<HSTRING> NewHString(std::string_view text);
// A null string reads as empty text.
std::string HStringToString(HSTRING string);
void DeleteHString(HSTRING string);
// Reads a string received as a result and deletes it.
std::string TakeHString(HSTRING string);

// A string made for one argument and deleted after the call.
class HStringArg {
 public:
  static zx::Result<HStringArg> Make(std::string_view text);
  HStringArg(HStringArg&& other) noexcept : string_(std::exchange(other.string_, nullptr)) {}
  HStringArg(const HStringArg&) = delete;
  HStringArg& operator=(const HStringArg&) = delete;
  ~HStringArg() { DeleteHString(string_); }
  HSTRING get() const { return string_; }

 private:
  explicit HStringArg(HSTRING string) : string_(string) {}
  HSTRING string_;
};

}  // namespace zx::skyfold::winrt
