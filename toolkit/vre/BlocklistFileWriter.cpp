/*
 * Turns a list of DLL names into a binary blocklist file and writes it on a background thread. The
 * constructor lays out the entry table and the name data in memory, and ScheduleBlocklistWrite
 * parks the writer in a one-place slot and queues a task. The task takes whatever writer is in the
 * slot, finds the path through the registry, writes the file and settles the promise on the main
 * thread. A newer writer replaces one still waiting, whose promise is then rejected.
 */
#include "toolkit/vre/BlocklistFileWriter.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <limits>

#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"
#include "toolkit/vre/InstallHash.h"
#include "vazazar/base/bqFileStreams.h"

namespace halvane {

namespace {

constexpr uint32_t kEntrySize = 32;
// The largest count whose table size still fits in 32 bits: 0x7FFFFFF * 32 is 4294967264, and one
// more entry would make 2^32.
constexpr uint32_t kMaxEntries = 0x7FFFFFF;
constexpr char16_t kLauncherKey[] = u"SOFTWARE\\Orlest\\Orlest\\Launcher";

// Owns the writer it points to. Ownership moves only through exchange, so two threads can never
// both take the same writer.
std::atomic<BlocklistFileWriter*> sPendingWriter{nullptr};

// Stores the low aSize bytes in little-endian order: 0x1234 with size 2 becomes 34 12. The caller
// must keep aAt + aSize within the vector.
void Put(std::vector<uint8_t>& aBytes, size_t aAt, uint64_t aValue, int aSize) {
  for (int i = 0; i < aSize; ++i) aBytes[aAt + i] = uint8_t(aValue >> (8 * i));
}

bqresult WriteAll(bqIOutputStream* aStream, const void* aData, uint32_t aLength) {
  uint32_t written = 0;
  BQ_TRY(aStream->Write(static_cast<const char*>(aData), aLength, &written));
  return written == aLength ? BQ_OK : BQ_ERROR_FAILURE;
}

bool ProgramPath(bqString& aPath) {
  char16_t path[4096];
  // On truncation the call returns the buffer size, so a length of 4096 means a cut path and is
  // refused.
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  if (length == 0 || length >= 4096) return false;
  aPath.AssignChars(path, length);
  return true;
}

}  // namespace

// Measures first, then fills. For "a.dll" and "bc.dll" the names take 10 + 12 = 22 bytes and the
// table 3 * 32 = 96, since one extra entry stays all zero at the end. The entries then hold length
// 10 at offset 96 and length 12 at offset 106.
BlocklistFileWriter::BlocklistFileWriter(RefPtr<GenericPromise::Private> aPromise,
                                         const std::vector<bqString>& aNames)
    : mPromise(std::move(aPromise)) {
  const bqString testName(kTestBlocklistDllName);
  uint64_t nameBytes = 0;
  size_t kept = 0;
  for (const bqString& name : aNames) {
    if (name.EqualsString(testName)) continue;
    nameBytes += uint64_t(name.Length()) * 2;
    if (nameBytes > std::numeric_limits<uint32_t>::max()) return;
    ++kept;
  }
  const uint64_t count = uint64_t(kept) + 1;
  const uint64_t entriesSize = count * kEntrySize;
  if (count > kMaxEntries || entriesSize + nameBytes > std::numeric_limits<uint32_t>::max()) {
    return;
  }
  mEntriesSize = uint32_t(entriesSize);
  mNameDataSize = uint32_t(nameBytes);
  mEntries.assign(mEntriesSize, 0);
  mNameData.assign(nameBytes / 2, 0);
  uint32_t offset = 0;
  size_t index = 0;
  for (const bqString& name : aNames) {
    // Must skip the same names as the measuring pass, or the copies would run past the buffers
    // sized there.
    if (name.EqualsString(testName)) continue;
    const uint32_t length = name.Length() * 2;
    memcpy(reinterpret_cast<uint8_t*>(mNameData.data()) + offset, name.BeginReading(), length);
    const size_t entry = index * kEntrySize;
    Put(mEntries, entry, length, 2);
    // The offset counts from the start of the entry table, not of the file, so the 12-byte header
    // is not included.
    Put(mEntries, entry + 8, uint64_t(mEntriesSize) + offset, 8);
    Put(mEntries, entry + 16, ~uint64_t(0), 8);
    offset += length;
    ++index;
  }
}

BlocklistFileWriter::~BlocklistFileWriter() = default;

bqresult BlocklistFileWriter::WriteBlocklistFile(const bqString& aPath) {
  bqCOMPtr<bqIFile> file;
  BQ_TRY(BQ_NewLocalFile(aPath, getter_AddRefs(file)));
  bqCOMPtr<bqIOutputStream> stream;
  BQ_TRY(BQ_OpenSafeFileOutputStream(getter_AddRefs(stream), file, -1, -1, 0));
  uint8_t header[12] = {'L', 'B', 'F', 'F', 1, 0, 0, 0};
  // Covers the table and the names but not the header: 96 + 22 = 118 for the constructor's
  // example. The constructor's size check keeps this sum from overflowing.
  const uint32_t payload = mEntriesSize + mNameDataSize;
  for (int i = 0; i < 4; ++i) header[8 + i] = uint8_t(payload >> (8 * i));
  BQ_TRY(WriteAll(stream, header, sizeof(header)));
  BQ_TRY(WriteAll(stream, mEntries.data(), mEntriesSize));
  if (mNameDataSize) BQ_TRY(WriteAll(stream, mNameData.data(), mNameDataSize));
  bqCOMPtr<bqISafeOutputStream> safe;
  BQ_TRY(stream->QueryInterface(bqISafeOutputStream::kIID,
                                reinterpret_cast<void**>(getter_AddRefs(safe))));
  // Reached only when each write was complete; an earlier failure returns without finishing the
  // stream.
  return safe->Finish();
}

// Returns the path recorded for this program under the launcher key, or derives one and records
// it. A derived path that cannot be recorded counts as failure.
bool GetBlocklistFilePath(bqString& aPath) {
  bqString program;
  if (!ProgramPath(program)) return false;
  bqString valueName(program);
  valueName.AppendChars(u"|Blocklist");
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kLauncherKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  char16_t stored[2048] = {};
  DWORD type = 0;
  DWORD size = sizeof(stored) - sizeof(char16_t);
  bool found = false;
  if (RegQueryValueExW(key, valueName.get(), nullptr, &type, reinterpret_cast<BYTE*>(stored),
                       &size) == ERROR_SUCCESS &&
      type == REG_SZ && size >= 2) {
    aPath.AssignChars(stored, size / 2);
    // The stored size is in bytes and normally includes the terminator: "ab" is 6 bytes, read as 3
    // characters and trimmed to 2.
    while (!aPath.IsEmpty() && aPath.BeginReading()[aPath.Length() - 1] == 0) {
      aPath.Truncate(aPath.Length() - 1);
    }
    found = !aPath.IsEmpty();
  }
  if (!found) {
    PWSTR roaming = nullptr;
    bqString lower(program);
    // Folds only ASCII letters, so paths differing just in that case give the same hash. The
    // registry value name keeps the original case.
    for (uint32_t i = 0; i < lower.Length(); ++i) {
      const char16_t c = lower.BeginReading()[i];
      if (c >= u'A' && c <= u'Z') (void)lower.StoreCharAt(char16_t(c + 32), i);  // in range
    }
    char16_t* hash = nullptr;
    if (SUCCEEDED(
            SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming)) &&
        roaming && vre::GetInstallHash(lower.get(), &hash)) {
      aPath.AssignChars(roaming);
      aPath.AppendChars(u"\\Orlest\\Orlest\\blocklist-");
      aPath.AppendChars(hash);
      found = RegSetValueExW(key, valueName.get(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(aPath.get()),
                             DWORD((aPath.Length() + 1) * 2)) == ERROR_SUCCESS;
    }
    // Both calls accept null, so this also covers the branches where nothing was allocated.
    free(hash);
    CoTaskMemFree(roaming);
  }
  (void)RegCloseKey(key);  // the record is written
  return found;
}

void BlocklistFileWriter::WriteBlocklistInBackground() {
  bqString path;
  const bqresult rv = GetBlocklistFilePath(path) ? WriteBlocklistFile(path) : BQ_ERROR_ABORT;
  // Moves the promise into the event, because this writer is deleted as soon as the background
  // task ends, possibly before the main thread runs the event.
  RefPtr<GenericPromise::Private> promise = std::move(mPromise);
  (void)DispatchToMainThread(NewRunnableFunction("BlocklistFileWriter::Settle", [promise, rv] {
    if (BQ_FAILED(rv)) {
      promise->Reject(bqresult(rv), "WriteBlocklistInBackground");
    } else {
      promise->Resolve(true, "WriteBlocklistInBackground");
    }
  }));  // without a main thread nobody waits for the promise any more
}

void BlocklistFileWriter::CancelBlocklistWrite() {
  if (mPromise) mPromise->Reject(BQ_ERROR_ABORT, "CancelBlocklistWrite");
  mPromise = nullptr;
}

// Each call queues a task, but the slot holds only the newest writer. After two quick calls, the
// first task writes the second list and the second task finds the slot empty and does nothing.
void ScheduleBlocklistWrite(std::unique_ptr<BlocklistFileWriter> aWriter) {
  if (BlocklistFileWriter* replaced = sPendingWriter.exchange(aWriter.release())) {
    replaced->CancelBlocklistWrite();
    delete replaced;
  }
  (void)BQ_DispatchBackgroundTask(
      NewRunnableFunction("WriteBlocklistInBackground",
                          [] {
                            std::unique_ptr<BlocklistFileWriter> writer(
                                sPendingWriter.exchange(nullptr));
                            if (writer) writer->WriteBlocklistInBackground();
                          }),
      bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);  // without pools the writer waits in its slot
}

}  // namespace halvane
