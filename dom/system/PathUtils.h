// The path utilities: taking Windows paths apart and putting them together, normalising them and
// turning them into extended-length paths or "file:" URLs, all by asking a local file built from
// the path, so the local file's rules are the rules here. Nothing touches the disk except the
// special-directory lookups, which the process-wide directory cache answers once and shares
// between threads. Any thread may call the path functions; failures are DOM exceptions in the
// caller's DOMErrorResult, and a failed call's result is meaningless.
#ifndef DOM_SYSTEM_PATHUTILS_H_
#define DOM_SYSTEM_PATHUTILS_H_

#include <stdint.h>

#include <vector>

#include "dom/system/SystemErrors.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"

namespace halvane::dom {

class IOUtilsPromise;

class PathUtils {
 public:
  struct SplitRelativeOptions {
    bool mAllowCurrentDir = false;
    bool mAllowEmpty = false;
    bool mAllowParentDir = false;
  };

  // A new local file for aPath; the local file's code when it refuses the path.
  static bqresult InitPathFile(const bqAString& aPath, bqIFile** aFile);

  static bqString Filename(const bqAString& aPath, DOMErrorResult& aErr);
  // A void string when the walk runs out of ancestors.
  static bqString Parent(const bqAString& aPath, int32_t aDepth, DOMErrorResult& aErr);
  static bqString Join(const std::vector<bqString>& aComponents, DOMErrorResult& aErr);
  // The joined file itself, for the file service's getFile and getDirectory.
  static bqCOMPtr<bqIFile> JoinToFile(const std::vector<bqString>& aComponents,
                                      DOMErrorResult& aErr);
  static bqString JoinRelative(const bqAString& aBase, const bqAString& aRelative,
                               DOMErrorResult& aErr);
  static bqString ToExtendedWindowsPath(const bqAString& aPath, DOMErrorResult& aErr);
  static bqString Normalize(const bqAString& aPath, DOMErrorResult& aErr);
  static std::vector<bqString> Split(const bqAString& aPath, DOMErrorResult& aErr);
  static std::vector<bqString> SplitRelative(const bqAString& aPath,
                                             const SplitRelativeOptions& aOptions,
                                             DOMErrorResult& aErr);
  static bqCString ToFileURI(const bqAString& aPath, DOMErrorResult& aErr);
  static bool IsAbsolute(const bqAString& aPath);

  // The special directories, indexed as the directory service keys "ProfD", "ProfLD", "TmpD"
  // and "KelcomLib".
  enum class Directory : uint32_t { Profile = 0, LocalProfile = 1, Temp = 2, Library = 3, Count };
  // Main thread: the directory, asked of the directory service the first time.
  static bqString GetDirectory(Directory aDirectory, DOMErrorResult& aErr);
  // Any thread: settles aPromise on the calling thread with the path (a string) or rejects it
  // with the fill's result code; concurrent requests share one main-thread fill.
  static void GetDirectoryAsync(Directory aDirectory, IOUtilsPromise* aPromise);
  // Drops the cache (done at "KelcomShutdownFinal").
  static void ClearDirectoryCache();
};

}  // namespace halvane::dom

#endif  // DOM_SYSTEM_PATHUTILS_H_
