#pragma once

// A property as the stand-in keeps it: its tag and its bytes in the stored form (texts without
// their NUL, numbers least significant byte first), and the conversions to and from a table's
// SPropValue and a profile's registry value.

#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/mapi.hpp"

namespace zx::platform::mapi::detail {

struct Property {
  ULONG tag;
  std::string bytes;
};
using Row = std::vector<Property>;

Property TextProperty(ULONG tag, std::string text);
Property BooleanProperty(ULONG tag, bool value);
Property BinaryProperty(ULONG tag, const void* data, std::size_t size);
Property ErrorProperty(ULONG tag, SCODE error);
// None for a type the stand-in does not store.
std::optional<Property> FromPropValue(const SPropValue& value);

// The registry value's name: "001e3001" for PR_DISPLAY_NAME_A.
std::string ValueNameOf(ULONG tag);
// The tag a value name spells; none for another name.
std::optional<ULONG> TagOfValueName(const std::string& name);
// The stored REG_BINARY data: texts keep one NUL.
std::string StoredBytes(const Property& property);
Property FromStoredBytes(ULONG tag, const std::string& data);

// The columns of each row as one row set; every row's values and data in one block each.
SRowSet* NewRowSet(const std::vector<Row>& rows, const std::vector<ULONG>& columns);
void DeleteRowSet(SRowSet* rows);

}  // namespace zx::platform::mapi::detail
