/*
 * Opens a file, wraps it in a read-only section and maps one view of the whole of it, closing each
 * handle once the next object keeps the file alive. Only the view's address and size stay behind,
 * and Release gives the view back.
 */
#include "toolkit/startupcache/CacheFileMapping.h"

#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/kernel32.h"

namespace halvane {

bqresult CacheFileMapping::Map(bqIFile* aFile) {
  Release();
  if (!aFile) return BQ_ERROR_INVALID_ARG;
  bqString path;
  BQ_TRY(aFile->GetPath(path));
  HANDLE file =
      CreateFileW(path.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bqLocalFile::ConvertWinError(GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    (void)CloseHandle(file);  // the size failure is the one reported
    return bqLocalFile::ConvertWinError(error);
  }
  // Sizes up to 4,294,967,295 bytes pass, so the cast to uint32_t for mSize loses nothing.
  if (size.QuadPart >= (int64_t(1) << 32)) {
    (void)CloseHandle(file);  // nothing is mapped
    return BQ_ERROR_FILE_TOO_BIG;
  }
  // CreateFileMappingW fails on an empty file, so mMapped alone marks success here: Data() stays
  // null and Size() is 0.
  if (size.QuadPart == 0) {
    (void)CloseHandle(file);  // an empty file needs no view
    mMapped = true;
    return BQ_OK;
  }
  HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  const DWORD sectionError = GetLastError();
  (void)CloseHandle(file);  // the section keeps the file
  if (!section) return bqLocalFile::ConvertWinError(sectionError);
  void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  const DWORD viewError = GetLastError();
  (void)CloseHandle(section);  // the view keeps the section
  if (!view) return bqLocalFile::ConvertWinError(viewError);
  mData = static_cast<const uint8_t*>(view);
  mSize = static_cast<uint32_t>(size.QuadPart);
  mMapped = true;
  return BQ_OK;
}

void CacheFileMapping::Release() {
  if (mData) {
    (void)UnmapViewOfFile(mData);  // a view of ours always unmaps
  }
  mData = nullptr;
  mSize = 0;
  mMapped = false;
}

}  // namespace halvane
