// Warming the file cache before data is needed, and two small start-up utilities. The read-ahead
// routines never fail loudly: their only effect is that later reads are faster, so any error
// skips the rest of the work. Any thread.
#ifndef KELCOM_BUILD_READAHEAD_H_
#define KELCOM_BUILD_READAHEAD_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/strings/bqString.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/wintypes.h"

class bqIFile;

namespace halvane {

// Reads a library ahead: as a mapped image whose pages are prefetched when the system can, else
// in 64 KiB blocks. A null path does nothing.
void ReadAheadLib(const char16_t* aPath);
// Reads aCount bytes from aOffset of aFile ahead. With aOutHandle the opened handle (or
// INVALID_HANDLE_VALUE) is left to the caller; without, it is closed.
void ReadAheadFile(bqIFile* aFile, int64_t aOffset, int64_t aCount, HANDLE* aOutHandle = nullptr);
// Reads 64 KiB blocks from aOffset until aCount bytes are read or a read ends short; the file
// position is left where it was.
void ReadAhead(HANDLE aFile, int64_t aOffset, int64_t aCount);

bool CanPrefetchMemory();
void PrefetchMemory(void* aStart, size_t aCount);

// The full path of a loaded module; empty when it is not loaded.
bqString GetLibraryFilePathname(const char16_t* aModuleName);
// Makes the file exactly aLength bytes long; the descriptor's position is kept.
bool SetFileLength(KTFileDesc* aFd, int64_t aLength);

}  // namespace halvane

#endif  // KELCOM_BUILD_READAHEAD_H_
