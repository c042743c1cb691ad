/*
 * Cuts a file size into block ranges, reads a local file, bytes in memory or a posted form file
 * through one interface, and decides whether local content still matches the server's blocks. The
 * decision goes from cheap checks to costly ones: no blocks, no hash, total size, then a
 * BlockChunker feeding each stretch of the source to SHA-256 for comparison with the decrypted
 * server hash. A failure on the way counts as a change, so false means that the sizes and all
 * hashes matched, or that both sides are empty.
 */
#include "drive/filesync_daemon/fsutil/blocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/digest.hpp"
#include "common/hex.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::fsutil {

Result<std::vector<BlockRange>> ComputeBlockRanges(std::int64_t filesize, std::int64_t blocksize) {
  if (blocksize < 1) return fail(fmt::format("block size must be greater than 0, got {}", blocksize));
  std::vector<BlockRange> out;
  // Tested after the block size, so a bad block size is refused even for an empty file. A negative
  // size gives no ranges, as zero does.
  if (filesize <= 0) return out;
  if (blocksize >= filesize) {
    out.emplace_back(0, filesize, 0);
    return out;
  }
  std::int64_t begin = 0;
  std::int64_t index = 0;
  // The strict comparison leaves the last range to the line after the loop, so that range is not
  // empty: size 10 with blocks of 3 gives 0-3, 3-6, 6-9 and then 9-10, while size 6 gives 0-3 and
  // then 3-6. Subtracting also keeps begin + blocksize from overflowing, since the sum is formed
  // only when it is below filesize.
  while (filesize - begin > blocksize) {
    out.emplace_back(begin, begin + blocksize, index++);
    begin += blocksize;
  }
  out.emplace_back(begin, filesize, index);
  return out;
}

FileSource FileSource::FromFile(const platform::fs::File& f) {
  FileSource s;
  s.File_ = &f;
  s.InputType = std::string(File);
  return s;
}

FileSource FileSource::FromBytes(std::string_view bytes) {
  FileSource s;
  s.ByteReader_ = bytes;
  s.InputType = std::string(ByteReader);
  return s;
}

FileSource FileSource::FromForm(const FormFileHeader& header, const FormFileContent& content) {
  FileSource s;
  s.FormFileHeader_ = &header;
  s.FormFile_ = &content;
  s.InputType = std::string(FormFile);
  return s;
}

namespace {
Error UndefinedType(std::string_view type) { return Error(fmt::format("undefine input type: {}", type)); }
}  // namespace

Result<std::int64_t> FileSource::FileSize() const {
  if (InputType == ByteReader) return static_cast<std::int64_t>(ByteReader_.size());
  // A source tagged File with no pointer set falls through to the undefined-type error instead of
  // being dereferenced.
  if (InputType == File && File_ != nullptr) {
    auto st = File_->Stat();
    if (!st) return fail(st.error());
    return st->size;
  }
  if (InputType == FormFile && FormFileHeader_ != nullptr) return FormFileHeader_->Size;
  return fail(UndefinedType(InputType));
}

Result<ReadResult> FileSource::ReadAt(std::span<char> p, std::int64_t off) const {
  if (InputType == ByteReader) {
    if (off < 0) return fail("bytes.Reader.ReadAt: negative offset");
    // This must come before the subtraction below, which is unsigned and would wrap around for an
    // offset past the end.
    if (static_cast<std::uint64_t>(off) >= ByteReader_.size()) return ReadResult{0, true};
    std::size_t n = std::min(p.size(), ByteReader_.size() - static_cast<std::size_t>(off));
    std::memcpy(p.data(), ByteReader_.data() + off, n);
    // The end is reported only when the request was cut short. Of 11 bytes, 5 read at offset 6
    // give eof false, while 10 asked at offset 6 give 5 bytes and eof true.
    return ReadResult{n, n < p.size()};
  }
  if (InputType == File && File_ != nullptr) {
    std::size_t total = 0;
    // One read may give fewer bytes than asked, so reading goes on until the buffer is full or a
    // read gives 0, which is taken as the end.
    while (total < p.size()) {
      auto n = File_->ReadAt(p.subspan(total), off + static_cast<std::int64_t>(total));
      if (!n) return fail(n.error());
      if (*n == 0) return ReadResult{total, true};
      total += *n;
    }
    return ReadResult{total, false};
  }
  if (InputType == FormFile && FormFile_ != nullptr) return FormFile_->ReadAt(p, off);
  return fail(UndefinedType(InputType));
}

Result<platform::fs::FileInfo> FileSource::ReaderStat() const {
  if (InputType == File && File_ != nullptr) return File_->Stat();
  if (InputType == ByteReader) return fail("undefine for ByteReader type");
  if (InputType == FormFile) return fail("undefine for FormFile type");
  return fail(UndefinedType(InputType));
}

// The offset moves only by the bytes obtained, so after an error the same stretch can be asked for
// again. A negative n is treated as 0.
Result<BlockChunker::Chunk> BlockChunker::NextBytes(std::int64_t n) {
  Chunk chunk;
  chunk.bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  auto r = f_.ReadAt(std::span<char>(chunk.bytes.data(), chunk.bytes.size()), offset_);
  if (!r) return fail(r.error());
  if (r->eof) hasNext_ = false;
  offset_ += static_cast<std::int64_t>(r->n);
  chunk.bytes.resize(r->n);
  chunk.eof = r->eof;
  return chunk;
}

bool DetectFileBlockChanges(const BlockHashKeys& readerKeys,
                            const google::protobuf::RepeatedPtrField<::collection::FSMessage_Block>& serverBlocks,
                            const Readable& f, std::string_view userID, std::string_view trace) {
  auto log = logging::UserField(userID).WithField("trace", trace);
  if (serverBlocks.empty()) {
    auto size = f.FileSize();
    if (!size) {
      log.WithField("error", size.error()).Info("failed to get the local file size");
      return true;
    }
    log.WithField("localSize", *size).Info("detect empty server file");
    return *size != 0;
  }
  if (!serverBlocks[0].has_hash()) {
    log.Debug("can't detect block hash in legacy blocks");
    return true;
  }
  // Bytes beyond the server's blocks are local data the server does not have: a size that
  // differs is a change, whatever the blocks say.
  auto size = f.FileSize();
  if (!size) {
    log.WithField("error", size.error()).Info("failed to get the local file size");
    return true;
  }
  std::uint64_t serverSize = 0;
  for (const auto& b : serverBlocks) {
    // A sum that wrapped around could happen to equal the local size, so an overflow is reported
    // as a change.
    if (__builtin_add_overflow(serverSize, b.block_size(), &serverSize)) return true;
  }
  if (serverSize != static_cast<std::uint64_t>(*size)) {
    log.WithField("localSize", *size).WithField("serverSize", serverSize)
        .Info("local file size differs from the server's blocks");
    return true;
  }
  BlockChunker chunker(f);
  for (int i = 0; i < serverBlocks.size(); ++i) {
    const auto& block = serverBlocks[i];
    auto key = readerKeys.UnwrapFileKey(block.wrapped_key());
    if (!key) {
      log.WithField("error", key.error()).Info("failed to decrypt block key");
      return true;
    }
    auto serverHash = readerKeys.DecryptHash(*key, block.hash());
    if (!serverHash) {
      log.WithField("error", serverHash.error()).Info("failed to decrypt block hash");
      return true;
    }
    // The blocks carry no offsets into this loop: each chunk starts where the last one ended, so
    // serverBlocks must be in file order.
    auto chunk = chunker.NextBytes(static_cast<std::int64_t>(block.block_size()));
    if (!chunk) {
      log.WithField("error", chunk.error()).Info("failed to read local block");
      return true;
    }
    std::string localHash = digest::sha256(chunk->bytes);
    // A SHA-256 digest has 32 bytes; a decrypted value of another length is a difference.
    if (serverHash->size() == 32 && *serverHash == localHash) continue;
    log.WithField("blockNumber", i).WithField("blockID", block.id())
        .WithField("localBlockHash", hex::encode(localHash))
        .WithField("serverBlockHash", hex::encode(*serverHash))
        .Info("detect block differences at");
    return true;
  }
  return false;
}

Result<std::string> RoleBlockHashKeys::UnwrapFileKey(const ::collection::FSWrappedKey& wrapped) const {
  return collection::UnwrapFSKWithKeyVersion(wrapped, keys_, userID_);
}

Result<std::string> RoleBlockHashKeys::DecryptHash(std::string_view fileKey,
                                                   std::string_view encrypted) const {
  return collection::DecryptBlock(fileKey, encrypted, userID_);
}

bool DetectFileBlockChanges(const collection::PermissionRoleKey& readerKeys,
                            const google::protobuf::RepeatedPtrField<::collection::FSMessage_Block>& serverBlocks,
                            const Readable& f, std::string_view userID, std::string_view trace) {
  return DetectFileBlockChanges(RoleBlockHashKeys(readerKeys, std::string(userID)), serverBlocks, f,
                                userID, trace);
}

}  // namespace zx::fsutil
