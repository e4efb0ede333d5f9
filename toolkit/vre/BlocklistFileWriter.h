// The user's DLL blocklist file, which the launcher reads at its next start: the blocked names
// laid out on the main thread, written on a background thread through a safe stream (the old
// file stays whole when a write fails), and a promise settled on the main thread with the
// outcome. The promise is the engine's own; the script promise it stands for waits for the
// script engine.
//
//   File: "LBFF", version 1, payload size, entries of 32 bytes (one per name, then a zero entry),
//   then the names' UTF-16 characters back to back.
#ifndef TOOLKIT_VRE_BLOCKLISTFILEWRITER_H_
#define TOOLKIT_VRE_BLOCKLISTFILEWRITER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"

namespace halvane {

// The name the blocklist's own test uses; never written to the file.
inline constexpr char16_t kTestBlocklistDllName[] = u"TestDllBlocklist_UserBlocked.dll";

class BlocklistFileWriter {
 public:
  // Lays out aNames (main thread); a set beyond the file's size limits leaves an empty layout.
  BlocklistFileWriter(RefPtr<GenericPromise::Private> aPromise,
                      const std::vector<bqString>& aNames);
  ~BlocklistFileWriter();

  bool HasLayout() const { return !mEntries.empty(); }
  // Writes the file at aPath (a Windows path); the target is replaced only when every byte was
  // written.
  bqresult WriteBlocklistFile(const bqString& aPath);
  // Background thread: finds the path in the launcher's record (making the default path when
  // there is none), writes, and settles the promise on the main thread.
  void WriteBlocklistInBackground();
  // Rejects the promise with BQ_ERROR_ABORT (a newer writer replaced this one).
  void CancelBlocklistWrite();

 private:
  RefPtr<GenericPromise::Private> mPromise;
  std::vector<uint8_t> mEntries;
  std::vector<char16_t> mNameData;
  uint32_t mEntriesSize = 0;
  uint32_t mNameDataSize = 0;
};

// The file path the launcher reads for this program: "<program path>|Blocklist" in the
// launcher's record, stored there first when absent. False when there is none.
bool GetBlocklistFilePath(bqString& aPath);

// Keeps at most one pending writer: a new one replaces (and cancels) the pending one; the
// background task takes whatever is pending then. Main thread.
void ScheduleBlocklistWrite(std::unique_ptr<BlocklistFileWriter> aWriter);

}  // namespace halvane

#endif  // TOOLKIT_VRE_BLOCKLISTFILEWRITER_H_
