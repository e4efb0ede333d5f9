/*
 * Converts one entry's metadata between fields and the little-endian records of a ZIP file. A new
 * entry is filled by Init, an existing one by ReadCDSHeader followed by SetLocalExtra; the two
 * write methods then build a whole record in memory and send it through WriteFully. The record
 * lengths must agree with FileHeaderLength and CDSHeaderLength, because the writer computes
 * offsets and sizes from those. The byte helpers at the top also serve the writer's end record.
 */
#include "zipwriter/ZipEntryHeader.h"

#include "platform/wardlock3/kerntime.h"
#include "vazazar/zip/ZipSpanReader.h"

using halvane::zip_detail::ZipSpanReader;
using namespace zipwriter;

namespace zipwriter {

bqresult WriteFully(bqIOutputStream* aStream, const uint8_t* aData, uint32_t aLength) {
  uint32_t done = 0;
  while (done < aLength) {
    uint32_t written = 0;
    bqresult rv = aStream->Write(reinterpret_cast<const char*>(aData) + done, aLength - done,
                                 &written);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // A stream that reports success but takes nothing would otherwise keep the loop running.
    if (written == 0) {
      return BQ_ERROR_FAILURE;
    }
    done += written;
  }
  return BQ_OK;
}

// Shifting makes the result independent of the host's byte order: 0x5455 becomes the bytes 55 54.
void AppendLE16(std::vector<uint8_t>& aOut, uint16_t aValue) {
  aOut.push_back(uint8_t(aValue));
  aOut.push_back(uint8_t(aValue >> 8));
}

void AppendLE32(std::vector<uint8_t>& aOut, uint32_t aValue) {
  AppendLE16(aOut, uint16_t(aValue));
  AppendLE16(aOut, uint16_t(aValue >> 16));
}

}  // namespace zipwriter

namespace {

constexpr int64_t kUsecPerSec = 1000000;

void AppendBytes(std::vector<uint8_t>& aOut, const uint8_t* aData, size_t aLength) {
  aOut.insert(aOut.end(), aData, aData + aLength);
}

void AppendString(std::vector<uint8_t>& aOut, const bqACString& aText) {
  AppendBytes(aOut, reinterpret_cast<const uint8_t*>(aText.BeginReading()), aText.Length());
}

// The DOS fields read as local wall-clock time, in microseconds since 1970 UTC.
int64_t DosTimeToMicroseconds(uint16_t aDate, uint16_t aTime) {
  KTExplodedTime t = {};
  // The date packs seven bits of years since 1980, four of month and five of day: 0x5821 is 44, 1
  // and 1, so 1 January 2024. The exploded month counts from 0, hence the subtraction.
  t.year = 1980 + (aDate >> 9);
  t.month = ((aDate >> 5) & 0x0F) - 1;
  t.mday = aDate & 0x1F;
  t.hour = aTime >> 11;
  t.min = (aTime >> 5) & 0x3F;
  // Seconds are stored in units of two, so an odd second cannot be recovered.
  t.sec = (aTime & 0x1F) * 2;
  // The zone's offsets at that wall-clock time: looked up near it, then once more at the result.
  t.params = KT_LocalTimeParameters(&t);
  // Near a clock change the first lookup may pick the offset from the wrong side, so the resulting
  // moment is looked up again.
  KTExplodedTime atResult;
  KT_ExplodeTime(KT_ImplodeTime(&t), KT_GMTParameters, &atResult);
  t.params = KT_LocalTimeParameters(&atResult);
  return KT_ImplodeTime(&t);
}

}  // namespace

BQ_IMPL_ISUPPORTS(ZipEntryHeader, bqIZipEntry)

bqresult ZipEntryHeader::Init(const bqACString& aName, int64_t aModTime, uint32_t aAttributes,
                              uint32_t aOffset) {
  KTExplodedTime local;
  KT_ExplodeTime(aModTime, KT_LocalTimeParameters, &local);
  // The DOS year field counts from 1980 and cannot hold an earlier one. No member has changed yet
  // at this point.
  if (local.year < 1980) {
    return BQ_ERROR_INVALID_ARG;
  }
  // 13:45:31 packs as 13, 45 and 15, giving 0x6DAF, which reads back as 13:45:30.
  mTime = uint16_t(local.hour << 11 | local.min << 5 | local.sec / 2);
  mDate = uint16_t((local.year - 1980) << 9 | (local.month + 1) << 5 | local.mday);

  // Whole seconds, floored also for times between two seconds.
  int64_t seconds = aModTime / kUsecPerSec;
  if (aModTime % kUsecPerSec < 0) {
    --seconds;
  }
  mCentralExtra.clear();
  AppendLE16(mCentralExtra, kExtendedTimestampTag);
  // The body is five bytes: a flag byte whose bit 0 announces the modification time, then the
  // 32-bit seconds. With tag and size this makes the nine bytes that CheckNewEntry reserves.
  AppendLE16(mCentralExtra, 5);
  mCentralExtra.push_back(1);
  AppendLE32(mCentralExtra, uint32_t(seconds));
  // The two fields start equal, but PadExtraField later extends only the local one.
  mLocalExtra = mCentralExtra;

  mEAttr = aAttributes;
  mOffset = aOffset;
  mName.AssignString(aName);
  mComment.Truncate();
  mFlags = kFlagUtf8Names;
  mInited = true;
  return BQ_OK;
}

// An entry with data is written twice: first to hold the place, then at close with the final CRC,
// sizes and method. The name and local extra field must keep their lengths in between, or the
// second write would run into the data.
bqresult ZipEntryHeader::WriteFileHeader(bqIOutputStream* aStream) {
  std::vector<uint8_t> buf;
  buf.reserve(FileHeaderLength());
  AppendLE32(buf, kLocalHeaderSignature);
  AppendLE16(buf, mVersionNeeded);
  AppendLE16(buf, mFlags);
  AppendLE16(buf, mMethod);
  AppendLE16(buf, mTime);
  AppendLE16(buf, mDate);
  AppendLE32(buf, mCRC);
  AppendLE32(buf, mCSize);
  AppendLE32(buf, mUSize);
  AppendLE16(buf, uint16_t(mName.Length()));
  AppendLE16(buf, uint16_t(mLocalExtra.size()));
  AppendString(buf, mName);
  AppendBytes(buf, mLocalExtra.data(), mLocalExtra.size());
  return WriteFully(aStream, buf.data(), uint32_t(buf.size()));
}

// Fixed fields come first, then name, extra field and comment, in the order ReadCDSHeader takes
// them back.
bqresult ZipEntryHeader::WriteCDSHeader(bqIOutputStream* aStream) {
  std::vector<uint8_t> buf;
  buf.reserve(CDSHeaderLength());
  AppendLE32(buf, kCentralHeaderSignature);
  AppendLE16(buf, mVersionMade);
  AppendLE16(buf, mVersionNeeded);
  AppendLE16(buf, mFlags);
  AppendLE16(buf, mMethod);
  AppendLE16(buf, mTime);
  AppendLE16(buf, mDate);
  AppendLE32(buf, mCRC);
  AppendLE32(buf, mCSize);
  AppendLE32(buf, mUSize);
  AppendLE16(buf, uint16_t(mName.Length()));
  AppendLE16(buf, uint16_t(mCentralExtra.size()));
  AppendLE16(buf, uint16_t(mComment.Length()));
  AppendLE16(buf, mDisk);
  AppendLE16(buf, mIAttr);
  AppendLE32(buf, mEAttr);
  AppendLE32(buf, mOffset);
  AppendString(buf, mName);
  AppendBytes(buf, mCentralExtra.data(), mCentralExtra.size());
  AppendString(buf, mComment);
  return WriteFully(aStream, buf.data(), uint32_t(buf.size()));
}

bqresult ZipEntryHeader::ReadCDSHeader(ZipSpanReader& aReader) {
  uint32_t signature = 0;
  uint16_t nameLength = 0, extraLength = 0, commentLength = 0;
  // The three lengths are peeked at first because they decide how long the record is.
  if (!aReader.PeekLE32(0, &signature) || signature != kCentralHeaderSignature ||
      !aReader.PeekLE16(28, &nameLength) || !aReader.PeekLE16(30, &extraLength) ||
      !aReader.PeekLE16(32, &commentLength)) {
    return BQ_ERROR_FILE_CORRUPTED;
  }
  ZipSpanReader record;
  // A 10-byte name, 9 bytes of extra field and no comment make a record of 65 bytes. The reader
  // has not moved yet, so a refused record leaves its position alone.
  if (!aReader.Sub(0, kCentralHeaderSize + nameLength + extraLength + commentLength, &record)) {
    return BQ_ERROR_FILE_CORRUPTED;
  }
  // Every field below lies inside the record checked above.
  (void)record.PeekLE16(4, &mVersionMade);
  (void)record.PeekLE16(6, &mVersionNeeded);
  (void)record.PeekLE16(8, &mFlags);
  (void)record.PeekLE16(10, &mMethod);
  (void)record.PeekLE16(12, &mTime);
  (void)record.PeekLE16(14, &mDate);
  (void)record.PeekLE32(16, &mCRC);
  (void)record.PeekLE32(20, &mCSize);
  (void)record.PeekLE32(24, &mUSize);
  (void)record.PeekLE16(34, &mDisk);
  (void)record.PeekLE16(36, &mIAttr);
  (void)record.PeekLE32(38, &mEAttr);
  (void)record.PeekLE32(42, &mOffset);
  const uint8_t* name = nullptr;
  const uint8_t* extra = nullptr;
  const uint8_t* comment = nullptr;
  (void)record.Skip(kCentralHeaderSize);
  (void)record.Consume(nameLength, &name);
  (void)record.Consume(extraLength, &extra);
  (void)record.Consume(commentLength, &comment);
  mName.AssignChars(reinterpret_cast<const char*>(name), nameLength);
  mCentralExtra.assign(extra, extra + extraLength);
  mComment.AssignChars(reinterpret_cast<const char*>(comment), commentLength);
  // Until SetLocalExtra is called, FileHeaderLength does not count the local extra field.
  mLocalExtra.clear();
  mInited = true;
  (void)aReader.Skip(record.Length());
  return BQ_OK;
}

void ZipEntryHeader::SetLocalExtra(const uint8_t* aData, uint32_t aLength) {
  mLocalExtra.assign(aData, aData + aLength);
}

// Expects a nonzero alignment, as it divides by it. With offset 0, a 6-byte name and the 9-byte
// timestamp block, data starts at 45; alignment 4 leaves a gap of 3, too small for a block, so 7
// bytes are added and data starts at 52.
bqresult ZipEntryHeader::PadExtraField(uint32_t aOffset, uint16_t aAlignSize) {
  const uint64_t dataStart = uint64_t(aOffset) + FileHeaderLength();
  if (dataStart % aAlignSize == 0) {
    return BQ_OK;
  }
  // A padding block has a 4-byte head, so a gap smaller than that takes one more alignment.
  uint32_t pad = aAlignSize - uint32_t(dataStart % aAlignSize);
  // An alignment of 2 can need two rounds: a gap of 1 grows to 3, then to 5.
  while (pad < 4) {
    pad += aAlignSize;
  }
  if (mLocalExtra.size() + pad > kMaxFieldLength) {
    return BQ_ERROR_FAILURE;
  }
  AppendLE16(mLocalExtra, kPaddingTag);
  // The size field counts only the zeros after the 4-byte head, and may be 0.
  AppendLE16(mLocalExtra, uint16_t(pad - 4));
  mLocalExtra.insert(mLocalExtra.end(), pad - 4, 0);
  return BQ_OK;
}

// The name alone decides; the attributes are not consulted.
bool ZipEntryHeader::IsDirectory() const { return !mName.IsEmpty() && mName.Last() == '/'; }

bqresult ZipEntryHeader::GetCompression(uint16_t* aCompression) {
  if (!aCompression) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aCompression = mMethod;
  return BQ_OK;
}

// This is the compressed size; GetRealSize gives the uncompressed one.
bqresult ZipEntryHeader::GetSize(uint32_t* aSize) {
  if (!aSize) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aSize = mCSize;
  return BQ_OK;
}

bqresult ZipEntryHeader::GetRealSize(uint32_t* aRealSize) {
  if (!aRealSize) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aRealSize = mUSize;
  return BQ_OK;
}

bqresult ZipEntryHeader::GetCRC32(uint32_t* aCRC32) {
  if (!aCRC32) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aCRC32 = mCRC;
  return BQ_OK;
}

bqresult ZipEntryHeader::GetIsDirectory(bool* aIsDirectory) {
  if (!aIsDirectory) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aIsDirectory = IsDirectory();
  return BQ_OK;
}

// Prefers the extended timestamp in the central extra field, which is free of time zones and exact
// to the second, and falls back on the DOS fields.
bqresult ZipEntryHeader::GetLastModifiedTime(int64_t* aTime) {
  if (!aTime) {
    return BQ_ERROR_INVALID_ARG;
  }
  ZipSpanReader extra(mCentralExtra.data(), mCentralExtra.size());
  uint16_t tag = 0, size = 0;
  // Walks the blocks of tag, size and body until fewer than four bytes remain or a block claims
  // more than is left.
  while (extra.PeekLE16(0, &tag) && extra.PeekLE16(2, &size) && extra.Skip(4)) {
    ZipSpanReader block;
    if (!extra.Sub(0, size, &block)) {
      break;
    }
    // Unsigned, so values from 0x80000000 up mean times after January 2038 rather than before
    // 1970.
    uint32_t seconds = 0;
    if (tag == kExtendedTimestampTag && size > 4 && (*block.Current() & 1) &&
        block.PeekLE32(1, &seconds)) {
      *aTime = int64_t(seconds) * kUsecPerSec;
      return BQ_OK;
    }
    (void)extra.Skip(size);
  }
  *aTime = DosTimeToMicroseconds(mDate, mTime);
  return BQ_OK;
}

bqresult ZipEntryHeader::GetIsSynthetic(bool* aIsSynthetic) {
  if (!aIsSynthetic) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aIsSynthetic = false;
  return BQ_OK;
}

// The Unix mode sits in the upper half of the attributes. Its low 12 bits are kept and owner read
// is added: 0x81A40000 gives 0644, and attributes of 0 give 0400.
bqresult ZipEntryHeader::GetPermissions(uint32_t* aPermissions) {
  if (!aPermissions) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aPermissions = ((mEAttr >> 16) & 0xFFF) | 0400;
  return BQ_OK;
}
