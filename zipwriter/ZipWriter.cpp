/*
 * Edits a ZIP archive through a working copy that replaces the original at close. Open loads the
 * old directory; additions write at mCDSOffset, the end of the last entry, and removals and
 * alignment move the bytes between entries. mHeaders stays in file order, mEntryHash maps names to
 * indexes in it, and both must change together with mCDSOffset. Between operations the output
 * rests at mCDSOffset. Queued items run one at a time, and asynchronous ones resume the queue from
 * EntryCompleteCallback or OnStopRequest.
 */
#include "zipwriter/ZipWriter.h"

#include <algorithm>
#include <utility>

#include "kelcom/streams/SlicedInputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/base/bqInputStreamPump.h"
#include "vazazar/base/bqSimpleStreamListener.h"
#include "vazazar/zip/ZipSpanReader.h"
#include "zipwriter/ZipEntryDataStream.h"

using halvane::zip_detail::ZipSpanReader;
using namespace zipwriter;

namespace {

// Output is buffered, so it must be flushed before ReadAt, which uses a separate stream, can see
// it.
constexpr uint32_t kOutputBufferSize = 64 * 1024;
constexpr uint32_t kCopyPieceSize = 4096;
// The end record is searched for in windows of this size, from the end of the file backwards;
// consecutive windows overlap by one record so that none is missed at a window's edge.
constexpr uint32_t kSearchWindowSize = 1024;
// File times come in milliseconds, while entries take microseconds.
constexpr int64_t kUsecPerMsec = 1000;

// Built from pointer and length, so a zero byte inside a name does not cut the key short.
std::string Key(const bqACString& aName) {
  return std::string(aName.BeginReading(), aName.Length());
}

}  // namespace

BQ_IMPL_ISUPPORTS(ZipWriter, bqIZipWriter, bqIRequestObserver)

ZipWriter::~ZipWriter() {
  // Releasing an open writer therefore saves its changes, just as an explicit Close would.
  if (IsOpen() && !mInQueue) {
    // Nobody is left to hear how the final close went; a failure leaves the archive as it was.
    (void)Close();
  }
}

// ---- Attributes ----------------------------------------------------------------------------

bqresult ZipWriter::GetComment(bqACString& aComment) {
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  aComment.AssignString(mComment);
  return BQ_OK;
}

bqresult ZipWriter::SetComment(const bqACString& aComment) {
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // The end record's comment length is 16 bits.
  if (aComment.Length() > kMaxFieldLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  mComment.AssignString(aComment);
  // The comment is part of the end record, so changing it alone is enough to make Close write the
  // directory again.
  mCDSDirty = true;
  return BQ_OK;
}

bqresult ZipWriter::GetInQueue(bool* aInQueue) {
  *aInQueue = mInQueue;
  return BQ_OK;
}

bqresult ZipWriter::GetFile(bqIFile** aFile) {
  *aFile = nullptr;
  // A successful Close keeps mFile, so the archive's file can still be asked for afterwards.
  if (!mFile) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return mFile->Clone(aFile);
}

// An unknown name is no error: the result is null with BQ_OK. Queued additions are not found until
// the queue has processed them.
bqresult ZipWriter::GetEntry(const bqACString& aName, bqIZipEntry** aEntry) {
  *aEntry = nullptr;
  auto found = mEntryHash.find(Key(aName));
  if (found != mEntryHash.end()) {
    // The caller shares the writer's own header object, not a snapshot of it.
    RefPtr<ZipEntryHeader> header = mHeaders[found->second];
    *aEntry = header.forget();
  }
  return BQ_OK;
}

bqresult ZipWriter::HasEntry(const bqACString& aName, bool* aHasEntry) {
  *aHasEntry = mEntryHash.count(Key(aName)) != 0;
  return BQ_OK;
}

// ---- Opening -------------------------------------------------------------------------------

bqresult ZipWriter::Open(bqIFile* aFile, int32_t aIOFlags) {
  if (IsOpen()) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  // A writer has no use for a read-only open, so that flag is refused.
  if (aIOFlags & BQ_FILE_RDONLY) {
    return BQ_ERROR_FAILURE;
  }
  // A clone, so that later changes to the caller's file object do not redirect the writer.
  bqCOMPtr<bqIFile> file;
  BQ_TRY(aFile->Clone(getter_AddRefs(file)));
  bool exists = false;
  BQ_TRY(file->Exists(&exists));
  if (!exists && !(aIOFlags & BQ_FILE_CREATE_FILE)) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  // Set only after the checks above, so a refused open leaves the writer as it was.
  mFile = file;

  // Every change goes to a copy beside the archive; the archive itself is only ever replaced
  // whole, by close.
  RefPtr<bqSafeFileOutputStream> copy = new bqSafeFileOutputStream();
  bqresult rv = copy->Init(mFile, -1, 0664, 0);
  if (BQ_SUCCEEDED(rv)) {
    // Kept beside the buffered stream because OpenReader and queued removals need its temporary
    // file.
    mWorkingCopy = copy;
    rv = BQ_CreateBufferedOutputStream(getter_AddRefs(mStream), mWorkingCopy, kOutputBufferSize);
  }
  if (BQ_SUCCEEDED(rv)) {
    // Existing content is loaded only if the flags ask for neither write-only nor truncation;
    // otherwise the archive starts empty.
    if (exists && !(aIOFlags & (BQ_FILE_WRONLY | BQ_FILE_TRUNCATE))) {
      rv = CopyArchiveIn();
    } else {
      mCDSOffset = 0;
      // Even without entries, Close must then write an end record to produce a valid archive.
      mCDSDirty = true;
      mComment.Truncate();
    }
  }
  // The copy leaves the output at the end of the file; new entries go where the directory was,
  // also for an archive that is its end record alone.
  if (BQ_SUCCEEDED(rv)) {
    rv = SeekCDS();
  }
  if (BQ_FAILED(rv)) {
    Cleanup();
  }
  return rv;
}

// Copies the archive into the working copy byte for byte, then reads its directory from there. The
// output is left at the end of the copy, which is where ReadFile takes the size from.
bqresult ZipWriter::CopyArchiveIn() {
  bqCOMPtr<bqIInputStream> original;
  bqresult rv = BQ_OpenFileInputStream(getter_AddRefs(original), mFile);
  char buffer[kCopyPieceSize];
  while (BQ_SUCCEEDED(rv)) {
    uint32_t read = 0;
    rv = original->Read(buffer, sizeof(buffer), &read);
    if (BQ_FAILED(rv) || read == 0) {
      break;
    }
    rv = WriteFully(mStream, reinterpret_cast<const uint8_t*>(buffer), read);
  }
  if (original) {
    // Only read from: closing it loses nothing.
    (void)original->Close();
  }
  BQ_TRY(rv);
  // ReadFile reads the copy through another stream and would miss bytes still in the buffer.
  BQ_TRY(mStream->Flush());
  BQ_TRY(ReadFile());
  // Closing without any change then just discards the copy.
  mCDSDirty = false;
  return BQ_OK;
}

// The reader is opened on first use and kept for later calls; it reads the working copy, not the
// archive.
bqresult ZipWriter::OpenReader() {
  if (mReader) {
    return BQ_OK;
  }
  bqIFile* copy = mWorkingCopy->TempFile();
  if (!copy) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return BQ_OpenFileInputStream(getter_AddRefs(mReader), copy);
}

// Fills the buffer completely or fails. Callers flush the output first if the range may include
// recent writes.
bqresult ZipWriter::ReadAt(uint64_t aOffset, uint8_t* aBuffer, uint32_t aLength) {
  BQ_TRY(OpenReader());
  bqCOMPtr<bqISeekableStream> seekable;
  if (BQ_FAILED(CallQueryInterface(mReader.get(), getter_AddRefs(seekable))) || !seekable) {
    return BQ_ERROR_NO_INTERFACE;
  }
  BQ_TRY(seekable->Seek(BQ_SEEK_SET, int64_t(aOffset)));
  uint32_t done = 0;
  while (done < aLength) {
    uint32_t read = 0;
    BQ_TRY(mReader->Read(reinterpret_cast<char*>(aBuffer) + done, aLength - done, &read));
    // The file ended before the requested range did.
    if (read == 0) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    done += read;
  }
  return BQ_OK;
}

// Works in three passes: find the end record, load the central records, then check each local
// header against its central record. If either later pass fails, the entry lists are emptied
// again.
bqresult ZipWriter::ReadFile() {
  bqCOMPtr<bqISeekableStream> output;
  BQ_TRY(CallQueryInterface(mStream.get(), getter_AddRefs(output)));
  int64_t size = 0;
  BQ_TRY(output->Tell(&size));
  // The smallest archive is its end record alone.
  if (size < int64_t(kEndOfDirectorySize)) {
    return BQ_ERROR_FILE_CORRUPTED;
  }
  // Offsets and sizes are 32 bits without ZIP64.
  if (size > int64_t(UINT32_MAX)) {
    return BQ_ERROR_FILE_TOO_BIG;
  }
  const uint32_t fileSize = uint32_t(size);

  uint8_t window[kSearchWindowSize];
  uint32_t windowEnd = fileSize;
  uint32_t endRecord = 0;
  bool found = false;
  for (;;) {
    // In a 3000-byte file the first window covers 1976 to 3000, the second 974 to 1998 and the
    // last 0 to 996. The second ends 22 bytes past the start of the first.
    const uint32_t windowStart = windowEnd > kSearchWindowSize ? windowEnd - kSearchWindowSize : 0;
    const uint32_t length = windowEnd - windowStart;
    BQ_TRY(ReadAt(windowStart, window, length));
    ZipSpanReader reader(window, length);
    // The first position tried leaves room for a whole end record. A window never has fewer than
    // 22 bytes, so the subtraction cannot wrap. Going backwards picks the last signature in the
    // file.
    for (uint32_t pos = length - kEndOfDirectorySize + 1; pos-- > 0;) {
      uint32_t signature = 0;
      if (reader.PeekLE32(pos, &signature) && signature == kEndOfDirectorySignature) {
        endRecord = windowStart + pos;
        found = true;
        break;
      }
    }
    if (found) {
      break;
    }
    // The window already reached the start of the file, so there is no end record.
    if (windowStart == 0) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    windowEnd = windowStart + kEndOfDirectorySize;
  }

  uint8_t record[kEndOfDirectorySize];
  BQ_TRY(ReadAt(endRecord, record, kEndOfDirectorySize));
  ZipSpanReader end(record, kEndOfDirectorySize);
  uint16_t entries = 0, commentLength = 0;
  uint32_t directoryOffset = 0;
  (void)end.PeekLE16(10, &entries);
  (void)end.PeekLE32(16, &directoryOffset);
  (void)end.PeekLE16(20, &commentLength);
  // The sum is 64 bits wide to avoid wrapping. Refusing a directory that starts after the end
  // record also keeps the size of the directory buffer below from wrapping.
  if (uint64_t(endRecord) + kEndOfDirectorySize + commentLength > fileSize ||
      directoryOffset > endRecord) {
    return BQ_ERROR_FILE_CORRUPTED;
  }
  std::vector<uint8_t> comment(commentLength);
  BQ_TRY(ReadAt(endRecord + kEndOfDirectorySize, comment.data(), commentLength));
  mComment.AssignChars(reinterpret_cast<const char*>(comment.data()), commentLength);

  // The directory lies between its offset and the end record; each record is read from there
  // through the bounded reader.
  std::vector<uint8_t> directory(endRecord - directoryOffset);
  BQ_TRY(ReadAt(directoryOffset, directory.data(), uint32_t(directory.size())));
  ZipSpanReader records(directory.data(), directory.size());
  bqresult rv = BQ_OK;
  // While records succeed, i equals the header's index in mHeaders, which is what the hash must
  // hold.
  for (uint32_t i = 0; i < entries && BQ_SUCCEEDED(rv); ++i) {
    RefPtr<ZipEntryHeader> header = new ZipEntryHeader();
    rv = header->ReadCDSHeader(records);
    if (BQ_SUCCEEDED(rv)) {
      // A name given twice would make removals and lookups pick the wrong one; an empty one names
      // nothing.
      if (header->mName.IsEmpty() || !mEntryHash.emplace(Key(header->mName), i).second) {
        rv = BQ_ERROR_FILE_CORRUPTED;
      }
      mHeaders.push_back(std::move(header));
    }
  }

  // Editing moves the bytes between one entry's local header and the next one's, so every entry
  // must lie, in directory order, wholly before the next and before the directory. Its local
  // extra field is taken from its own local header: other tools write one that differs from the
  // central one, and the data starts after the local one.
  uint64_t previousEnd = 0;
  for (uint32_t i = 0; i < mHeaders.size() && BQ_SUCCEEDED(rv); ++i) {
    ZipEntryHeader* header = mHeaders[i];
    uint8_t local[kLocalHeaderSize];
    // Out-of-order or overlapping entries fail here, while gaps between entries are accepted.
    if (header->mOffset < previousEnd ||
        uint64_t(header->mOffset) + kLocalHeaderSize > directoryOffset) {
      rv = BQ_ERROR_FILE_CORRUPTED;
      break;
    }
    rv = ReadAt(header->mOffset, local, kLocalHeaderSize);
    if (BQ_FAILED(rv)) {
      break;
    }
    ZipSpanReader fields(local, kLocalHeaderSize);
    uint32_t signature = 0;
    uint16_t nameLength = 0, extraLength = 0;
    (void)fields.PeekLE32(0, &signature);
    (void)fields.PeekLE16(26, &nameLength);
    (void)fields.PeekLE16(28, &extraLength);
    // The local lengths decide where the data starts. An entry at 0 with a 5-byte name, 9 extra
    // bytes and 100 compressed bytes has its data from 44 to 144, so the next entry may start at
    // 144 or later.
    const uint64_t dataStart = uint64_t(header->mOffset) + kLocalHeaderSize + nameLength +
                               extraLength;
    const uint64_t dataEnd = dataStart + header->mCSize;
    if (signature != kLocalHeaderSignature || nameLength != header->mName.Length() ||
        dataEnd > directoryOffset) {
      rv = BQ_ERROR_FILE_CORRUPTED;
      break;
    }
    std::vector<uint8_t> extra(extraLength);
    rv = ReadAt(header->mOffset + kLocalHeaderSize + nameLength, extra.data(), extraLength);
    header->SetLocalExtra(extra.data(), extraLength);
    previousEnd = dataEnd;
  }
  // No half-loaded list may remain, since names and indexes would not describe the archive.
  if (BQ_FAILED(rv)) {
    mHeaders.clear();
    mEntryHash.clear();
    return rv;
  }
  // From here on new entries overwrite the old directory, which lives on in mHeaders.
  mCDSOffset = directoryOffset;
  return BQ_OK;
}

// ---- Output helpers ------------------------------------------------------------------------

bqresult ZipWriter::SeekOutput(uint64_t aOffset) {
  bqCOMPtr<bqISeekableStream> seekable;
  BQ_TRY(CallQueryInterface(mStream.get(), getter_AddRefs(seekable)));
  return seekable->Seek(BQ_SEEK_SET, int64_t(aOffset));
}

// Brings the output back to its resting place, where the next local header or the directory goes.
bqresult ZipWriter::SeekCDS() { return SeekOutput(mCDSOffset); }

// Copies to the output's current position, which the caller must have set below aFrom. Since
// writing stays behind reading, no byte is overwritten before it is read, even when the ranges
// overlap.
bqresult ZipWriter::CopyDown(uint64_t aFrom, uint64_t aLength) {
  uint8_t buffer[kCopyPieceSize];
  while (aLength > 0) {
    const uint32_t piece = uint32_t(std::min<uint64_t>(aLength, sizeof(buffer)));
    BQ_TRY(ReadAt(aFrom, buffer, piece));
    BQ_TRY(WriteFully(mStream, buffer, piece));
    aFrom += piece;
    aLength -= piece;
  }
  return BQ_OK;
}

// Gives up the working copy and all that describes it. mInQueue is left alone, so a running queue
// still has to be ended through FinishQueue.
void ZipWriter::Cleanup(FileReference aFile) {
  if (aFile == FileReference::Drop) {
    mFile = nullptr;
  }
  mHeaders.clear();
  mEntryHash.clear();
  mQueue.clear();
  if (mReader) {
    // Only read from: closing it loses nothing.
    (void)mReader->Close();
    mReader = nullptr;
  }
  if (mStream) {
    // Closing without finishing throws the working copy away; the archive stays as it was.
    (void)mStream->Close();
    mStream = nullptr;
  }
  mWorkingCopy = nullptr;
}

bqresult ZipWriter::CheckNewEntry(const bqACString& aName) const {
  if (mEntryHash.count(Key(aName))) {
    return BQ_ERROR_FILE_ALREADY_EXISTS;
  }
  // The name length, the entry count and the offsets are 16- and 32-bit fields without ZIP64.
  if (aName.Length() > kMaxFieldLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The end record counts entries in 16 bits.
  if (mHeaders.size() >= kMaxEntries) {
    return BQ_ERROR_FILE_TOO_BIG;
  }
  // Only the local header's length is known at this point: 30 bytes, the name and the timestamp
  // block. WriteOut checks the data as it arrives.
  if (uint64_t(mCDSOffset) + kLocalHeaderSize + aName.Length() + kTimestampBlockSize >
      UINT32_MAX) {
    return BQ_ERROR_FILE_TOO_BIG;
  }
  return BQ_OK;
}

// ---- Adding --------------------------------------------------------------------------------

bqresult ZipWriter::AddEntryDirectory(const bqACString& aName, int64_t aModTime, bool aQueue) {
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // Queueing is allowed even while the queue runs, and the same run then reaches the new item.
  // Problems with the name or time show up only when its turn comes.
  if (aQueue) {
    QueueItem item;
    item.mOperation = Operation::Add;
    item.mZipEntry.AssignString(aName);
    item.mModTime = aModTime;
    item.mPermissions = kPermissionsDirectory;
    mQueue.push_back(std::move(item));
    return BQ_OK;
  }
  // The output position belongs to the item being processed, so immediate changes have to wait.
  if (mInQueue) {
    return BQ_ERROR_IN_PROGRESS;
  }
  return InternalAddEntryDirectory(aName, aModTime, kPermissionsDirectory);
}

bqresult ZipWriter::InternalAddEntryDirectory(const bqACString& aName, int64_t aModTime,
                                              uint32_t aPermissions) {
  bqCString name;
  name.AssignString(aName);
  // IsDirectory goes by the final slash, so docs is stored as docs/.
  if (name.IsEmpty() || name.Last() != '/') {
    name.AppendChar('/');
  }
  RefPtr<ZipEntryHeader> header = new ZipEntryHeader();
  // The Unix mode goes into the upper half: 0755 gives attributes of 0x41ED0010.
  bqresult rv = header->Init(name, aModTime, kAttributesDirectory | (aPermissions & 0xFFF) << 16,
                             mCDSOffset);
  if (BQ_FAILED(rv)) {
    Cleanup();
    return rv;
  }
  // Checked with the slash in place, since that is the name being stored.
  BQ_TRY(CheckNewEntry(name));
  rv = header->WriteFileHeader(mStream);
  if (BQ_FAILED(rv)) {
    Cleanup();
    return rv;
  }
  // No data follows, so the zero CRC and sizes just written are already right and close need not
  // repeat the header.
  mCDSDirty = true;
  mCDSOffset += header->FileHeaderLength();
  // Taken before the push, the list's size is the new entry's index.
  mEntryHash.emplace(Key(header->mName), uint32_t(mHeaders.size()));
  mHeaders.push_back(std::move(header));
  return BQ_OK;
}

bqresult ZipWriter::FileEntryFacts(bqIFile* aFile, bool* aIsDirectory, int64_t* aModTime,
                                   uint32_t* aPermissions) {
  bool exists = false;
  BQ_TRY(aFile->Exists(&exists));
  if (!exists) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  BQ_TRY(aFile->IsDirectory(aIsDirectory));
  int64_t modTimeMs = 0;
  BQ_TRY(aFile->GetLastModifiedTime(&modTimeMs));
  *aModTime = modTimeMs * kUsecPerMsec;
  return aFile->GetPermissions(aPermissions);
}

bqresult ZipWriter::AddEntryFile(const bqACString& aName, int32_t aCompression, bqIFile* aFile,
                                 bool aQueue) {
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aQueue) {
    QueueItem item;
    item.mOperation = Operation::Add;
    item.mZipEntry.AssignString(aName);
    item.mCompression = aCompression;
    // Only the file is remembered. Its time, permissions and contents are read when the item is
    // processed, not now.
    BQ_TRY(aFile->Clone(getter_AddRefs(item.mFile)));
    mQueue.push_back(std::move(item));
    return BQ_OK;
  }
  if (mInQueue) {
    return BQ_ERROR_IN_PROGRESS;
  }
  bool isDirectory = false;
  int64_t modTime = 0;
  uint32_t permissions = 0;
  BQ_TRY(FileEntryFacts(aFile, &isDirectory, &modTime, &permissions));
  // A directory on disk becomes a directory entry, and the compression level plays no part.
  if (isDirectory) {
    return InternalAddEntryDirectory(aName, modTime, permissions);
  }
  // Finds a duplicate before the file is opened; AddEntryStreamInternal repeats the check along
  // with the others.
  if (mEntryHash.count(Key(aName))) {
    return BQ_ERROR_FILE_ALREADY_EXISTS;
  }
  bqCOMPtr<bqIInputStream> stream;
  BQ_TRY(BQ_OpenFileInputStream(getter_AddRefs(stream), aFile));
  bqresult rv = AddEntryStreamInternal(aName, modTime, aCompression, stream, permissions);
  // Only read from: closing it loses nothing.
  (void)stream->Close();
  return rv;
}

bqresult ZipWriter::AddEntryChannel(const bqACString& aName, int64_t aModTime,
                                    int32_t aCompression, bqIChannel* aChannel, bool aQueue) {
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aQueue) {
    QueueItem item;
    item.mOperation = Operation::Add;
    item.mZipEntry.AssignString(aName);
    item.mModTime = aModTime;
    item.mCompression = aCompression;
    // The queue opens the channel asynchronously, whereas the immediate path below reads it to its
    // end before returning.
    item.mChannel = aChannel;
    item.mPermissions = kPermissionsFile;
    mQueue.push_back(std::move(item));
    return BQ_OK;
  }
  if (mInQueue) {
    return BQ_ERROR_IN_PROGRESS;
  }
  bqCOMPtr<bqIInputStream> stream;
  BQ_TRY(aChannel->Open(getter_AddRefs(stream)));
  if (!stream) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqresult rv = AddEntryStreamInternal(aName, aModTime, aCompression, stream, kPermissionsFile);
  // Only read from: closing it loses nothing.
  (void)stream->Close();
  return rv;
}

bqresult ZipWriter::AddEntryStream(const bqACString& aName, int64_t aModTime,
                                   int32_t aCompression, bqIInputStream* aStream, bool aQueue) {
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aQueue) {
    QueueItem item;
    item.mOperation = Operation::Add;
    item.mZipEntry.AssignString(aName);
    item.mModTime = aModTime;
    item.mCompression = aCompression;
    item.mStream = aStream;
    item.mPermissions = kPermissionsFile;
    mQueue.push_back(std::move(item));
    return BQ_OK;
  }
  if (mInQueue) {
    return BQ_ERROR_IN_PROGRESS;
  }
  // The stream stays the caller's and is not closed here, unlike those opened for files and
  // channels.
  return AddEntryStreamInternal(aName, aModTime, aCompression, aStream, kPermissionsFile);
}

// Writes a provisional local header at mCDSOffset and then the data behind it. mCDSOffset moves
// only in EntryCompleteCallback, so a failed entry never counts as part of the archive.
bqresult ZipWriter::AddEntryStreamInternal(const bqACString& aName, int64_t aModTime,
                                           int32_t aCompression, bqIInputStream* aStream,
                                           uint32_t aPermissions) {
  // Failures up to the header write return directly, because the output has not been touched yet.
  BQ_TRY(CheckNewEntry(aName));
  RefPtr<ZipEntryHeader> header = new ZipEntryHeader();
  BQ_TRY(header->Init(aName, aModTime, kAttributesFile | (aPermissions & 0xFFF) << 16,
                      mCDSOffset));
  bqresult rv = header->WriteFileHeader(mStream);
  RefPtr<ZipEntryDataStream> data = new ZipEntryDataStream();
  if (BQ_SUCCEEDED(rv)) {
    rv = data->Init(this, mStream, header, aCompression);
  }
  // Bytes may already be written, so the callback has to take the output back.
  if (BQ_FAILED(rv)) {
    return EntryCompleteCallback(header, rv);
  }
  return data->ReadStream(aStream);
}

bqresult ZipWriter::EntryCompleteCallback(ZipEntryHeader* aHeader, bqresult aStatus) {
  if (BQ_SUCCEEDED(aStatus)) {
    // An entry at 0 with a 44-byte header and 100 compressed bytes moves the offset to 144, where
    // the output already stands.
    mCDSOffset += aHeader->FileHeaderLength() + aHeader->mCSize;
    mCDSDirty = true;
    mEntryHash.emplace(Key(aHeader->mName), uint32_t(mHeaders.size()));
    mHeaders.push_back(aHeader);
    // This entry was the pending queue item, so its completion drives the queue on.
    if (mInQueue) {
      BeginProcessingNextItem();
    }
    return BQ_OK;
  }
  // The entry's bytes may have overwritten the old directory: close must write it again.
  mCDSDirty = true;
  // mCDSOffset still points to the failed entry's start, so the next write covers its partial
  // bytes.
  bqresult rv = SeekCDS();
  if (BQ_FAILED(rv)) {
    Cleanup();
  }
  // Items behind the failed one stay queued for a later ProcessQueue, unless Cleanup has dropped
  // them.
  if (mInQueue) {
    FinishQueue(aStatus);
  }
  return aStatus;
}

// ---- Removing ------------------------------------------------------------------------------

bqresult ZipWriter::RemoveEntry(const bqACString& aName, bool aQueue) {
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (aQueue) {
    QueueItem item;
    item.mOperation = Operation::Remove;
    item.mZipEntry.AssignString(aName);
    mQueue.push_back(std::move(item));
    return BQ_OK;
  }
  if (mInQueue) {
    return BQ_ERROR_IN_PROGRESS;
  }
  auto found = mEntryHash.find(Key(aName));
  if (found == mEntryHash.end()) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  return RemoveAt(found->second);
}

// Updates the lists only; moving the bytes is up to the caller. The name is removed from the hash
// first, while its header still exists. Later entries drop one index and aShift bytes. For the
// last entry the caller sets mCDSOffset itself and passes 0.
void ZipWriter::DropEntry(uint32_t aIndex, uint32_t aShift) {
  mEntryHash.erase(Key(mHeaders[aIndex]->mName));
  mHeaders.erase(mHeaders.begin() + aIndex);
  for (uint32_t i = aIndex; i < mHeaders.size(); ++i) {
    mHeaders[i]->mOffset -= aShift;
    mEntryHash[Key(mHeaders[i]->mName)] = i;
  }
  mCDSOffset -= aShift;
  mCDSDirty = true;
}

bqresult ZipWriter::RemoveAt(uint32_t aIndex) {
  // The entries to be moved may still be partly in the output buffer, where CopyDown cannot read
  // them.
  BQ_TRY(mStream->Flush());
  const uint32_t offset = mHeaders[aIndex]->mOffset;
  // Nothing lies behind the last entry, so moving the end back to its start is enough.
  if (aIndex == mHeaders.size() - 1) {
    mCDSOffset = offset;
    DropEntry(aIndex, 0);
    return SeekCDS();
  }
  // With entries at 0, 144 and 300 and the directory at 500, removing the second copies 200 bytes
  // from 300 to 144. The shift is 156 and the new end 344, exactly where the copy leaves the
  // output, so no seek is needed.
  const uint32_t next = mHeaders[aIndex + 1]->mOffset;
  const uint32_t oldCDS = mCDSOffset;
  bqresult rv = SeekOutput(offset);
  if (BQ_SUCCEEDED(rv)) {
    rv = CopyDown(next, oldCDS - next);
  }
  // Some bytes may have moved already, so the copy no longer fits the headers and is given up.
  if (BQ_FAILED(rv)) {
    Cleanup();
    return rv;
  }
  DropEntry(aIndex, next - offset);
  return BQ_OK;
}

// ---- Alignment -----------------------------------------------------------------------------

bqresult ZipWriter::AlignStoredFiles(uint16_t aAlignSize) {
  // Accepts powers of two from 2 to 32768. A power of two shares no bit with the number below it,
  // while 12 and 11 share bit 3 and are refused.
  if (aAlignSize < 2 || aAlignSize > 32768 || (aAlignSize & (aAlignSize - 1)) != 0) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (mInQueue) {
    return BQ_ERROR_IN_PROGRESS;
  }
  for (uint32_t i = 0; i < mHeaders.size(); ++i) {
    ZipEntryHeader* header = mHeaders[i];
    // Only stored file data is aligned; deflated entries and directories stay as they are, though
    // they may still be shifted.
    if (header->mMethod != kMethodStored || header->IsDirectory()) {
      continue;
    }
    const uint32_t oldLength = header->FileHeaderLength();
    // PadExtraField changes the header before any byte moves, so the old field is kept in case the
    // size check below refuses the shift.
    const std::vector<uint8_t> oldExtra = header->mLocalExtra;
    bqresult rv = header->PadExtraField(header->mOffset, aAlignSize);
    if (BQ_FAILED(rv)) {
      Cleanup();
      return rv;
    }
    const uint32_t shift = header->FileHeaderLength() - oldLength;
    // The data was already aligned.
    if (shift == 0) {
      continue;
    }
    if (uint64_t(mCDSOffset) + shift > UINT32_MAX) {
      // Without this the header would claim padding that the file does not have. Entries handled
      // earlier stay aligned.
      header->mLocalExtra = oldExtra;
      return BQ_ERROR_FILE_TOO_BIG;
    }
    // The bytes from the old data start to the directory move up by shift, copied from the end
    // backwards so that nothing is overwritten before it is read.
    const uint64_t dataStart = uint64_t(header->mOffset) + oldLength;
    rv = mStream->Flush();
    uint64_t end = mCDSOffset;
    uint8_t buffer[kCopyPieceSize];
    while (BQ_SUCCEEDED(rv) && end > dataStart) {
      // With data from 45 to 5145 and a shift of 7, the first piece goes from 1049 to 1056 and the
      // remaining 1004 bytes from 45 to 52.
      const uint32_t piece = uint32_t(std::min<uint64_t>(end - dataStart, sizeof(buffer)));
      end -= piece;
      rv = ReadAt(end, buffer, piece);
      if (BQ_SUCCEEDED(rv)) {
        rv = SeekOutput(end + shift);
      }
      if (BQ_SUCCEEDED(rv)) {
        rv = WriteFully(mStream, buffer, piece);
      }
    }
    // The longer header is written last, into the room the move has opened, because it covers the
    // old start of the data.
    if (BQ_SUCCEEDED(rv)) {
      rv = SeekOutput(header->mOffset);
    }
    if (BQ_SUCCEEDED(rv)) {
      rv = header->WriteFileHeader(mStream);
    }
    if (BQ_FAILED(rv)) {
      Cleanup();
      return rv;
    }
    // Later entries are padded from their new offsets, which is why the loop runs in file order.
    for (uint32_t j = i + 1; j < mHeaders.size(); ++j) {
      mHeaders[j]->mOffset += shift;
    }
    mCDSOffset += shift;
    mCDSDirty = true;
    // Done for each shifted entry, so an early return further on finds the output in its resting
    // place.
    rv = SeekCDS();
    if (BQ_FAILED(rv)) {
      Cleanup();
      return rv;
    }
  }
  return BQ_OK;
}

// ---- Closing -------------------------------------------------------------------------------

bqresult ZipWriter::Close() {
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (mInQueue) {
    return BQ_ERROR_IN_PROGRESS;
  }
  if (!mCDSDirty) {
    // Nothing changed: the working copy equals the archive and goes.
    Cleanup(FileReference::Keep);
    return BQ_OK;
  }
  // The directory starts right after the last entry and may overwrite what was there.
  bqresult rv = SeekCDS();
  uint64_t size = 0;
  for (uint32_t i = 0; i < mHeaders.size() && BQ_SUCCEEDED(rv); ++i) {
    rv = mHeaders[i]->WriteCDSHeader(mStream);
    size += mHeaders[i]->CDSHeaderLength();
  }
  // Every byte of the directory must lie within reach of 32-bit offsets.
  if (BQ_SUCCEEDED(rv) && (uint64_t(mCDSOffset) + size > UINT32_MAX)) {
    rv = BQ_ERROR_FILE_TOO_BIG;
  }
  if (BQ_SUCCEEDED(rv)) {
    std::vector<uint8_t> end;
    AppendLE32(end, kEndOfDirectorySignature);
    // The two disk numbers are 0, as the archive is in one piece.
    AppendLE16(end, 0);
    AppendLE16(end, 0);
    // The count goes in twice, for this disk and for the whole archive; ReadFile takes the second.
    // It fits 16 bits because CheckNewEntry limits the list.
    AppendLE16(end, uint16_t(mHeaders.size()));
    AppendLE16(end, uint16_t(mHeaders.size()));
    AppendLE32(end, uint32_t(size));
    AppendLE32(end, mCDSOffset);
    AppendLE16(end, uint16_t(mComment.Length()));
    end.insert(end.end(), mComment.BeginReading(), mComment.BeginReading() + mComment.Length());
    rv = WriteFully(mStream, end.data(), uint32_t(end.size()));
  }
  if (BQ_SUCCEEDED(rv)) {
    bqCOMPtr<bqISeekableStream> seekable;
    rv = CallQueryInterface(mStream.get(), getter_AddRefs(seekable));
    if (BQ_SUCCEEDED(rv)) {
      // Cuts off what remains behind the end record when the archive has shrunk. It must happen
      // before the seeks below, while the output still stands at the end.
      rv = seekable->SetEOF();
    }
  }
  // Headers written before their data now get the final method, CRC and sizes. Their length is
  // unchanged, so the data behind them is not touched.
  for (uint32_t i = 0; i < mHeaders.size() && BQ_SUCCEEDED(rv); ++i) {
    ZipEntryHeader* header = mHeaders[i];
    if (header->mWriteOnClose) {
      rv = SeekOutput(header->mOffset);
      if (BQ_SUCCEEDED(rv)) {
        rv = header->WriteFileHeader(mStream);
      }
    }
  }
  if (BQ_FAILED(rv)) {
    Cleanup();
    return rv;
  }
  // The reader holds the working copy open, which on some platforms would keep it from being moved
  // into place.
  if (mReader) {
    // Only read from: closing it loses nothing.
    (void)mReader->Close();
    mReader = nullptr;
  }
  // Flushes the working copy to the disk and puts it in the archive's place.
  bqCOMPtr<bqISafeOutputStream> safe;
  rv = CallQueryInterface(mStream.get(), getter_AddRefs(safe));
  if (BQ_SUCCEEDED(rv)) {
    rv = safe->Finish();
  }
  // The writer ends up closed whether or not the replacement succeeded; rv tells the caller which.
  mStream = nullptr;
  mWorkingCopy = nullptr;
  mHeaders.clear();
  mEntryHash.clear();
  mQueue.clear();
  return rv;
}

// ---- The queue -----------------------------------------------------------------------------

bqresult ZipWriter::ProcessQueue(bqIRequestObserver* aObserver, bqISupports* aContext) {
  if (!IsOpen()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (mInQueue) {
    return BQ_ERROR_IN_PROGRESS;
  }
  mProcessObserver = aObserver;
  mProcessContext = aContext;
  // Set before the observer hears of the start, so it can queue more items from there but cannot
  // make immediate changes or start a second run.
  mInQueue = true;
  if (mProcessObserver) {
    // The start is a notice; the observer's answer does not change the run.
    (void)mProcessObserver->OnStartRequest(nullptr);
  }
  // Failures of items reach only the observer, not this method's result. If no item is
  // asynchronous, as with an empty queue, the observer's stop comes before this call returns.
  BeginProcessingNextItem();
  return BQ_OK;
}

// Runs items until one goes on asynchronously, one fails or none are left. The completion of an
// asynchronous item calls this method again.
void ZipWriter::BeginProcessingNextItem() {
  while (!mQueue.empty()) {
    // Taken off the queue before it runs, since processing may clear the queue or come back here.
    QueueItem item = std::move(mQueue.front());
    mQueue.pop_front();
    bqresult rv = BQ_OK;
    const bool pending = item.mOperation == Operation::Add ? BeginProcessingAddition(item, &rv)
                                                           : BeginProcessingRemoval(item, &rv);
    if (BQ_FAILED(rv)) {
      FinishQueue(rv);
      return;
    }
    if (pending) {
      return;
    }
  }
  FinishQueue(BQ_OK);
}

// Returns true when data is on its way and EntryCompleteCallback will continue the queue. On false
// the item is over and aResult holds its outcome.
bool ZipWriter::BeginProcessingAddition(QueueItem& aItem, bqresult* aResult) {
  if (mEntryHash.count(Key(aItem.mZipEntry))) {
    *aResult = BQ_ERROR_FILE_ALREADY_EXISTS;
    return false;
  }
  if (aItem.mFile) {
    bool isDirectory = false;
    *aResult = FileEntryFacts(aItem.mFile, &isDirectory, &aItem.mModTime, &aItem.mPermissions);
    if (BQ_FAILED(*aResult)) {
      return false;
    }
    // An ordinary file becomes a stream item here and follows the same path as one queued with a
    // stream.
    if (!isDirectory) {
      *aResult = BQ_OpenFileInputStream(getter_AddRefs(aItem.mStream), aItem.mFile);
      if (BQ_FAILED(*aResult)) {
        return false;
      }
    }
  }
  // With neither stream nor channel the item is a directory, queued as such or found on disk.
  if (!aItem.mStream && !aItem.mChannel) {
    *aResult = InternalAddEntryDirectory(aItem.mZipEntry, aItem.mModTime, aItem.mPermissions);
    return false;
  }
  *aResult = CheckNewEntry(aItem.mZipEntry);
  if (BQ_FAILED(*aResult)) {
    return false;
  }
  RefPtr<ZipEntryHeader> header = new ZipEntryHeader();
  *aResult = header->Init(aItem.mZipEntry, aItem.mModTime,
                          kAttributesFile | (aItem.mPermissions & 0xFFF) << 16, mCDSOffset);
  if (BQ_FAILED(*aResult)) {
    return false;
  }
  bqresult rv = header->WriteFileHeader(mStream);
  RefPtr<ZipEntryDataStream> data = new ZipEntryDataStream();
  if (BQ_SUCCEEDED(rv)) {
    rv = data->Init(this, mStream, header, aItem.mCompression);
  }
  if (BQ_SUCCEEDED(rv)) {
    if (aItem.mStream) {
      RefPtr<bqIInputStreamPump> pump;
      // The pump delivers to the data stream, whose OnStopRequest finishes the entry and so
      // reaches the writer.
      rv = BQ_CreateInputStreamPump(getter_AddRefs(pump), aItem.mStream, 0, 0, true);
      if (BQ_SUCCEEDED(rv)) {
        rv = pump->AsyncRead(data);
      }
    } else {
      rv = aItem.mChannel->AsyncOpen(data);
    }
  }
  // EntryCompleteCallback is not used here because it would end the queue itself, and
  // BeginProcessingNextItem would then end it a second time.
  if (BQ_FAILED(rv)) {
    // The data stream never started: the output goes back, and the caller ends the queue.
    mCDSDirty = true;
    if (BQ_FAILED(SeekCDS())) {
      Cleanup();
    }
    *aResult = rv;
    return false;
  }
  return true;
}

// Does the work of RemoveAt with an asynchronous copy. True means the copy is running and
// OnStopRequest will continue the queue.
bool ZipWriter::BeginProcessingRemoval(QueueItem& aItem, bqresult* aResult) {
  auto found = mEntryHash.find(Key(aItem.mZipEntry));
  if (found == mEntryHash.end()) {
    *aResult = BQ_ERROR_FILE_NOT_FOUND;
    return false;
  }
  const uint32_t index = found->second;
  if (index == mHeaders.size() - 1) {
    mCDSOffset = mHeaders[index]->mOffset;
    DropEntry(index, 0);
    *aResult = SeekCDS();
    return false;
  }
  // Saved now, because DropEntry changes these offsets before the copy starts.
  const uint32_t offset = mHeaders[index]->mOffset;
  const uint32_t next = mHeaders[index + 1]->mOffset;
  const uint32_t oldCDS = mCDSOffset;
  bqresult rv = mStream->Flush();
  if (BQ_SUCCEEDED(rv)) {
    rv = SeekOutput(offset);
  }
  // Nothing has been dropped or moved yet, so the lists are still right.
  if (BQ_FAILED(rv)) {
    *aResult = rv;
    return false;
  }
  // The lists take their final state ahead of the bytes, so that OnStopRequest can seek to the new
  // mCDSOffset.
  DropEntry(index, next - offset);

  bqCOMPtr<bqIFile> copy;
  bqCOMPtr<bqIInputStream> source;
  RefPtr<bqIInputStreamPump> pump;
  bqCOMPtr<bqIStreamListener> listener;
  copy = mWorkingCopy->TempFile();
  rv = copy ? BQ_OK : BQ_ERROR_NOT_INITIALIZED;
  if (BQ_SUCCEEDED(rv)) {
    // A separate stream, since the pump reads it later and ReadAt would move the position of the
    // shared reader.
    rv = BQ_OpenFileInputStream(getter_AddRefs(source), copy);
  }
  if (BQ_SUCCEEDED(rv)) {
    RefPtr<bqIInputStream> slice =
        halvane::SlicedInputStream::Create(RefPtr<bqIInputStream>(source), next, oldCDS - next);
    rv = BQ_CreateInputStreamPump(getter_AddRefs(pump), slice, 0, 0, true);
  }
  // The listener writes what the pump delivers to the output, which stands at the removed entry's
  // start, and reports the end to this writer.
  if (BQ_SUCCEEDED(rv)) {
    rv = BQ_CreateSimpleStreamListener(getter_AddRefs(listener), mStream, this);
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = pump->AsyncRead(listener);
  }
  // The entry is gone from the lists but its bytes have not been replaced, so the working copy is
  // given up.
  if (BQ_FAILED(rv)) {
    Cleanup();
    *aResult = rv;
    return false;
  }
  return true;
}

bqresult ZipWriter::OnStartRequest(bqIRequest*) { return BQ_OK; }

// Called at the end of a queued removal's copy; additions end in EntryCompleteCallback instead.
bqresult ZipWriter::OnStopRequest(bqIRequest*, bqresult aStatus) {
  bqresult rv = aStatus;
  if (BQ_SUCCEEDED(rv)) {
    rv = mStream->Flush();
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = SeekCDS();
  }
  // The copy may have stopped halfway, leaving bytes that fit neither the old nor the new offsets.
  if (BQ_FAILED(rv)) {
    Cleanup();
    FinishQueue(rv);
    return BQ_OK;
  }
  BeginProcessingNextItem();
  return BQ_OK;
}

// The observer is taken out and mInQueue cleared before the call, so the observer may close the
// writer or start another run from its stop without this run undoing it.
void ZipWriter::FinishQueue(bqresult aStatus) {
  bqCOMPtr<bqIRequestObserver> observer = std::move(mProcessObserver);
  bqCOMPtr<bqISupports> context = std::move(mProcessContext);
  mInQueue = false;
  if (observer) {
    // The stop is the observer's last call; what it answers goes nowhere.
    (void)observer->OnStopRequest(nullptr, aStatus);
  }
}

namespace halvane::zip {

bqresult CreateZipWriter(const bqIID& aIID, void** aResult) {
  RefPtr<ZipWriter> writer = new ZipWriter();
  return writer->QueryInterface(aIID, aResult);
}

}  // namespace halvane::zip
