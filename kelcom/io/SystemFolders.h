// The operating system's special folders (temporary, working directory, known folders, OneDrive)
// as local files. Nothing is cached or created; each call asks the system again.
#ifndef KELCOM_IO_SYSTEMFOLDERS_H_
#define KELCOM_IO_SYSTEMFOLDERS_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMArray.h"
#include "kelcom/io/bqIFile.h"

enum SpecialFolderKind : uint32_t {
  TemporaryFolder = 2,
  WorkingDirectory = 4,
  SystemFolder = 201,
  WindowsFolder = 202,
  HomeFolder = 203,
  ProgramsFolder = 205,
  FavoritesFolder = 209,
  DesktopFolder = 213,
  RoamingAppDataFolder = 221,
  CookiesFolder = 223,
  LocalAppDataFolder = 224,
  ProgramFilesFolder = 225,
  DownloadsFolder = 226,
  DocumentsFolder = 228,
  OneDrivePersonalFolder = 229,
  OneDriveBusinessFolders = 1000,
};

// BQ_ERROR_NOT_AVAILABLE for a kind not provided here.
bqresult GetSpecialFolder(uint32_t aKind, bqIFile** aResult);
// Appends the folders of the OneDrive accounts "Business1" to "Business10" that exist.
bqresult GetOneDriveBusinessFolders(uint32_t aKind, bqCOMArray<bqIFile>& aFolders);
// The folder of one OneDrive account; BQ_ERROR_FILE_NOT_FOUND when the registry names none.
bqresult GetOneDriveFolder(const char16_t* aAccount, bqIFile** aResult);

#endif  // KELCOM_IO_SYSTEMFOLDERS_H_
