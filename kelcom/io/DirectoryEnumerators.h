// The two directory listings behind bqIFile::GetDirectoryEntries: the entries of one directory,
// and the logical drives (for the drive list "\\.").
#ifndef KELCOM_IO_DIRECTORYENUMERATORS_H_
#define KELCOM_IO_DIRECTORYENUMERATORS_H_

#include "kelcom/io/bqIFile.h"

namespace halvane::io {

// A listing of aDirectory's entries ("." and ".." left out); fails as the system call that opens
// the search does (a missing directory gives BQ_ERROR_FILE_NOT_FOUND).
bqresult NewDirEntryEnumerator(bqIFile* aDirectory, bqIDirectoryEnumerator** aResult);
// One file per logical drive ("C:" ...), carrying the given DOS-device syntax choice.
bqresult NewLogicalDriveEnumerator(bool aUseDOSDevicePathSyntax, bqIDirectoryEnumerator** aResult);

}  // namespace halvane::io

#endif  // KELCOM_IO_DIRECTORYENUMERATORS_H_
