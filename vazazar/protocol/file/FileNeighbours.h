// What file channels need of their neighbours: the MIME service's type for a file's extension,
// and, in a content process, the report of each opened channel to the parent process.
#ifndef VAZAZAR_PROTOCOL_FILE_FILENEIGHBOURS_H_
#define VAZAZAR_PROTOCOL_FILE_FILENEIGHBOURS_H_

#include <stdint.h>

#include <string_view>

#include "kelcom/base/Seam.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::net {

// The file channel's report to the parent process ("PWirrel::Msg_NotifyFileChannelOpened").
struct FileChannelInfo {
  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqIURI> mOriginalURI;
  // The load info's values; principals do not travel in this form yet.
  LoadInfoArgs mLoadInfo;
  bqCString mContentType;
  uint64_t mChannelId = 0;
  uint32_t mLoadFlags = 0;
};

struct FileHooks {
  // "@halvane/mime;1" GetTypeFromFile: the type for the file's extension. Until the MIME service
  // exists the least table of common extensions answers (BQ_ERROR_NOT_AVAILABLE for others).
  bqresult (*typeFromFile)(bqIFile* aFile, bqACString& aType);
  // Sends the report of an opened file channel to the parent. Without the content process's
  // networking actor the report is dropped and the "Neighbours" log module says so once.
  void (*notifyFileChannelOpened)(const FileChannelInfo& aInfo);
};

halvane::Seam<FileHooks>& FileSeam();

// The least table of common extensions (ASCII case ignored) that stands in for the MIME
// service's GetTypeFromExtension: BQ_ERROR_NOT_AVAILABLE for others.
bqresult LeastTypeFromExtension(std::string_view aExtension, bqACString& aType);
inline const FileHooks& GetFileHooks() { return FileSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_FILE_FILENEIGHBOURS_H_
