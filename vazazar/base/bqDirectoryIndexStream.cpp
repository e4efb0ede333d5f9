/*
 * Builds a text listing of a directory on demand and serves it through blocking reads. Init takes
 * the directory's entries once, sorts them into mArray and puts the header line in mBuf. Read then
 * hands out what mBuf holds and, when that runs short, lets AppendEntry write further rows from
 * mArray, with mPos marking the next entry and mOffset the next unread byte of mBuf. Size, date
 * and type are looked up only when a row is made, so they reflect that moment and not the time of
 * Init.
 */
#include "vazazar/base/bqDirectoryIndexStream.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/wardlock3/kerntime.h"

namespace {

halvane::LazyLogModuleHandle sIndexLog("bqDirectoryIndexStream");
#define INDEX_LOG(...) HLV_LOG(sIndexLog, halvane::LogLevel::Debug, __VA_ARGS__)

// The column names stand in the order in which AppendEntry writes its fields; changing one means
// changing the other.
constexpr char kHeader[] = "200: filename content-length last-modified file-type\n";

}  // namespace

BQ_IMPL_ISUPPORTS(bqDirectoryIndexStream, bqIInputStream)

bqDirectoryIndexStream::bqDirectoryIndexStream() { INDEX_LOG("bqDirectoryIndexStream[%p]: created", this); }

bqDirectoryIndexStream::~bqDirectoryIndexStream() {
  INDEX_LOG("bqDirectoryIndexStream[%p]: destroyed", this);
}

bqresult bqDirectoryIndexStream::Create(bqIFile* aDir, bqIInputStream** aResult) {
  *aResult = nullptr;
  RefPtr<bqDirectoryIndexStream> stream = new bqDirectoryIndexStream();
  BQ_TRY(stream->Init(aDir));
  *aResult = stream.forget();
  return BQ_OK;
}

// Fails before touching mBuf when the path is not a directory, so Create never hands out a stream
// without its header.
bqresult bqDirectoryIndexStream::Init(bqIFile* aDir) {
  bool isDir = false;
  BQ_TRY(aDir->IsDirectory(&isDir));
  if (!isDir) {
    return BQ_ERROR_INVALID_ARG;
  }
  {
    bqString path;
    if (BQ_SUCCEEDED(aDir->GetPath(path))) {
      bqAutoCString utf8;
      if (AppendUtf16AsUtf8(utf8, path.Data(), path.Length(), 0)) {
        INDEX_LOG("bqDirectoryIndexStream[%p]: initialized on %s", this, utf8.get());
      }
    }
  }
  bqCOMPtr<bqIDirectoryEnumerator> entries;
  BQ_TRY(aDir->GetDirectoryEntries(getter_AddRefs(entries)));
  // Sorted by UTF-16 leaf name, code unit by code unit.
  std::vector<std::pair<std::u16string, bqCOMPtr<bqIFile>>> sorted;
  for (;;) {
    bqCOMPtr<bqIFile> file;
    // A failed step ends the loop just as the normal end does; the entries found so far are still
    // listed.
    if (BQ_FAILED(entries->GetNextFile(getter_AddRefs(file))) || !file) {
      break;
    }
    bqString leaf;
    // An entry whose name cannot be read sorts first; its read fails when it is listed.
    (void)file->GetLeafName(leaf);
    // The name is kept beside the file so that sorting compares stored strings and does not ask
    // the file again at each comparison.
    sorted.emplace_back(std::u16string(leaf.Data(), leaf.Length()), std::move(file));
  }
  // The enumerator's own close result does not change the listing.
  (void)entries->Close();
  // Code unit order puts "B" (0x42) before "a" (0x61). The stable sort keeps entries with equal
  // names in the order the enumerator gave them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& aA, const auto& aB) { return aA.first < aB.first; });
  for (auto& entry : sorted) {
    mArray.AppendElement(std::move(entry.second));
  }
  // The header is buffered at once, so even an empty directory yields a line. The terminating NUL
  // is left out: 54 bytes of array give 53 bytes of text.
  mBuf.AppendChars(kHeader, sizeof(kHeader) - 1);
  return BQ_OK;
}

bqresult bqDirectoryIndexStream::Close() {
  mStatus = BQ_BASE_STREAM_CLOSED;
  return BQ_OK;
}

bqresult bqDirectoryIndexStream::Available(uint64_t* aAvailable) {
  *aAvailable = 0;
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  // mOffset never passes the length of mBuf, so the subtraction cannot wrap. With 20 of the 53
  // header bytes read, 33 remain.
  const uint32_t buffered = mBuf.Length() - uint32_t(mOffset);
  if (buffered) {
    *aAvailable = buffered;
  } else {
    *aAvailable = mPos < int32_t(mArray.Length()) ? 1 : 0;
  }
  return BQ_OK;
}

bqresult bqDirectoryIndexStream::StreamStatus() { return mStatus; }

// Copies no more than is buffered and moves mOffset on; a result below aCount tells Read that the
// buffer is used up.
uint32_t bqDirectoryIndexStream::CopyOut(char* aBuf, uint32_t aCount) {
  const uint32_t n = std::min(aCount, mBuf.Length() - uint32_t(mOffset));
  memcpy(aBuf, mBuf.Data() + mOffset, n);
  mOffset += int32_t(n);
  return n;
}

bqresult bqDirectoryIndexStream::AppendEntry(bqIFile* aFile) {
  int64_t size = 0;
  int64_t modified = 0;
  // Size and date that cannot be read are listed as 0.
  if (BQ_FAILED(aFile->GetFileSize(&size))) {
    size = 0;
  }
  if (BQ_FAILED(aFile->GetLastModifiedTime(&modified))) {
    modified = 0;
  }
  bqString leaf;
  // A name that cannot be read fails here, before the row has been started.
  BQ_TRY(aFile->GetLeafName(leaf));
  mBuf.AppendChars("201: ");
  if (!leaf.IsEmpty()) {
    bqAutoCString utf8;
    if (AppendUtf16AsUtf8(utf8, leaf.Data(), leaf.Length(), 0)) {
      size_t escapedLength = 0;
      // Spaces separate the columns, so those inside a name must be escaped: "a b.txt" is written
      // as "a%20b.txt".
      char* escaped = EscapeWithMask(utf8.Data(), utf8.Length(), &escapedLength, ESCAPE_URL_PATH);
      if (escaped) {
        mBuf.AppendChars(escaped, escapedLength);
        mBuf.AppendChar(' ');
        // The escaped copy comes from the C heap and belongs to this method.
        free(escaped);
      }
    }
  }
  char number[24];
  snprintf(number, sizeof(number), "%lld ", static_cast<long long>(size));
  mBuf.AppendChars(number);
  KTExplodedTime exploded;
  // The file's time is scaled by 1000 to the unit KT_ExplodeTime takes, and split as GMT to agree
  // with the literal GMT in the format below.
  KT_ExplodeTime(KTTime(modified) * 1000, KT_GMTParameters, &exploded);
  char date[64];
  // The doubled percent signs leave "%20" in the output, which keeps the date a single column. A
  // time of 0 gives "Thu,%2001%20Jan%201970%2000:00:00%20GMT ".
  if (KT_FormatTimeUSEnglish(date, sizeof(date), "%a,%%20%d%%20%b%%20%Y%%20%H:%M:%S%%20GMT ",
                             &exploded)) {
    mBuf.AppendChars(date);
  }
  bool isFile = false;
  bool isDir = false;
  bool isLink = false;
  // The types are tried in turn and the first match wins. An entry that is none of the three gets
  // a row with an empty type.
  if (BQ_FAILED(aFile->IsFile(&isFile))) {
    isFile = false;
  }
  if (isFile) {
    mBuf.AppendChars("FILE ");
  } else {
    BQ_TRY(aFile->IsDirectory(&isDir));
    if (isDir) {
      mBuf.AppendChars("DIRECTORY ");
    } else {
      BQ_TRY(aFile->IsSymlink(&isLink));
      if (isLink) {
        mBuf.AppendChars("SYMBOLIC-LINK ");
      }
    }
  }
  mBuf.AppendChar('\n');
  return BQ_OK;
}

bqresult bqDirectoryIndexStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  // A closed stream reads as ended, with success and 0 bytes, while Available reports the closed
  // status.
  if (mStatus == BQ_BASE_STREAM_CLOSED) {
    return BQ_OK;
  }
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  uint32_t copied = CopyOut(aBuf, aCount);
  if (copied < aCount) {
    // Fewer bytes than asked for means mBuf is drained, so resetting it loses nothing.
    mOffset = 0;
    mBuf.Truncate();
    const uint32_t room = aCount - copied;
    // Rows are added whole until they cover the room. With 100 bytes of room and rows of 60, two
    // rows make 120; 100 go out and 20 wait in mBuf for the next call.
    while (mBuf.Length() < room && mPos < int32_t(mArray.Length())) {
      // mPos moves on before the entry is examined, so a skipped entry is not visited again.
      bqIFile* file = mArray[size_t(mPos++)];
      if (HLV_LOG_TEST(sIndexLog, halvane::LogLevel::Debug)) {
        bqString path;
        bqAutoCString utf8;
        if (BQ_SUCCEEDED(file->GetPath(path)) &&
            AppendUtf16AsUtf8(utf8, path.Data(), path.Length(), 0)) {
          INDEX_LOG("bqDirectoryIndexStream[%p]: iterated %s", this, utf8.get());
        }
      }
      bool hidden = false;
      // An entry whose hidden state cannot be read is listed.
      if (BQ_SUCCEEDED(file->IsHidden(&hidden)) && hidden) {
        INDEX_LOG("bqDirectoryIndexStream[%p]: skipping hidden file/directory", this);
        continue;
      }
      BQ_TRY(AppendEntry(file));
    }
    copied += CopyOut(aBuf + copied, room);
  }
  *aReadCount = copied;
  return BQ_OK;
}

// Callers have to use Read; a consumer that pulls through ReadSegments needs another stream in
// between.
bqresult bqDirectoryIndexStream::ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqDirectoryIndexStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}
