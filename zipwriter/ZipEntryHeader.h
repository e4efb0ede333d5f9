// The metadata of one entry of an archive being written: what its local header and its central
// directory record say, and the local extra field, which in an existing archive is read from the
// local header itself because other tools may write one that differs from the central one.
// Scripts see it as bqIZipEntry. Used on the writer's thread only.
#ifndef ZIPWRITER_ZIPENTRYHEADER_H_
#define ZIPWRITER_ZIPENTRYHEADER_H_

#include <stdint.h>

#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/strings/bqString.h"
#include "zipwriter/bqIZipWriter.h"

namespace halvane::zip_detail {
class ZipSpanReader;
}

namespace zipwriter {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr uint32_t kEndOfDirectorySignature = 0x06054B50;
constexpr uint32_t kLocalHeaderSize = 30;
constexpr uint32_t kCentralHeaderSize = 46;
constexpr uint32_t kEndOfDirectorySize = 22;
// The 16-bit length fields: names, extra fields and comments are at most this long.
constexpr uint32_t kMaxFieldLength = 0xFFFF;
constexpr uint32_t kMaxEntries = 0xFFFF;
constexpr uint16_t kExtendedTimestampTag = 0x5455;
// The extended-timestamp block of a new entry: tag, size, flags and the 32-bit time.
constexpr uint32_t kTimestampBlockSize = 9;
constexpr uint16_t kPaddingTag = 0xFFFF;
constexpr uint16_t kFlagUtf8Names = 1 << 11;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint32_t kAttributesFile = 0x80000000;
constexpr uint32_t kAttributesDirectory = 0x40000010;
constexpr uint32_t kPermissionsFile = 0644;
constexpr uint32_t kPermissionsDirectory = 0755;

// Writes all of aData, repeating short writes; a write that takes nothing is BQ_ERROR_FAILURE.
bqresult WriteFully(bqIOutputStream* aStream, const uint8_t* aData, uint32_t aLength);

// Little-endian fields appended to a byte buffer.
void AppendLE16(std::vector<uint8_t>& aOut, uint16_t aValue);
void AppendLE32(std::vector<uint8_t>& aOut, uint32_t aValue);

}  // namespace zipwriter

class ZipEntryHeader final : public bqIZipEntry {
  BQ_DECL_ISUPPORTS
 public:
  ZipEntryHeader() = default;

  // A new entry at aOffset: DOS time and date from aModTime (microseconds, local time), the
  // extended-timestamp block as both extra fields, UTF-8 names. A time before 1980 is
  // BQ_ERROR_INVALID_ARG.
  bqresult Init(const bqACString& aName, int64_t aModTime, uint32_t aAttributes,
                uint32_t aOffset);

  // Write the headers in full; a stream that takes nothing is BQ_ERROR_FAILURE.
  bqresult WriteFileHeader(bqIOutputStream* aStream);
  bqresult WriteCDSHeader(bqIOutputStream* aStream);
  // Reads one central directory record at the reader's position and moves past it;
  // BQ_ERROR_FILE_CORRUPTED for a bad signature or lengths past the reader's end. The local
  // extra field is left empty: the caller reads it from the local header.
  bqresult ReadCDSHeader(halvane::zip_detail::ZipSpanReader& aReader);
  // Takes the local extra field found in the entry's local header.
  void SetLocalExtra(const uint8_t* aData, uint32_t aLength);

  // Appends a padding block to the local extra field so that the data starts on a multiple of
  // aAlignSize when the local header is at aOffset; BQ_ERROR_FAILURE when the field would grow
  // past its 16-bit length.
  bqresult PadExtraField(uint32_t aOffset, uint16_t aAlignSize);

  uint32_t FileHeaderLength() const {
    return zipwriter::kLocalHeaderSize + uint32_t(mName.Length()) + uint32_t(mLocalExtra.size());
  }
  uint32_t CDSHeaderLength() const {
    return zipwriter::kCentralHeaderSize + uint32_t(mName.Length()) +
           uint32_t(mCentralExtra.size()) + uint32_t(mComment.Length());
  }
  bool IsDirectory() const;

  bqresult GetCompression(uint16_t* aCompression) override;
  bqresult GetSize(uint32_t* aSize) override;
  bqresult GetRealSize(uint32_t* aRealSize) override;
  bqresult GetCRC32(uint32_t* aCRC32) override;
  bqresult GetIsDirectory(bool* aIsDirectory) override;
  bqresult GetLastModifiedTime(int64_t* aTime) override;
  bqresult GetIsSynthetic(bool* aIsSynthetic) override;
  bqresult GetPermissions(uint32_t* aPermissions) override;

  uint32_t mCRC = 0;
  uint32_t mCSize = 0;
  uint32_t mUSize = 0;
  uint32_t mEAttr = 0;
  uint32_t mOffset = 0;
  uint16_t mVersionMade = 0x0317;
  uint16_t mVersionNeeded = 20;
  uint16_t mFlags = 0;
  uint16_t mMethod = 0;
  uint16_t mTime = 0;
  uint16_t mDate = 0;
  uint16_t mDisk = 0;
  uint16_t mIAttr = 0;
  bool mInited = false;
  bool mWriteOnClose = false;
  bqCString mName;
  bqCString mComment;
  std::vector<uint8_t> mCentralExtra;
  std::vector<uint8_t> mLocalExtra;

 private:
  ~ZipEntryHeader() = default;
};

#endif  // ZIPWRITER_ZIPENTRYHEADER_H_
