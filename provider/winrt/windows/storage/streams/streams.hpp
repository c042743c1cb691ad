#pragma once

// Windows.Storage.Streams: byte buffers, filled through a data writer and read through a data
// reader. A byte count of zero is answered without calling Windows: an empty list, or nothing
// written.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/winrt/ids.hpp"
#include "provider/winrt/call.hpp"

namespace zx::skyfold::winrt::storage::streams {

using platform::winrt::IID_IBuffer;
using platform::winrt::IID_IDataReader;
using platform::winrt::IID_IDataReaderStatics;
using platform::winrt::IID_IDataWriter;

inline constexpr std::string_view kDataReaderClass = "Windows.Storage.Streams.DataReader";
// Activated by its callers with ActivateInstance and held as a DataWriter.
inline constexpr std::string_view kDataWriterClass = "Windows.Storage.Streams.DataWriter";

class IBuffer : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Result<std::uint32_t> GetCapacity() const { return GetValue<std::uint32_t>(iface_, 6); }
  zx::Result<std::uint32_t> GetLength() const { return GetValue<std::uint32_t>(iface_, 7); }
  zx::Status SetLength(std::uint32_t length) const { return SetValue(iface_, 8, length); }
};

class IDataReader : public IInspectable {
 public:
  using IInspectable::IInspectable;
  // That many bytes as Windows filled them; none when Windows fails.
  zx::Result<std::string> ReadBytes(std::uint32_t count) const;
};

class IDataWriter : public IInspectable {
 public:
  using IInspectable::IInspectable;
  // Callers pass the length of the bytes as the count.
  zx::Status WriteBytes(std::uint32_t count, std::string_view bytes) const;
  // The bytes written so far, as a buffer owned by the caller.
  zx::Result<IBuffer> DetachBuffer() const;
};

class DataReader : public IUnknown {
 public:
  using IUnknown::IUnknown;
  zx::Result<std::string> ReadBytes(std::uint32_t count) const;
};

class DataWriter : public IUnknown {
 public:
  using IUnknown::IUnknown;
  zx::Status WriteBytes(std::uint32_t count, std::string_view bytes) const;
  zx::Result<IBuffer> DetachBuffer() const;
};

zx::Result<DataReader> DataReaderFromBuffer(const IBuffer& buffer);

}  // namespace zx::skyfold::winrt::storage::streams
