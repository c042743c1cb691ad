#include "platform/mapi/property.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace zx::platform::mapi::detail {
namespace {

std::string LittleEndian(ULONG number, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>((number >> (8 * i)) & 0xFF);
  return out;
}

ULONG NumberOf(const std::string& bytes) {
  ULONG number = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) number |= ULONG(static_cast<BYTE>(bytes[i])) << (8 * i);
  return number;
}

const Property* Find(const Row& row, ULONG column) {
  for (const auto& p : row) {
    bool error_of_column = PROP_TYPE(p.tag) == PT_ERROR && PROP_ID(p.tag) == PROP_ID(column);
    if (p.tag == column || error_of_column) return &p;
  }
  return nullptr;
}

// Data beyond the value itself: texts with their NUL, binaries as they are.
std::size_t DataSize(const Property& p) {
  switch (PROP_TYPE(p.tag)) {
    case PT_STRING8:
      return p.bytes.size() + 1;
    case PT_BINARY:
      return p.bytes.size();
    default:
      return 0;
  }
}

SPropValue ValueOf(const Property& p, char*& data) {
  SPropValue v{};
  v.ulPropTag = p.tag;
  switch (PROP_TYPE(p.tag)) {
    case PT_I2:
      v.Value.i = static_cast<short>(NumberOf(p.bytes));
      break;
    case PT_BOOLEAN:
      v.Value.b = static_cast<unsigned short>(NumberOf(p.bytes));
      break;
    case PT_STRING8:
      std::memcpy(data, p.bytes.c_str(), p.bytes.size() + 1);
      v.Value.lpszA = data;
      data += p.bytes.size() + 1;
      break;
    case PT_BINARY:
      if (!p.bytes.empty()) std::memcpy(data, p.bytes.data(), p.bytes.size());
      v.Value.bin = {static_cast<ULONG>(p.bytes.size()), reinterpret_cast<BYTE*>(data)};
      data += p.bytes.size();
      break;
    default:  // PT_LONG, PT_ERROR
      v.Value.ul = NumberOf(p.bytes);
      break;
  }
  return v;
}

}  // namespace

Property TextProperty(ULONG tag, std::string text) { return {tag, std::move(text)}; }
Property BooleanProperty(ULONG tag, bool value) { return {tag, LittleEndian(value ? 1 : 0, 2)}; }
Property BinaryProperty(ULONG tag, const void* data, std::size_t size) {
  return {tag, std::string(static_cast<const char*>(data), size)};
}
Property ErrorProperty(ULONG tag, SCODE error) {
  return {PROP_TAG(PT_ERROR, PROP_ID(tag)), LittleEndian(static_cast<ULONG>(error), 4)};
}

std::optional<Property> FromPropValue(const SPropValue& value) {
  ULONG tag = value.ulPropTag;
  switch (PROP_TYPE(tag)) {
    case PT_I2:
      return Property{tag, LittleEndian(static_cast<unsigned short>(value.Value.i), 2)};
    case PT_BOOLEAN:
      return BooleanProperty(tag, value.Value.b != 0);
    case PT_LONG:
      return Property{tag, LittleEndian(value.Value.ul, 4)};
    case PT_STRING8:
      if (value.Value.lpszA == nullptr) return std::nullopt;
      return TextProperty(tag, value.Value.lpszA);
    case PT_BINARY:
      if (value.Value.bin.cb != 0 && value.Value.bin.lpb == nullptr) return std::nullopt;
      return BinaryProperty(tag, value.Value.bin.lpb, value.Value.bin.cb);
    default:
      return std::nullopt;
  }
}

std::string ValueNameOf(ULONG tag) { return fmt::format("{:04x}{:04x}", PROP_TYPE(tag), PROP_ID(tag)); }

std::optional<ULONG> TagOfValueName(const std::string& name) {
  if (name.size() != 8 || name.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  ULONG type = std::stoul(name.substr(0, 4), nullptr, 16);
  ULONG id = std::stoul(name.substr(4), nullptr, 16);
  return PROP_TAG(type, id);
}

std::string StoredBytes(const Property& property) {
  if (PROP_TYPE(property.tag) == PT_STRING8) return property.bytes + '\0';
  return property.bytes;
}

Property FromStoredBytes(ULONG tag, const std::string& data) {
  if (PROP_TYPE(tag) == PT_STRING8) return TextProperty(tag, data.substr(0, data.find('\0')));
  return {tag, data};
}

SRowSet* NewRowSet(const std::vector<Row>& rows, const std::vector<ULONG>& columns) {
  auto* set = static_cast<SRowSet*>(std::calloc(1, sizeof(SRowSet) + rows.size() * sizeof(SRow)));
  if (set == nullptr) return nullptr;
  for (const auto& row : rows) {
    std::vector<Property> chosen;
    for (ULONG column : columns) {
      const Property* p = Find(row, column);
      chosen.push_back(p != nullptr ? *p : ErrorProperty(column, MAPI_E_NOT_FOUND));
    }
    std::size_t data = 0;
    for (const auto& p : chosen) data += DataSize(p);
    auto* block = static_cast<char*>(std::calloc(1, chosen.size() * sizeof(SPropValue) + data + 1));
    if (block == nullptr) {
      DeleteRowSet(set);
      return nullptr;
    }
    auto* values = reinterpret_cast<SPropValue*>(block);
    char* next = block + chosen.size() * sizeof(SPropValue);
    for (std::size_t i = 0; i < chosen.size(); ++i) values[i] = ValueOf(chosen[i], next);
    set->aRow[set->cRows++] = SRow{0, static_cast<ULONG>(chosen.size()), values};
  }
  return set;
}

void DeleteRowSet(SRowSet* rows) {
  if (rows == nullptr) return;
  for (ULONG i = 0; i < rows->cRows; ++i) std::free(rows->aRow[i].lpProps);
  std::free(rows);
}

}  // namespace zx::platform::mapi::detail
