// Windows.Storage.Streams: byte buffers, the data writer that fills one and the data reader that
// reads one.

#include <cstring>

#include "platform/winrt/classes.hpp"

namespace zx::platform::winrt {
namespace {

using win32::BYTE;

// Serves as both capacity and length in the buffer's table, because a Buffer has no spare room
// beyond its bytes.
HRESULT BufferCapacity(void* iface, UINT32* value) {
  if (value == nullptr) return com::E_POINTER;
  *value = static_cast<UINT32>(Self<Buffer>(iface).bytes().size());
  return win32::S_OK;
}

// Collects written bytes in pending_ until DetachBuffer moves them into a new Buffer. mu_ guards
// pending_, so calls from several threads do not corrupt it, though their order is up to the
// callers.
class DataWriter final : public Object {
 public:
  DataWriter() : Object("Windows.Storage.Streams.DataWriter") {
    // The placeholders keep the modelled members where callers expect them: Unstored at slot 6,
    // WriteByteEntry at 11, WriteBytes at 12.
    Implement({IID_IDataWriter}, {SlotOf(&Unstored), NotModelled(), NotModelled(), NotModelled(), NotModelled(), SlotOf(&WriteByteEntry), SlotOf(&WriteBytes),
                                  NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(),
                                  SlotOf(&DetachBuffer), NotModelled()});
  }

 private:
  static HRESULT Unstored(void* iface, UINT32* value) {
    if (value == nullptr) return com::E_POINTER;
    auto& self = Self<DataWriter>(iface);
    std::lock_guard lock(self.mu_);
    *value = static_cast<UINT32>(self.pending_.size());
    return win32::S_OK;
  }

  // Passing the address of the parameter is fine because WriteBytes copies the byte before it
  // returns.
  static HRESULT WriteByteEntry(void* iface, BYTE value) { return WriteBytes(iface, 1, &value); }

  static HRESULT WriteBytes(void* iface, UINT32 count, BYTE* value) {
    // Null is accepted together with a count of 0, which adds nothing.
    if (value == nullptr && count > 0) return com::E_POINTER;
    auto& self = Self<DataWriter>(iface);
    std::lock_guard lock(self.mu_);
    self.pending_.append(reinterpret_cast<const char*>(value), count);
    return win32::S_OK;
  }

  static HRESULT DetachBuffer(void* iface, void** buffer) {
    if (buffer == nullptr) return com::E_POINTER;
    auto& self = Self<DataWriter>(iface);
    std::string bytes;
    {
      std::lock_guard lock(self.mu_);
      // The swap leaves pending_ empty, so the writer can be used again: after 3 bytes are
      // detached, Unstored answers 0 and the next write starts a new buffer.
      bytes.swap(self.pending_);
    }
    // HandOut gives up the creation reference, so the caller's reference is the one that keeps the
    // buffer alive.
    return HandOut(new Buffer(std::move(bytes)), IID_IBuffer, buffer);
  }

  std::mutex mu_;
  std::string pending_;
};

// Reads from its own string with its own position, so two readers made from one buffer advance
// independently.
class DataReader final : public Object {
 public:
  explicit DataReader(std::string bytes) : Object("Windows.Storage.Streams.DataReader"), bytes_(std::move(bytes)) {
    // ReadByteEntry must sit at slot 13 and ReadBytes at 14, after six placeholders.
    Implement({IID_IDataReader}, {SlotOf(&Unconsumed), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), SlotOf(&ReadByteEntry),
                                  SlotOf(&ReadBytes), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(), NotModelled(),
                                  NotModelled(), NotModelled(), NotModelled(), NotModelled()});
  }

 private:
  static HRESULT Unconsumed(void* iface, UINT32* value) {
    if (value == nullptr) return com::E_POINTER;
    auto& self = Self<DataReader>(iface);
    std::lock_guard lock(self.mu_);
    *value = static_cast<UINT32>(self.bytes_.size() - self.at_);
    return win32::S_OK;
  }

  static HRESULT ReadByteEntry(void* iface, BYTE* value) { return ReadBytes(iface, 1, value); }

  // More than the buffer still holds is refused whole: nothing is read.
  static HRESULT ReadBytes(void* iface, UINT32 count, BYTE* value) {
    if (value == nullptr && count > 0) return com::E_POINTER;
    auto& self = Self<DataReader>(iface);
    std::lock_guard lock(self.mu_);
    // Compared by subtraction, which cannot wrap because at_ stays within the size. With 5 bytes
    // and at_ at 3, a count of 3 exceeds the 2 left and gives E_BOUNDS with at_ still 3; a count
    // of 2 succeeds and moves at_ to 5.
    if (count > self.bytes_.size() - self.at_) return com::E_BOUNDS;
    std::memcpy(value, self.bytes_.data() + self.at_, count);
    self.at_ += count;
    return win32::S_OK;
  }

  std::mutex mu_;
  std::string bytes_;
  // Position of the next byte to read, from 0 up to and including bytes_.size(); the subtractions
  // above depend on that.
  std::size_t at_ = 0;
};

HRESULT FromBuffer(void*, void* buffer, void** reader) {
  if (reader == nullptr || buffer == nullptr) return com::E_POINTER;
  *reader = nullptr;
  // Only a live Buffer of this runtime is accepted, since its bytes are read through the C++
  // object and not through the interface.
  auto* own = ObjectOf<Buffer>(buffer);
  if (own == nullptr) return win32::E_INVALIDARG;
  return HandOut(new DataReader(own->bytes()), IID_IDataReader, reader);
}

}  // namespace

// Capacity and length share one entry, and setting the length is not modelled, so a buffer's size
// stays as constructed for callers.
Buffer::Buffer(std::string bytes) : Object("Windows.Storage.Streams.Buffer"), bytes_(std::move(bytes)) {
  Implement({IID_IBuffer}, {SlotOf(&BufferCapacity), SlotOf(&BufferCapacity), NotModelled()});
}

Object* NewDataWriter() { return new DataWriter; }

std::vector<Slot> DataReaderStaticsMembers() { return {SlotOf(&FromBuffer)}; }

}  // namespace zx::platform::winrt
