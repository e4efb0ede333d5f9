// A Windows path held as a wide string, with the two manipulations the child-process code needs.
// "\" and "/" both separate; a leading letter and ":" is a drive.
#ifndef IPC_DUVUROVA_SRC_BASE_FILEPATH_H_
#define IPC_DUVUROVA_SRC_BASE_FILEPATH_H_

#include <string>

namespace base {

class FilePath {
 public:
  FilePath() = default;
  explicit FilePath(const std::u16string& aPath) : mPath(aPath) {}

  const std::u16string& value() const { return mPath; }

  // The directory part: "C:\" of "C:\", "C:" of "C:foo", "." of "foo", "\\server" of
  // "\\server\share".
  FilePath DirName() const;
  // The path with a component added, "\" between them unless the path ends in a separator or is
  // only a drive; "." followed by a component is the component.
  FilePath Append(const std::u16string& aComponent) const;
  // As Append, the component widened byte by byte.
  FilePath AppendASCII(const std::string& aComponent) const;

 private:
  void StripTrailingSeparators();

  std::u16string mPath;
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_FILEPATH_H_
