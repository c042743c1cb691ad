#include "provider/winrt/windows/storage/streams/streams.hpp"

namespace zx::skyfold::winrt::storage::streams {

zx::Result<std::string> IDataReader::ReadBytes(std::uint32_t count) const {
  if (count == 0) return std::string();
  std::string bytes(count, '\0');
  if (auto s = Check(CallSlot(iface_, 14, count, reinterpret_cast<std::uint8_t*>(bytes.data()))); !s) {
    return zx::fail(s.error());
  }
  return bytes;
}

zx::Status IDataWriter::WriteBytes(std::uint32_t count, std::string_view bytes) const {
  if (count == 0) return {};
  if (count > bytes.size()) return Check(platform::win32::E_INVALIDARG);
  std::string copy(bytes.substr(0, count));
  return Check(CallSlot(iface_, 12, count, reinterpret_cast<std::uint8_t*>(copy.data())));
}

zx::Result<IBuffer> IDataWriter::DetachBuffer() const {
  auto buffer = GetObject(iface_, 31);
  if (!buffer) return zx::fail(buffer.error());
  return IBuffer(*buffer);
}

zx::Result<std::string> DataReader::ReadBytes(std::uint32_t count) const {
  return CallDeclared(iface_, IID_IDataReader, [&](void* reader) { return IDataReader(reader).ReadBytes(count); });
}

zx::Status DataWriter::WriteBytes(std::uint32_t count, std::string_view bytes) const {
  return CallDeclared(iface_, IID_IDataWriter,
                      [&](void* writer) { return IDataWriter(writer).WriteBytes(count, bytes); });
}

zx::Result<IBuffer> DataWriter::DetachBuffer() const {
  return CallDeclared(iface_, IID_IDataWriter, [](void* writer) { return IDataWriter(writer).DetachBuffer(); });
}

zx::Result<DataReader> DataReaderFromBuffer(const IBuffer& buffer) {
  auto reader = CallStatic(kDataReaderClass, IID_IDataReaderStatics, [&](void* factory) -> zx::Result<void*> {
    void* cell = nullptr;
    if (auto s = Check(CallSlot(factory, 6, buffer.Raw(), &cell)); !s) return zx::fail(s.error());
    return cell;
  });
  if (!reader) return zx::fail(reader.error());
  return DataReader(*reader);
}

}  // namespace zx::skyfold::winrt::storage::streams
