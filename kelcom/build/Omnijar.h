// Omnijar: the process's two resource archives "omni.ja", the engine's (ZRE, beside the engine
// library) and the application's (APP). Opened once at start-up, closed at the end of shutdown;
// the readers and the "jar:" base URIs of both are handed out from here. An archive may hold its
// resources in a nested "omni.ja" entry, in which case both the outer and the inner reader stay
// open.
#ifndef KELCOM_BUILD_OMNIJAR_H_
#define KELCOM_BUILD_OMNIJAR_H_

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/zip/bqZipArchive.h"

namespace halvane {

class Omnijar {
 public:
  enum Type { ZRE = 0, APP = 1 };

  // Opens both archives (null: the default directory's "omni.ja"); stops the process when either
  // is corrupt.
  static void Init(bqIFile* aZreFile, bqIFile* aAppFile);
  // Child processes: the paths come from "-greomni" and "-appomni" (both removed from aArgv).
  static void InitFromCommandLine(int& aArgc, char** aArgv);
  // Opens one archive. A missing file is no error; BQ_ERROR_FILE_CORRUPTED when it cannot be
  // read as an archive.
  static bqresult OpenOneArchive(bqIFile* aFile, Type aType);
  static void CleanUp();

  static bool IsInitialized() { return sInitialized; }
  static void SetInitialized() { sInitialized = true; }
  // The application shares the engine's resources.
  static bool IsUnified() { return sIsUnified; }

  // The archive file of a type, or null.
  static bqCOMPtr<bqIFile> GetPath(Type aType);
  // The reader of a type: the inner archive when nested.
  static RefPtr<bqZipArchive> GetReader(Type aType);
  // The reader for an archive file: the outer one when nested; null for other files.
  static RefPtr<bqZipArchive> GetReader(bqIFile* aFile);
  // The nested archive of aFile when aEntry is "omni.ja"; else null.
  static RefPtr<bqZipArchive> GetInnerReader(bqIFile* aFile, const bqACString& aEntry);
  // The base URI of a type's resources ("jar:file:///C:/dir/omni.ja!/"); empty for a unified
  // application.
  static bqresult GetURIString(Type aType, bqACString& aResult);

 private:
  friend void ResetOmnijarForTesting();
  static bool sInitialized;
  static bool sIsUnified;
};

// Closes the archives and forgets the unified flag, so that a test starts from nothing.
void ResetOmnijarForTesting();

// The application start-up's answer to a start-up that returned BQ_ERROR_OMNIJAR_CORRUPT: tells
// the user that the installation is corrupt (unless aHeadless) and stops the process. Any other
// code returns at once.
void HandleOmnijarCorrupt(bqresult aStartupResult, bool aHeadless = false);

}  // namespace halvane

#endif  // KELCOM_BUILD_OMNIJAR_H_
