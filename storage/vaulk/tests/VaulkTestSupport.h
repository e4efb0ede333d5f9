// Scratch directories and file helpers shared by the key-value library's tests.
#ifndef STORAGE_VAULK_TESTS_VAULKTESTSUPPORT_H_
#define STORAGE_VAULK_TESTS_VAULKTESTSUPPORT_H_

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace halvane::vaulk::testing {

// A fresh host directory removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  // mkdtemp writes the generated name over the X's, so it needs the string's own mutable buffer.
  // When it fails the path is left empty, and RemoveTree does nothing for an empty path.
  ScratchDir() {
    std::string pattern = "/tmp/vaulk_tests.XXXXXX";
    mPath = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() { RemoveTree(mPath); }
  const std::string& Host() const { return mPath; }
  std::string File(const char* aName) const { return mPath + "/" + aName; }
  // The Windows form the library speaks: C: over the host root.
  std::u16string Windows() const { return ToWindows(mPath); }
  // "/tmp/x" becomes "C:\tmp\x". Each byte becomes one UTF-16 unit on its own; going through
  // unsigned char keeps bytes from 0x80 up from being sign-extended to 0xFFxx.
  static std::u16string ToWindows(const std::string& aHost) {
    std::u16string out = u"C:";
    for (char c : aHost) out.push_back(c == '/' ? u'\\' : char16_t(static_cast<unsigned char>(c)));
    return out;
  }
  // Works depth first, because rmdir only removes a directory that is already empty.
  static void RemoveTree(const std::string& aPath) {
    if (aPath.empty()) return;
    if (DIR* dir = opendir(aPath.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = aPath + "/" + name;
        struct stat info;
        // lstat looks at a symbolic link itself, so a link to a directory is unlinked and its
        // target outside the tree stays untouched.
        if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
          RemoveTree(child);
        } else {
          unlink(child.c_str());
        }
      }
      closedir(dir);
    }
    rmdir(aPath.c_str());
  }

 private:
  std::string mPath;
};

// A file that cannot be opened gives an empty string, the same as an empty file; HostFileExists
// tells the two apart.
inline std::string ReadHostFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteHostFile(const std::string& aPath, const std::string& aBytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before the caller goes on.
  std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aBytes;
}

inline bool HostFileExists(const std::string& aPath) { return access(aPath.c_str(), F_OK) == 0; }

inline std::string Hex(const std::string& aBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Taking the bytes as unsigned keeps c >> 4 within 0 to 15, the range of the digit table.
  for (unsigned char c : aBytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Pairs up digits and skips every other character, upper-case letters included. "01 0a" gives the
// two bytes 1 and 10; an unpaired last digit is dropped.
inline std::string Unhex(const std::string& aHex) {
  std::string out;
  int high = -1;
  for (char c : aHex) {
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) continue;  // spaces separate fields for the reader
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

}  // namespace halvane::vaulk::testing

#endif  // STORAGE_VAULK_TESTS_VAULKTESTSUPPORT_H_
