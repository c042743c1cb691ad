#pragma once

// The reference counting every object of the stand-in shares, and the tables they hand out.

#include <atomic>
#include <vector>

#include "platform/mapi/property.hpp"
#include "platform/mapi/state.hpp"

namespace zx::platform::mapi::detail {

template <typename Interface>
class Object : public Interface {
 public:
  Object() { ObjectCreated(); }
  virtual ~Object() { ObjectReleased(); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// A table over rows read when it was opened.
IMAPITable* NewTable(std::vector<Row> rows, std::vector<ULONG> default_columns);

}  // namespace zx::platform::mapi::detail
