// The application-data record: who the application is (vendor, name, versions, build id) and the
// settings its "application.ini" (or the launcher's compiled-in data) gives. The engine main
// creates one per process and publishes it in gEngineAppData while it runs; "override.ini" is read
// into the same record and changes only the fields it names.
#ifndef TOOLKIT_VRE_ENGINEAPPDATA_H_
#define TOOLKIT_VRE_ENGINEAPPDATA_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "toolkit/vre/Bootstrap.h"

namespace halvane {

struct EngineAppData {
  // Bits of `flags`.
  static constexpr uint32_t kEnableProfileMigrator = 2;
  static constexpr uint32_t kEnableCrashReporter = 8;

  EngineAppData() = default;
  ~EngineAppData();
  EngineAppData(const EngineAppData&) = delete;
  EngineAppData& operator=(const EngineAppData&) = delete;

  // Copies every string field and the flags of compiled-in data.
  void CopyFrom(const StaticEngineAppData& aData);

  // Every string is owned (hlv_xstrdup) and null when not given.
  bqCOMPtr<bqIFile> appDirectory;
  char* vendor = nullptr;
  char* name = nullptr;
  char* remotingName = nullptr;
  char* version = nullptr;
  char* buildID = nullptr;
  char* ID = nullptr;
  char* copyright = nullptr;
  uint32_t flags = 0;
  bqCOMPtr<bqIFile> engineDirectory;
  char* minVersion = nullptr;
  char* maxVersion = nullptr;
  char* crashServerURL = nullptr;
  char* profile = nullptr;
  char* UAName = nullptr;
  char* sourceURL = nullptr;
  char* updateURL = nullptr;
  void* brokerServices = nullptr;
};

// Replaces *aField with an owned copy of aValue (null clears it).
void SetAppDataString(char** aField, const char* aValue);

// Reads an application-data file into the record: BQ_ERROR_INVALID_ARG for a null file, the INI
// reader's failure when the file cannot be read; keys that are absent leave their fields alone.
bqresult ReadEngineAppData(bqIFile* aFile, EngineAppData& aAppData);

// A local file for the path in an environment variable; null when it is unset, empty, does not
// fit 260 wide characters, or is no usable path.
bqCOMPtr<bqIFile> FileFromEnvironment(const char* aVariable);

// The record of the running engine main, or null outside it.
extern EngineAppData* gEngineAppData;

}  // namespace halvane

#endif  // TOOLKIT_VRE_ENGINEAPPDATA_H_
