#pragma once

// Holders that give every MAPI object back (Release) and every row set back (FreeProws) on
// each way out of an operation.

#include <utility>

#include "platform/mapi/mapi.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

template <typename Interface>
class MapiObject {
 public:
  MapiObject() = default;
  ~MapiObject() { reset(); }
  MapiObject(const MapiObject&) = delete;
  MapiObject& operator=(const MapiObject&) = delete;

  // Where a call puts the object it hands out; whatever was held is given back first.
  Interface** out() {
    reset();
    return &object_;
  }
  Interface* operator->() const { return object_; }
  Interface* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }

 private:
  Interface* object_ = nullptr;
};

class RowSet {
 public:
  RowSet() = default;
  ~RowSet() { reset(); }
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  platform::mapi::SRowSet** out() {
    reset();
    return &rows_;
  }
  platform::mapi::ULONG size() const { return rows_ == nullptr ? 0 : rows_->cRows; }
  const platform::mapi::SRow& operator[](platform::mapi::ULONG i) const { return rows_->aRow[i]; }
  void reset() {
    if (rows_ != nullptr) platform::mapi::FreeProws(std::exchange(rows_, nullptr));
  }

 private:
  platform::mapi::SRowSet* rows_ = nullptr;
};

}  // namespace zx::zxprofiler::windows_outlook_profiler
