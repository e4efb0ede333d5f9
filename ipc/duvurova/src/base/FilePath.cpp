/*
 * Takes wide-string paths apart and joins them by text alone, without asking the file system.
 * DirName and Append both work on a copy and first strip its trailing separators, so "a\b\" and
 * "a\b" give the same results. A drive prefix, a root separator and a leading pair of separators
 * survive the stripping.
 */
#include "ipc/duvurova/src/base/FilePath.h"

namespace base {

namespace {

constexpr char16_t kCurrentDirectory[] = u".";

bool IsSeparator(char16_t aChar) { return aChar == u'\\' || aChar == u'/'; }

// The position of the drive's ":" or npos.
size_t FindDriveLetter(const std::u16string& aPath) {
  if (aPath.size() >= 2 && aPath[1] == u':' &&
      ((aPath[0] >= u'A' && aPath[0] <= u'Z') || (aPath[0] >= u'a' && aPath[0] <= u'z'))) {
    return 1;
  }
  return std::u16string::npos;
}

}  // namespace

void FilePath::StripTrailingSeparators() {
  const size_t letter = FindDriveLetter(mPath);
  // Nothing before start is stripped: "C:\" has start 3 and stays whole, and "\" has start 1.
  const size_t start = letter == std::u16string::npos ? 1 : letter + 2;
  size_t lastStripped = std::u16string::npos;
  for (size_t pos = mPath.size(); pos > start && IsSeparator(mPath[pos - 1]); --pos) {
    // Two separators at the very beginning form an alternate root, unless there were more.
    if (pos != start + 1 || lastStripped == start + 2 || !IsSeparator(mPath[start - 1])) {
      mPath.resize(pos - 1);
      lastStripped = pos;
    }
  }
}

FilePath FilePath::DirName() const {
  FilePath result(*this);
  result.StripTrailingSeparators();
  const size_t letter = FindDriveLetter(result.mPath);
  size_t lastSeparator = std::u16string::npos;
  for (size_t i = result.mPath.size(); i > 0; --i) {
    if (IsSeparator(result.mPath[i - 1])) {
      lastSeparator = i - 1;
      break;
    }
  }
  // The cases below keep a root's separators: "\foo" gives "\", "\\server" gives "\\", and
  // "C:\foo\bar" is cut at 6 to "C:\foo".
  const size_t afterLetter = letter == std::u16string::npos ? 0 : letter + 1;
  if (lastSeparator == std::u16string::npos) {
    result.mPath.resize(afterLetter);
  } else if (lastSeparator == afterLetter) {
    result.mPath.resize(afterLetter + 1);
  } else if (lastSeparator == afterLetter + 1 && IsSeparator(result.mPath[afterLetter])) {
    result.mPath.resize(afterLetter + 2);
  } else {
    result.mPath.resize(lastSeparator);
  }
  result.StripTrailingSeparators();
  if (result.mPath.empty()) {
    result.mPath = kCurrentDirectory;
  }
  return result;
}

FilePath FilePath::Append(const std::u16string& aComponent) const {
  if (mPath == kCurrentDirectory) {
    return FilePath(aComponent);
  }
  FilePath result(*this);
  result.StripTrailingSeparators();
  if (!aComponent.empty() && !result.mPath.empty() && !IsSeparator(result.mPath.back())) {
    const size_t letter = FindDriveLetter(result.mPath);
    // "C:" plus "foo" must stay "C:foo", because "C:\foo" would name a different place.
    if (!(letter != std::u16string::npos && letter + 1 == result.mPath.size())) {
      result.mPath += u'\\';
    }
  }
  result.mPath += aComponent;
  return result;
}

FilePath FilePath::AppendASCII(const std::string& aComponent) const {
  std::u16string wide;
  wide.reserve(aComponent.size());
  for (unsigned char c : aComponent) {
    wide.push_back(char16_t(c));
  }
  return Append(wide);
}

}  // namespace base
