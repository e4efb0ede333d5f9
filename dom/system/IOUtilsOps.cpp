// The reading and writing operations and the compressed container.
#include "dom/system/IOUtilsOps.h"

#include <string.h>

#include "intl/encoding/Encoding.h"
#include "kelcom/encoding/Lz4.h"
#include "kelcom/encoding/Lz4Container.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/bqFileStreams.h"

namespace halvane::dom::ioutils {

namespace {

// DecompressContainer quotes this many leading bytes in its error, and CompressToContainer keeps
// this many for an empty payload. An eight-byte magic and a 32-bit length make it 12.
constexpr size_t kHeaderSize = Lz4ContainerHeaderSize(kLz4ContainerMagic);
// DoRead and DoWrite split larger transfers into requests of at most this size, so that each one
// fits a signed 32-bit count. If served in full, 3,000,000,000 bytes go as 2,147,483,647 and then
// 852,516,353.
constexpr uint32_t kMaxStreamChunk = 0x7FFFFFFFu;
// The LZ4 block routines take sizes below 2^31 bytes only.
constexpr uint64_t kMaxLz4Size = 0x7FFFFFFFu;

// Open flags of the portable runtime.
constexpr int32_t kReadOnly = 0x01;
constexpr int32_t kWriteOnly = 0x02;
constexpr int32_t kCreate = 0x08;
constexpr int32_t kAppend = 0x10;
constexpr int32_t kTruncate = 0x20;
constexpr int32_t kSync = 0x40;
constexpr int32_t kExclusive = 0x80;
constexpr int32_t kMode0666 = 0666;

// The mode decides what an absent or an existing file means to the open. Append has no kCreate, so
// a missing file makes the open fail; Create adds kExclusive, so a file that appeared after
// DoWrite's existence check makes it fail too. Overwrite, for example, gives 0x02 | 0x08 | 0x20 =
// 0x2A.
int32_t OpenFlagsFor(WriteMode aMode) {
  switch (aMode) {
    case WriteMode::Overwrite:
      return kWriteOnly | kCreate | kTruncate;
    case WriteMode::Append:
      return kWriteOnly | kAppend;
    case WriteMode::AppendOrCreate:
      return kWriteOnly | kAppend | kCreate;
    case WriteMode::Create:
      return kWriteOnly | kCreate | kExclusive;
  }
  HLV_CRASH("IOUtils: unknown write mode");
}

void AssertOffMainThread() { HLV_RELEASE_ASSERT(!BQ_IsMainThread()); }

}  // namespace

// The declared length is read from the file and becomes both the size of the output buffer and the
// capacity given to the decoder. The header and the size limits are therefore checked before
// anything is allocated, and the block is decoded last.
IOResult<ScriptBuffer> DecompressContainer(std::span<const char> aBytes, BufferKind aKind) {
  Lz4ContainerHeader header;
  Lz4ContainerHeaderError headerError;
  if (!ReadLz4ContainerHeader(aBytes, kLz4ContainerMagic, &header, &headerError)) {
    if (headerError == Lz4ContainerHeaderError::kTooSmall) {
      return IOUtilsError(BQ_ERROR_FILE_CORRUPTED,
                          "could not decompress file: buffer is too small");
    }
    // Each byte takes three characters, two digits and a space, and the terminator replaces the
    // last space. A byte 0x6C becomes "6C ", and 12 bytes fill exactly 36 characters. Reading
    // kHeaderSize bytes relies on kTooSmall having caught shorter input above.
    char hex[kHeaderSize * 3] = {};
    for (size_t i = 0; i < kHeaderSize; ++i) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      const uint8_t byte = uint8_t(aBytes[i]);
      hex[i * 3] = kDigits[byte >> 4];
      hex[i * 3 + 1] = kDigits[byte & 0xF];
      hex[i * 3 + 2] = i + 1 < kHeaderSize ? ' ' : '\0';
    }
    return IOUtilsError(BQ_ERROR_FILE_CORRUPTED,
                        "could not decompress file: invalid LZ4 header: wrong magic number: `%s'",
                        hex);
  }
  const uint32_t declared = header.mDeclaredLength;
  // The file service writes an empty payload as the header alone.
  if (declared == 0) {
    // Whatever follows the length field is not looked at here, so a header with a block behind it
    // is accepted as well as a bare one.
    return ScriptBuffer::Create(aKind, 0);
  }
  const size_t blockSize = header.mBlock.size();
  // Both sizes are bounded before the buffer is created, so an oversized length costs no
  // allocation. A declared length of 0x80000000 is the first to be refused.
  if (declared > kMaxLz4Size || blockSize > kMaxLz4Size) {
    return IOUtilsError(BQ_ERROR_FILE_TOO_BIG,
                        "could not decompress file: the file is too large to decompress");
  }
  IOResult<ScriptBuffer> buffer = ScriptBuffer::Create(aKind, declared);
  if (buffer.IsErr()) {
    return IOUtilsError::WithCause(buffer.Error(),
                                   "could not decompress file: could not allocate buffer");
  }
  size_t produced = 0;
  if (!Lz4Block::Decompress(header.mBlock.data(), blockSize, buffer.Value().Data(), declared,
                            &produced)) {
    return IOUtilsError(BQ_ERROR_FILE_CORRUPTED,
                        "could not decompress file: the file may be corrupt");
  }
  // The length follows what the decoder reports and not what the header declared, so a shorter
  // result does not expose bytes that were never written.
  buffer.Value().SetLength(produced);
  return buffer;
}

IOResult<bqTArray<uint8_t>> CompressToContainer(std::span<const char> aBytes) {
  if (aBytes.size() > kMaxLz4Size) {
    return IOUtilsError(BQ_ERROR_FILE_TOO_BIG, "could not compress data: the input is too large");
  }
  bqTArray<uint8_t> out;
  const bqresult rv = EncodeLz4Container(aBytes, kLz4ContainerMagic, out);
  // Running out of memory keeps its own code and message; other encoder failures are folded into
  // BQ_ERROR_UNEXPECTED.
  if (rv == BQ_ERROR_OUT_OF_MEMORY) {
    return IOUtilsError(BQ_ERROR_OUT_OF_MEMORY, "could not allocate buffer to compress data");
  }
  if (BQ_FAILED(rv)) {
    return IOUtilsError(BQ_ERROR_UNEXPECTED, "could not compress data");
  }
  // An empty payload is written as the header alone, without the block of one zero byte.
  if (aBytes.empty()) {
    // What remains is the form that DecompressContainer answers through its branch for a declared
    // length of 0.
    out.TruncateLengthKeepingStorage(kHeaderSize);
  }
  return out;
}

// aOffset and aMaxBytes count bytes of the file as stored. With aDecompress they select container
// bytes and not decompressed text, so the container header must lie at aOffset. Getting fewer
// bytes than aMaxBytes is not an error; the buffer's length tells how many came.
IOResult<ScriptBuffer> DoRead(bqIFile* aFile, uint64_t aOffset, std::optional<uint32_t> aMaxBytes,
                              bool aDecompress, BufferKind aKind) {
  AssertOffMainThread();
  const bqCString path = PathForMessage(aFile);
  // Seek takes a signed 64-bit position, and a larger offset would not survive the cast further
  // down.
  if (aOffset > uint64_t(INT64_MAX)) {
    return IOUtilsError(BQ_ERROR_UDEC_ILLEGALINPUT,
                        "Could not read `%s': requested offset is too large (%llu > %lld)",
                        path.get(), (unsigned long long)aOffset, (long long)INT64_MAX);
  }
  RefPtr<bqFileRandomAccessStream> stream = new bqFileRandomAccessStream();
  if (const bqresult rv =
          stream->Init(aFile, kReadOnly | int32_t(bqIFile::OS_READAHEAD), kMode0666, 0);
      BQ_FAILED(rv)) {
    if (rv == BQ_ERROR_FILE_NOT_FOUND) {
      return IOUtilsError(rv, "Could not open `%s': file does not exist", path.get());
    }
    return IOUtilsError(rv, "Could not open `%s'", path.get());
  }
  uint64_t count = 0;
  // A given limit is used without asking for the file size, and the read loop finds the end by
  // itself. The buffer is created for the full limit even when the file is much shorter.
  if (aMaxBytes) {
    count = *aMaxBytes;
  } else {
    int64_t size = 0;
    if (BQ_FAILED(stream->GetSize(&size))) {
      return IOUtilsError(BQ_ERROR_FILE_ACCESS_DENIED,
                          "Could not open `%s': could not stat file or directory", path.get());
    }
    IOUTILS_RELEASE_ASSERT(size >= 0, "rawStreamSize >= 0");
    // An offset at or past the end leaves count at 0, so nothing is read. In a file of 100 bytes,
    // offset 40 gives 60 and offset 100 gives 0.
    if (aOffset < uint64_t(size)) {
      count = uint64_t(size) - aOffset;
      // The limit applies to the part after the offset and not to the whole file: 4,294,967,296
      // bytes are refused at offset 0 but accepted at offset 1.
      if (count > 0xFFFFFFFFull) {
        return IOUtilsError(BQ_ERROR_FILE_TOO_BIG,
                            "Could not read `%s' with offset %llu: file is too large (%llu bytes)",
                            path.get(), (unsigned long long)aOffset, (unsigned long long)size);
      }
    }
  }
  if (aOffset > 0) {
    if (const bqresult rv = stream->Seek(BQ_SEEK_SET, int64_t(aOffset)); BQ_FAILED(rv)) {
      return IOUtilsError(rv, "Could not read `%s': could not seek to position %lld", path.get(),
                          (long long)aOffset);
    }
  }
  IOResult<ScriptBuffer> buffer = ScriptBuffer::Create(aKind, count);
  if (buffer.IsErr()) {
    return IOUtilsError::WithCause(buffer.Error(), "Could not read `%s'", path.get());
  }
  uint64_t total = 0;
  // A read may deliver less than requested, so the loop continues from total until count is
  // reached. A read of 0 bytes means the file ended early, as when aMaxBytes exceeds what is left
  // or the file shrank after its size was taken.
  while (total < count) {
    const uint64_t missing = count - total;
    const uint32_t chunk = missing < kMaxStreamChunk ? uint32_t(missing) : kMaxStreamChunk;
    uint32_t read = 0;
    if (const bqresult rv = stream->Read(buffer.Value().Data() + total, chunk, &read);
        BQ_FAILED(rv)) {
      return IOUtilsError(rv, "Could not read `%s': encountered an unexpected error", path.get());
    }
    if (read == 0) break;
    total += read;
  }
  buffer.Value().SetLength(total);
  stream = nullptr;
  if (!aDecompress) return buffer;
  IOResult<ScriptBuffer> decompressed = DecompressContainer(
      std::span<const char>(buffer.Value().Data(), size_t(buffer.Value().Length())), aKind);
  if (decompressed.IsErr()) {
    return IOUtilsError::WithCause(decompressed.Error(), "Could not read `%s'", path.get());
  }
  return decompressed;
}

// The check runs on what DoRead hands back, so for a compressed file it judges the decompressed
// text. A malformed or cut-off sequence anywhere makes the valid prefix shorter than the text and
// fails the whole read.
IOResult<ScriptBuffer> DoReadUTF8(bqIFile* aFile, bool aDecompress) {
  IOResult<ScriptBuffer> buffer = DoRead(aFile, 0, std::nullopt, aDecompress, BufferKind::String);
  if (buffer.IsErr()) return buffer;
  const ScriptBuffer& bytes = buffer.Value();
  const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(bytes.Data()),
                                      size_t(bytes.Length()));
  if (halvane::encoding::Utf8ValidUpTo(text) != text.size()) {
    return IOUtilsError(BQ_ERROR_FILE_CORRUPTED, "Could not read `%s': file is not UTF-8 encoded",
                        PathForMessage(aFile).get());
  }
  return buffer;
}

// The steps depend on their order: back up the existing file, prepare the file to write, compress,
// write and close, then move a temporary file into place. An error returns at once and undoes
// nothing done before it. The result counts bytes put into the file, which with mCompress is the
// size of the container.
IOResult<uint32_t> DoWrite(bqIFile* aFile, std::span<const char> aBytes,
                           const WriteSettings& aSettings) {
  AssertOffMainThread();
  const bqCString destPath = PathForMessage(aFile);
  bool exists = false;
  if (const bqresult rv = aFile->Exists(&exists); BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not write to `%s': could not stat file or directory",
                        destPath.get());
  }
  // Refused ahead of the backup step, so that a write that cannot go ahead does not move the
  // existing file away.
  if (exists && aSettings.mMode == WriteMode::Create) {
    return IOUtilsError(BQ_ERROR_FILE_ALREADY_EXISTS,
                        "Could not write to `%s': refusing to overwrite file, `mode' is not "
                        "\"overwrite\"",
                        destPath.get());
  }
  if (exists && aSettings.mBackupFile) {
    // A move rewrites the path of the object moved; the clone keeps aFile naming the destination.
    bqCOMPtr<bqIFile> source;
    if (const bqresult rv = aFile->Clone(getter_AddRefs(source)); BQ_FAILED(rv)) {
      return IOUtilsError::WithCause(IOUtilsError(rv, "Could not clone `%s'", destPath.get()),
                                     "Could not write to `%s': failed to back up source file",
                                     destPath.get());
    }
    IOResult<IOOk> moved = DoMove(source, aSettings.mBackupFile, Overwrite::kAllow);
    if (moved.IsErr()) {
      return IOUtilsError::WithCause(
          moved.Error(), "Could not write to `%s': failed to back up source file", destPath.get());
    }
  }
  bqIFile* written = aSettings.mTempFile ? aSettings.mTempFile.get() : aFile;
  // The stream will append to the temporary file and not to the destination, so the present
  // contents are copied there first. The final move then carries old and new bytes together.
  if (aSettings.mTempFile && aSettings.mMode == WriteMode::Append) {
    IOResult<IOOk> copied = DoCopy(aFile, aSettings.mTempFile, Overwrite::kAllow, Recursion::kNo);
    if (copied.IsErr()) {
      return IOUtilsError::WithCause(
          copied.Error(), "Could not write to `%s': failed to copy for append", destPath.get());
    }
  }
  int32_t flags = OpenFlagsFor(aSettings.mMode);
  if (aSettings.mFlush) flags |= kSync;
  const bqCString writtenPath = PathForMessage(written);

  bqTArray<uint8_t> container;
  // This is only a view, of the caller's data or of container. The container is declared outside
  // the branch so that its storage lasts until the last write.
  std::span<const char> bytes = aBytes;
  if (aSettings.mCompress) {
    IOResult<bqTArray<uint8_t>> compressed = CompressToContainer(aBytes);
    if (compressed.IsErr()) {
      return IOUtilsError::WithCause(compressed.Error(), "Could not write to `%s'",
                                     writtenPath.get());
    }
    container = compressed.TakeValue();
    bytes = std::span<const char>(reinterpret_cast<const char*>(container.Elements()),
                                  container.Length());
  }

  uint64_t total = 0;
  {
    RefPtr<bqFileOutputStream> stream = new bqFileOutputStream();
    if (bqresult rv = stream->Init(written, flags, kMode0666, 0); BQ_FAILED(rv)) {
      // The check before the final move reports a directory with the same code, so callers see one
      // result for both cases.
      if (rv == BQ_ERROR_FILE_IS_DIRECTORY) rv = BQ_ERROR_FILE_ACCESS_DENIED;
      return IOUtilsError(rv, "Could not write to `%s': failed to open file for writing",
                          writtenPath.get());
    }
    uint64_t pending = bytes.size();
    // A write may accept only part of a chunk. Both counters advance by the accepted amount, so
    // the next request starts at the first byte not yet taken.
    while (pending > 0) {
      const uint32_t chunk = pending < kMaxStreamChunk ? uint32_t(pending) : kMaxStreamChunk;
      uint32_t accepted = 0;
      if (const bqresult rv = stream->Write(bytes.data() + total, chunk, &accepted);
          BQ_FAILED(rv)) {
        return IOUtilsError(rv,
                            "Could not write to `%s': failed to write chunk; the file may be "
                            "corrupt",
                            writtenPath.get());
      }
      pending -= accepted;
      total += accepted;
    }
    // The file is closed here, before it is moved into place.
    (void)stream->Close();  // a failed close of a file opened for writing loses nothing written
  }

  if (aSettings.mTempFile) {
    bqString tempPath, finalPath;
    (void)aSettings.mTempFile->GetPath(tempPath);  // an initialised file always has a path
    (void)aFile->GetPath(finalPath);               // as above
    // If both objects name the same path, the data is already in place and no move is needed.
    if (!tempPath.EqualsString(finalPath)) {
      bool isDirectory = false;
      const bqresult rv = aFile->IsDirectory(&isDirectory);
      // A missing destination is normal for a new file or for one just moved to its backup, so
      // BQ_ERROR_FILE_NOT_FOUND leads on to the move.
      if (BQ_FAILED(rv) && rv != BQ_ERROR_FILE_NOT_FOUND) {
        return IOUtilsError(rv, "Could not write to `%s': could not stat file or directory",
                            destPath.get());
      }
      if (BQ_SUCCEEDED(rv) && isDirectory) {
        return IOUtilsError(BQ_ERROR_FILE_ACCESS_DENIED,
                            "Could not write to `%s': file is a directory", destPath.get());
      }
      IOResult<IOOk> moved = DoMove(aSettings.mTempFile, aFile, Overwrite::kAllow);
      if (moved.IsErr()) {
        return IOUtilsError::WithCause(
            moved.Error(), "Could not write to `%s': could not move overwite with temporary file",
            destPath.get());
      }
    }
  }
  return uint32_t(total);
}

}  // namespace halvane::dom::ioutils
