/*
 * Holds the table of functions through which the add-on start-up service reaches its neighbours,
 * filled with defaults that work without them. Reading a file is done for real through stdio, the
 * two switches answer false, and the remaining entries report that they are not implemented.
 * Callers get at the table through the seam returned at the end.
 */
#include "toolkit/addons/AddonStartupHooks.h"

#include <stdio.h>

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/io/bqIFile.h"

namespace halvane::addons {

// The output is emptied first and again after a failed read, so a caller never sees part of a
// file.
bqresult ReadWholeFileDirectly(bqIFile* aFile, bqACString& aData) {
  aData.Truncate();
  // The stdio opening does not tell a missing file from other failures.
  bool exists = false;
  BQ_TRY(aFile->Exists(&exists));
  if (!exists) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  FILE* file = nullptr;
  BQ_TRY(aFile->OpenStdioFile("rb", &file));
  char chunk[64 * 1024];
  bqresult rv = BQ_OK;
  for (;;) {
    // A short read means end of file or an error, and ferror tells which. A file of exactly 65536
    // bytes fills the first chunk and needs a second pass that reads 0.
    const size_t got = fread(chunk, 1, sizeof(chunk), file);
    if (got > 0 && !aData.AppendChars(chunk, uint32_t(got), halvane::fallible)) {
      rv = BQ_ERROR_OUT_OF_MEMORY;
      break;
    }
    if (got < sizeof(chunk)) {
      if (ferror(file)) {
        rv = BQ_ERROR_FAILURE;
      }
      break;
    }
  }
  // Failures inside the loop break instead of returning, so the file is closed on each of them.
  fclose(file);
  if (BQ_FAILED(rv)) {
    aData.Truncate();
  }
  return rv;
}

namespace {

bool NotInAutomation() { return false; }
// Fills areNonLocalConnectionsDisabled, so false says that such connections are not disabled.
bool NonLocalConnectionsAllowed() { return false; }

bqresult NoURLPreloader() {
  HLV_NOTE_MISSING_NEIGHBOUR("the URL preloader");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult NoJarHandler(bqIZipReaderCache** aCache) {
  *aCache = nullptr;
  HLV_NOTE_MISSING_NEIGHBOUR("the \"jar\" protocol handler");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// constinit has the table set up at compile time, so it is ready before any dynamic initialiser
// runs.
constinit Seam<AddonStartupHooks> sAddonStartupSeam({
    .readWholeFile = ReadWholeFileDirectly,
    .isInAutomation = NotInAutomation,
    .areNonLocalConnectionsDisabled = NonLocalConnectionsAllowed,
    .restartURLPreloader = NoURLPreloader,
    .getJarZipReaderCache = NoJarHandler,
});

}  // namespace

Seam<AddonStartupHooks>& AddonStartupSeam() { return sAddonStartupSeam; }

}  // namespace halvane::addons
