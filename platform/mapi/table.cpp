#include "platform/mapi/object.hpp"

namespace zx::platform::mapi::detail {
namespace {

using testing::Call;

class Table final : public Object<IMAPITable> {
 public:
  Table(std::vector<Row> rows, std::vector<ULONG> columns) : rows_(std::move(rows)), columns_(std::move(columns)) {}

  HRESULT SetColumns(const SPropTagArray* tags, ULONG) override {
    if (auto answer = Interrupted(Call::SetColumns)) return *answer;
    if (tags == nullptr) return MAPI_E_INVALID_PARAMETER;
    columns_.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    return S_OK;
  }

  HRESULT GetRowCount(ULONG, ULONG* count) override {
    if (auto answer = Interrupted(Call::GetRowCount)) return *answer;
    if (count == nullptr) return MAPI_E_INVALID_PARAMETER;
    *count = static_cast<ULONG>(rows_.size());
    return S_OK;
  }

  HRESULT QueryRows(LONG count, ULONG, SRowSet** out) override {
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (auto answer = Interrupted(Call::QueryRows)) return *answer;
    if (count < 0) return MAPI_E_INVALID_PARAMETER;
    std::size_t end = std::min(rows_.size(), cursor_ + static_cast<std::size_t>(count));
    std::vector<Row> taken(rows_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                           rows_.begin() + static_cast<std::ptrdiff_t>(end));
    *out = NewRowSet(taken, columns_);
    if (*out == nullptr) return MAPI_E_NOT_ENOUGH_MEMORY;
    cursor_ = end;
    RowSetHandedOut();
    return S_OK;
  }

 private:
  std::vector<Row> rows_;
  std::vector<ULONG> columns_;
  std::size_t cursor_ = 0;
};

}  // namespace

IMAPITable* NewTable(std::vector<Row> rows, std::vector<ULONG> default_columns) {
  return new Table(std::move(rows), std::move(default_columns));
}

}  // namespace zx::platform::mapi::detail
