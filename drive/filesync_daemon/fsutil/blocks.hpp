#pragma once

// Block ranges of a file, the readable source that uploads read from, and the block-by-block
// check of whether a local file still holds the server's version.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "platform/fs/fs.hpp"

namespace collection {
class FSMessage_Block;
class FSWrappedKey;
}  // namespace collection

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace zx::fsutil {

class BlockRange {
 public:
  BlockRange(std::int64_t begin, std::int64_t end, std::int64_t index)
      : begin_(begin), end_(end), index_(index) {}
  std::int64_t Begin() const { return begin_; }
  std::int64_t End() const { return end_; }
  std::int64_t Index() const { return index_; }
  std::int64_t Size() const { return end_ - begin_; }
  bool operator==(const BlockRange&) const = default;

 private:
  std::int64_t begin_;
  std::int64_t end_;
  std::int64_t index_;
};

// Consecutive ranges of `blocksize` bytes (the last holds the rest); none for an empty file.
// A block size below 1 is refused.
Result<std::vector<BlockRange>> ComputeBlockRanges(std::int64_t filesize, std::int64_t blocksize);

// What a read gave: the byte count and whether the end of the data was reached.
struct ReadResult {
  std::size_t n = 0;
  bool eof = false;
};

class Readable {
 public:
  virtual ~Readable() = default;
  virtual Result<std::int64_t> FileSize() const = 0;
  virtual Result<ReadResult> ReadAt(std::span<char> p, std::int64_t off) const = 0;
  virtual Result<platform::fs::FileInfo> ReaderStat() const = 0;
};

// The content of a file posted in a multipart form, readable at any offset.
class FormFileContent {
 public:
  virtual ~FormFileContent() = default;
  virtual Result<ReadResult> ReadAt(std::span<char> p, std::int64_t off) const = 0;
};

struct FormFileHeader {
  std::string Filename;
  std::int64_t Size = 0;  // the declared size
};

inline constexpr std::string_view File = "File";
inline constexpr std::string_view ByteReader = "ByteReader";
inline constexpr std::string_view FormFile = "FormFile";

// One readable source over a local file, bytes in memory or a posted form file. It owns none
// of them: whoever opened the file (or holds the bytes) keeps them alive and closes them.
class FileSource final : public Readable {
 public:
  const FormFileHeader* FormFileHeader_ = nullptr;
  const FormFileContent* FormFile_ = nullptr;
  const platform::fs::File* File_ = nullptr;
  std::string_view ByteReader_;
  std::string InputType;

  static FileSource FromFile(const platform::fs::File& f);
  static FileSource FromBytes(std::string_view bytes);
  static FileSource FromForm(const FormFileHeader& header, const FormFileContent& content);

  Result<std::int64_t> FileSize() const override;
  Result<ReadResult> ReadAt(std::span<char> p, std::int64_t off) const override;
  Result<platform::fs::FileInfo> ReaderStat() const override;
};

// Reads a source front to back.
class BlockChunker {
 public:
  explicit BlockChunker(const Readable& f) : f_(f) {}
  struct Chunk {
    std::string bytes;
    bool eof = false;
  };
  // The next n bytes (fewer at the end of the data, with eof set).
  Result<Chunk> NextBytes(std::int64_t n);
  bool HasNext() const { return hasNext_; }
  std::int64_t Offset() const { return offset_; }

 private:
  const Readable& f_;
  std::int64_t offset_ = 0;
  bool hasNext_ = true;
};

// The key operations the comparison needs: the file key unwrapped with the reader keys, and a
// block's plaintext hash decrypted with it.
class BlockHashKeys {
 public:
  virtual ~BlockHashKeys() = default;
  virtual Result<std::string> UnwrapFileKey(const ::collection::FSWrappedKey& wrapped) const = 0;
  virtual Result<std::string> DecryptHash(std::string_view fileKey,
                                          std::string_view encrypted) const = 0;
};

// The key operations over a role's reader keys.
class RoleBlockHashKeys final : public BlockHashKeys {
 public:
  RoleBlockHashKeys(const collection::PermissionRoleKey& keys, std::string userID)
      : keys_(keys), userID_(std::move(userID)) {}
  Result<std::string> UnwrapFileKey(const ::collection::FSWrappedKey& wrapped) const override;
  Result<std::string> DecryptHash(std::string_view fileKey, std::string_view encrypted) const override;

 private:
  const collection::PermissionRoleKey& keys_;
  std::string userID_;
};

// True when the local content differs from the server's blocks or cannot be compared.
bool DetectFileBlockChanges(const collection::PermissionRoleKey& readerKeys,
                            const google::protobuf::RepeatedPtrField<::collection::FSMessage_Block>& serverBlocks,
                            const Readable& f, std::string_view userID, std::string_view trace);
bool DetectFileBlockChanges(const BlockHashKeys& readerKeys,
                            const google::protobuf::RepeatedPtrField<::collection::FSMessage_Block>& serverBlocks,
                            const Readable& f, std::string_view userID, std::string_view trace);

}  // namespace zx::fsutil
