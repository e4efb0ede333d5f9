/*
 * Serves one archive entry as a blocking byte stream, with mMode choosing between copying stored
 * bytes, inflating deflated ones and generating a directory listing. InitFile or InitDirectory has
 * to run first; until then a read yields no bytes and no error. In both file modes mZs.total_out
 * counts the bytes delivered, even where zlib does no work, and mOutSize is its limit. A listing
 * is made on demand: InitDirectory collects and sorts the child names, and ReadDirectory formats
 * them through mBuffer as the caller reads.
 */
#include "vazazar/zip/bqJARInputStream.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/wardlock3/kerntime.h"
#include "vazazar/zip/bqJAR.h"

namespace {

// 256 MiB. Relaxed access is enough, because the value stands alone and orders no other memory.
std::atomic<uint32_t> sMaxAvailableSize{0x10000000};

constexpr char kListingHeader[] = "200: filename content-length last-modified file-type\n";

// The wildcard matcher's special characters, quoted so that a directory name matches itself.
void EscapeForWildcard(const bqACString& aName, bqACString& aOut) {
  static constexpr char kSpecial[] = "$()*?[\\]^~";
  for (const char* p = aName.BeginReading(); p != aName.EndReading(); ++p) {
    // strchr also finds the terminator of kSpecial, so a zero byte needs the second test to stay
    // unescaped.
    if (strchr(kSpecial, *p) && *p != '\0') {
      aOut.AppendChar('\\');
    }
    aOut.AppendChar(*p);
  }
}

// Control bytes, space, '"', '<', '>', DEL and every byte from 0x80 become %XX; '%' stays.
void AppendListingName(const char* aName, uint32_t aLength, bqACString& aOut) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < aLength; ++i) {
    // Unsigned, so that bytes from 0x80 compare above 0x7F and the shift gives a table index from
    // 0 to 15; 0xE9 becomes %E9.
    const uint8_t c = uint8_t(aName[i]);
    if (c <= 0x20 || c == '"' || c == '<' || c == '>' || c >= 0x7F) {
      aOut.AppendChar('%');
      aOut.AppendChar(kHex[c >> 4]);
      aOut.AppendChar(kHex[c & 0x0F]);
    } else {
      aOut.AppendChar(char(c));
    }
  }
}

// " Www,%20DD%20Mon%20YYYY%20HH:MM:SS%20GMT ", the time in UTC.
void AppendListingDate(int64_t aTime, bqACString& aOut) {
  KTExplodedTime t;
  KT_ExplodeTime(aTime, KT_GMTParameters, &t);
  char text[65];
  // "%%20" leaves a literal "%20" in the text, so the date stays one space-delimited field.
  if (KT_FormatTimeUSEnglish(text, sizeof(text), " %a,%%20%d%%20%b%%20%Y%%20%H:%M:%S%%20GMT ",
                             &t)) {
    aOut.AppendChars(text);
  }
}

}  // namespace

uint32_t ZipMaxAvailableSize() { return sMaxAvailableSize.load(std::memory_order_relaxed); }
void SetZipMaxAvailableSize(uint32_t aBytes) {
  sMaxAvailableSize.store(aBytes, std::memory_order_relaxed);
}

BQ_IMPL_ISUPPORTS(bqJARInputStream, bqIInputStream)

bqJARInputStream::bqJARInputStream() { memset(&mZs, 0, sizeof(mZs)); }

// Closing on the way out: nobody is left to hear of a failure.
bqJARInputStream::~bqJARInputStream() { (void)Close(); }

// mInflating records that zlib state exists, so repeated calls are harmless and the state is
// released once.
void bqJARInputStream::EndInflate() {
  if (mInflating) {
    inflateEnd(&mZs);
    mInflating = false;
  }
}

bqresult bqJARInputStream::InitFile(bqZipHandle* aFd, const uint8_t* aData, bqZipItem* aItem) {
  if (!aFd || !aItem) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Closed until the setup succeeds, so that an entry which fails here reads as a closed stream
  // and not as an empty one.
  mMode = Mode::Closed;
  const uint16_t method = aItem->IsSynthetic() ? kZipStored : aItem->Compression();
  switch (method) {
    case kZipStored:
      mMode = Mode::Copy;
      break;
    case kZipDeflated:
      memset(&mZs, 0, sizeof(mZs));
      // Raw deflate data with a 32 KiB window.
      if (inflateInit2(&mZs, -MAX_WBITS) != Z_OK) {
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      mInflating = true;
      mMode = Mode::Inflate;
      mInCrc = aItem->CRC32();
      mOutCrc = uint32_t(crc32(0, nullptr, 0));
      break;
    default:
      return BQ_ERROR_NOT_IMPLEMENTED;
  }
  mFd = aFd;
  if (!aData) {
    // The entry's data does not lie wholly inside the archive.
    EndInflate();
    mMode = Mode::Closed;
    mFd = nullptr;
    return BQ_ERROR_FILE_CORRUPTED;
  }
  mZs.next_in = const_cast<Bytef*>(aData);
  mZs.avail_in = aItem->Size();
  mOutSize = aItem->RealSize();
  // Copy mode leaves next_in at the start of the data and uses total_out as the offset from it, so
  // the counter must start at zero in both modes.
  mZs.total_out = 0;
  return BQ_OK;
}

bqresult bqJARInputStream::InitDirectory(bqJAR* aJar, const bqACString& aDir) {
  mMode = Mode::Closed;
  mJar = aJar;
  // ReadDirectory cuts this many bytes off each full entry name; for the root it is 0.
  mNameLen = aDir.Length();

  bqCString escaped;
  EscapeForWildcard(aDir, escaped);
  // Every name below the directory minus those with a further "/" and more after it: the
  // direct children, files and subdirectories alike.
  bqCString pattern;
  pattern.AppendString(escaped);
  pattern.AppendChars("?*~");
  pattern.AppendString(escaped);
  pattern.AppendChars("?*/?*");

  halvane::RecursiveMutexAutoLock lock(aJar->mLock);
  if (!aJar->mZip) {
    return BQ_ERROR_FAILURE;
  }
  bqZipFind* rawFind = nullptr;
  bqresult rv = aJar->mZip->FindInit(pattern.get(), &rawFind);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  std::unique_ptr<bqZipFind> find(rawFind);
  for (;;) {
    const char* name = nullptr;
    uint16_t length = 0;
    rv = find->FindNext(&name, &length);
    if (rv == BQ_ERROR_FILE_NOT_FOUND) {
      break;
    }
    if (BQ_FAILED(rv)) {
      return BQ_ERROR_FAILURE;
    }
    mArray.AppendElement(bqCString(name, length));
  }
  // The search yields names in hash-bucket order, so they are put in byte order here; when one
  // name is a prefix of the other, the shorter goes first.
  std::sort(mArray.begin(), mArray.end(), [](const bqCString& aLeft, const bqCString& aRight) {
    const uint32_t common = std::min(aLeft.Length(), aRight.Length());
    const int order = memcmp(aLeft.get(), aRight.get(), common);
    return order < 0 || (order == 0 && aLeft.Length() < aRight.Length());
  });

  mBuffer.AssignLiteral(kListingHeader);
  mMode = Mode::Directory;
  mZs.total_out = 0;
  mArrPos = 0;
  mCurPos = 0;
  return BQ_OK;
}

bqresult bqJARInputStream::Available(uint64_t* aAvailable) {
  if (!aAvailable) {
    return BQ_ERROR_INVALID_ARG;
  }
  switch (mMode) {
    case Mode::NotInitialised:
      *aAvailable = 0;
      return BQ_OK;
    case Mode::Closed:
      return BQ_BASE_STREAM_CLOSED;
    case Mode::Directory:
      *aAvailable = mBuffer.Length();
      return BQ_OK;
    case Mode::Inflate:
    case Mode::Copy: {
      // This cannot wrap, since both file modes keep total_out at or below mOutSize. With 250
      // bytes left and a cap of 100 the answer is 100; the cap limits the report, not what Read
      // delivers.
      const uint32_t remaining = mOutSize - uint32_t(mZs.total_out);
      const uint32_t cap = ZipMaxAvailableSize();
      *aAvailable = (cap != 0 && cap < remaining) ? cap : remaining;
      return BQ_OK;
    }
  }
  return BQ_OK;
}

bqresult bqJARInputStream::StreamStatus() {
  return mMode == Mode::Closed ? BQ_BASE_STREAM_CLOSED : BQ_OK;
}

bqresult bqJARInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  if (!aBuf || !aReadCount) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aReadCount = 0;
  switch (mMode) {
    case Mode::NotInitialised:
      return BQ_OK;
    case Mode::Closed:
      return BQ_BASE_STREAM_CLOSED;
    case Mode::Directory:
      return ReadDirectory(aBuf, aCount, aReadCount);
    case Mode::Inflate: {
      bqresult rv = BQ_OK;
      // Once the last byte of a non-empty entry is out, its zlib state is gone, so later reads
      // must skip inflation and report the end as zero bytes.
      if (mZs.total_out < mOutSize) {
        rv = ContinueInflate(aBuf, aCount, aReadCount);
      }
      // Everything is consumed: the mapping may go.
      if (mZs.avail_in == 0) {
        mFd = nullptr;
      }
      return rv;
    }
    case Mode::Copy: {
      // A dropped mFd means the entry has been copied to its end; next_in may no longer be mapped,
      // so it must not be touched.
      if (mFd) {
        const uint32_t n = std::min(aCount, mOutSize - uint32_t(mZs.total_out));
        if (n) {
          memcpy(aBuf, mZs.next_in + mZs.total_out, n);
        }
        mZs.total_out += n;
        *aReadCount = n;
      }
      if (mZs.total_out >= mOutSize) {
        mFd = nullptr;
      }
      return BQ_OK;
    }
  }
  return BQ_OK;
}

bqresult bqJARInputStream::ContinueInflate(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  // Nothing asked, nothing to decide: an empty output window would read as a stalled stream.
  if (aCount == 0) {
    return BQ_OK;
  }
  const uLong oldTotalOut = mZs.total_out;
  mZs.avail_out = std::min(mOutSize - uint32_t(mZs.total_out), aCount);
  mZs.next_out = reinterpret_cast<Bytef*>(aBuf);

  // The whole input was supplied at once, so a call that can make no progress, as with truncated
  // data, returns Z_BUF_ERROR and counts as corruption.
  const int zerr = inflate(&mZs, Z_SYNC_FLUSH);
  if (zerr != Z_OK && zerr != Z_STREAM_END) {
    return BQ_ERROR_FILE_CORRUPTED;
  }
  const bool finished =
      zerr == Z_STREAM_END || (mZs.avail_out != 0 && mZs.total_out == oldTotalOut);

  *aReadCount = uint32_t(mZs.total_out - oldTotalOut);
  mOutCrc = uint32_t(crc32(mOutCrc, reinterpret_cast<const Bytef*>(aBuf), *aReadCount));

  if (finished || mZs.total_out >= mOutSize) {
    // Size and checksum are compared on the read that ends the data, so when this fails the
    // caller's buffer and count have already been filled in.
    const int endResult = inflateEnd(&mZs);
    mInflating = false;
    if (endResult != Z_OK || mZs.total_out != mOutSize || mOutCrc != mInCrc) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
  }
  return BQ_OK;
}

// Drains what is left in mBuffer, then formats whole entries until the rest of the request is
// covered. A first read of 60 bytes takes the 53 header bytes, formats entries until at least 7
// bytes are there, copies 7 and leaves the remainder for the next call at mCurPos 7.
bqresult bqJARInputStream::ReadDirectory(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  uint32_t copied = std::min(aCount, mBuffer.Length() - mCurPos);
  if (copied) {
    memcpy(aBuf, mBuffer.get() + mCurPos, copied);
    mCurPos += copied;
  }
  if (copied < aCount) {
    const uint32_t wanted = aCount - copied;
    halvane::RecursiveMutexAutoLock lock(mJar->mLock);
    // Getting here means the old text is used up, so discarding it loses nothing.
    mBuffer.Truncate();
    mCurPos = 0;
    while (mBuffer.Length() < wanted && mArrPos < mArray.Length()) {
      const bqCString& name = mArray[mArrPos];
      // A reader closed since the listing began has lost every entry.
      bqZipItem* item = mJar->mZip ? mJar->mZip->GetItem(name.get()) : nullptr;
      // The length test keeps the prefix subtraction below from wrapping.
      if (!item || name.Length() < mNameLen) {
        return BQ_ERROR_FILE_NOT_FOUND;
      }
      mBuffer.AppendChars("201: ");
      AppendListingName(name.get() + mNameLen, name.Length() - mNameLen, mBuffer);
      mBuffer.AppendChar(' ');
      mBuffer.AppendUint32(item->IsSynthetic() ? 0 : item->RealSize());
      AppendListingDate(item->LastModTime(), mBuffer);
      if (item->IsSynthetic() || name.Last() == '/') {
        mBuffer.AppendChars("DIRECTORY\n");
      } else {
        mBuffer.AppendChars("FILE\n");
      }
      ++mArrPos;
    }
    const uint32_t more = std::min(wanted, mBuffer.Length());
    if (more) {
      memcpy(aBuf + copied, mBuffer.get(), more);
    }
    mCurPos = more;
    copied += more;
  }
  *aReadCount = copied;
  return BQ_OK;
}

bqresult bqJARInputStream::ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t* aReadCount) {
  if (aReadCount) {
    *aReadCount = 0;
  }
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqJARInputStream::IsNonBlocking(bool* aNonBlocking) {
  if (!aNonBlocking) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aNonBlocking = false;
  return BQ_OK;
}

bqresult bqJARInputStream::Close() {
  if (mMode == Mode::Inflate) {
    EndInflate();
  }
  mMode = Mode::Closed;
  mFd = nullptr;
  return BQ_OK;
}
