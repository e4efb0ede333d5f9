// Windows <-> host path translation. A Windows path is first brought to its full form (as
// GetFullPathNameW would), then the full form is mapped onto the host through the drive map or
// the UNC root.
#include "platform/win/core/Paths.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Utf16.h"

namespace winpal {

namespace {

// Turns Windows path text into host paths and host paths back into Windows ones. Going in, the
// kind of path found while building the full form decides how much of its front is cut off and
// which root replaces it. Relative input needs the process's current directory, which comes from
// the reverse translation, so the two directions meet there. Errors travel in a DWORD out
// parameter, and only the pointer-taking wrappers put them in the thread's last error. The drive
// map and UNC root are fetched when a translation needs them and not kept here.
bool IsSeparator(char16_t aUnit) { return aUnit == u'\\' || aUnit == u'/'; }

bool IsAsciiLetter(char16_t aUnit) {
  return (aUnit >= u'a' && aUnit <= u'z') || (aUnit >= u'A' && aUnit <= u'Z');
}

char UpperDrive(char16_t aUnit) {
  return static_cast<char>(aUnit >= u'a' && aUnit <= u'z' ? aUnit - u'a' + u'A' : aUnit);
}

bool HasDrivePrefix(std::u16string_view aPath) {
  return aPath.size() >= 2 && IsAsciiLetter(aPath[0]) && aPath[1] == u':';
}

// A separator in aPrefix matches either separator in aPath; other units must match exactly, case
// included.
bool StartsWithPrefix(std::u16string_view aPath, std::u16string_view aPrefix) {
  if (aPath.size() < aPrefix.size()) return false;
  for (size_t i = 0; i < aPrefix.size(); ++i) {
    char16_t a = aPath[i], b = aPrefix[i];
    if (IsSeparator(b)) {
      if (!IsSeparator(a)) return false;
    } else if (a != b) {
      return false;
    }
  }
  return true;
}

// Only aText is folded, so aUpper has to be given in upper case already.
bool EqualsAsciiNoCase(std::u16string_view aText, std::u16string_view aUpper) {
  if (aText.size() != aUpper.size()) return false;
  for (size_t i = 0; i < aText.size(); ++i) {
    char16_t c = aText[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != aUpper[i]) return false;
  }
  return true;
}

std::vector<std::u16string> SplitComponents(std::u16string_view aText) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i < aText.size()) {
    while (i < aText.size() && IsSeparator(aText[i])) ++i;
    size_t start = i;
    while (i < aText.size() && !IsSeparator(aText[i])) ++i;
    // Runs of separators, and those at either end, yield no empty component: "\a\\b\" gives "a"
    // and "b".
    if (i > start) parts.emplace_back(aText.substr(start, i - start));
  }
  return parts;
}

// Folds "." and "..", and strips trailing dots and spaces of each component, as Win32 does for
// paths that are not "\\?\".
void AppendNormalised(std::vector<std::u16string>& aStack, std::u16string_view aText) {
  for (std::u16string& part : SplitComponents(aText)) {
    if (part == u".") continue;
    if (part == u"..") {
      // A ".." with nothing left to remove is dropped, so a path cannot climb above its root:
      // "C:\..\a" becomes "C:\a".
      if (!aStack.empty()) aStack.pop_back();
      continue;
    }
    size_t end = part.find_last_not_of(u". ");
    if (end == std::u16string::npos) continue;  // nothing but dots and spaces
    part.resize(end + 1);
    aStack.push_back(std::move(part));
  }
}

// No separator goes between the root and the first component, so a root that has components after
// it must bring its own: "C:\" with "a" and "b" gives "C:\a\b".
std::u16string JoinWindows(std::u16string aRoot, const std::vector<std::u16string>& aParts) {
  for (size_t i = 0; i < aParts.size(); ++i) {
    if (i) aRoot.push_back(u'\\');
    aRoot += aParts[i];
  }
  return aRoot;
}

// Splits a Windows full path into its root ("C:\", "\\srv\share\") and the rest.
struct RootAndRest {
  std::u16string mRoot;
  // A view into the text that was split, which must outlive this struct.
  std::u16string_view mRest;
};

// For "srv\share\a\b" the root becomes "\\srv\share\" and the rest "\a\b". It fails only when the
// server name is empty.
bool SplitUncRoot(std::u16string_view aAfterSlashes, RootAndRest& aOut) {
  // aAfterSlashes is "server\share\rest" (the two leading separators already removed).
  size_t i = 0;
  while (i < aAfterSlashes.size() && !IsSeparator(aAfterSlashes[i])) ++i;
  if (i == 0) return false;
  std::u16string_view server = aAfterSlashes.substr(0, i);
  while (i < aAfterSlashes.size() && IsSeparator(aAfterSlashes[i])) ++i;
  size_t shareStart = i;
  while (i < aAfterSlashes.size() && !IsSeparator(aAfterSlashes[i])) ++i;
  std::u16string_view share = aAfterSlashes.substr(shareStart, i - shareStart);
  aOut.mRoot = u"\\\\";
  aOut.mRoot += server;
  // The root then lacks its final backslash, which is how ResolveWindowsPath tells that no share
  // was named. mRest keeps the empty value it had in the caller's fresh struct.
  if (share.empty()) return true;  // "\\server" alone
  aOut.mRoot += u'\\';
  aOut.mRoot += share;
  aOut.mRoot += u'\\';
  aOut.mRest = aAfterSlashes.substr(i);
  return true;
}

std::string HostCurrentDirectory() {
  LastErrorPreserver preserve;
  std::string buffer(PATH_MAX, '\0');
  while (!getcwd(buffer.data(), buffer.size())) {
    // Failures other than a short buffer give the host root, so callers always get an absolute
    // path. Doubling stops once a buffer above 1 MiB was still too small.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "/";
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// The letter is compared exactly, so callers pass it through UpperDrive first. The first matching
// entry wins.
bool FindDrive(char aLetter, std::string& aRoot) {
  for (const DriveMapping& drive : GetDriveMap()) {
    if (drive.mLetter == aLetter) {
      aRoot = drive.mRoot;
      return true;
    }
  }
  return false;
}

std::string JoinHost(const std::string& aRoot, std::u16string_view aRest, bool aLiteral) {
  // A root of "/" is emptied because each component brings its own leading slash; keeping it would
  // give "//home". If no component follows, the slash is put back at the end.
  std::string out = aRoot == "/" ? std::string() : aRoot;
  std::vector<std::u16string> parts;
  if (aLiteral) {
    parts = SplitComponents(aRest);
  } else {
    AppendNormalised(parts, aRest);
  }
  for (const std::u16string& part : parts) {
    out.push_back('/');
    out += Utf16ToHost(part);
  }
  if (out.empty()) out = "/";
  return out;
}

// Characters that no Windows file name may hold.
bool HasInvalidNameCharacter(std::u16string_view aText) {
  for (char16_t c : aText) {
    if (c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*') {
      return true;
    }
  }
  return false;
}

// Tells ResolveWindowsPath how to cut the full form: four units go for kLiteral and kDevice, two
// for kUnc, and kDrive is mapped whole.
enum class FullForm { kDrive, kUnc, kLiteral, kDevice };

// The full Windows form of a path, with what kind of path it is.
bool FullPath(std::u16string_view aPath, std::u16string& aOut, FullForm& aForm, DWORD& aError) {
  if (aPath.empty()) {
    aError = ERROR_PATH_NOT_FOUND;
    return false;
  }
  // Tested before the UNC branch, which would also accept two leading separators. The first two
  // must be backslashes: "//?/C:/x" goes on as UNC and ResolveWindowsPath later refuses its '?'.
  if (StartsWithPrefix(aPath, u"\\\\?\\") && aPath[0] == u'\\' && aPath[1] == u'\\') {
    aOut.assign(aPath);
    aForm = FullForm::kLiteral;
    return true;
  }
  if (StartsWithPrefix(aPath, u"\\\\.\\")) {
    // The prefix is rewritten with backslashes, but the rest is copied as it came; folding it is
    // left to JoinHost.
    aOut = u"\\\\.\\";
    aOut += aPath.substr(4);
    aForm = FullForm::kDevice;
    return true;
  }
  std::vector<std::u16string> stack;
  std::u16string root;
  if (aPath.size() >= 2 && IsSeparator(aPath[0]) && IsSeparator(aPath[1])) {
    RootAndRest split;
    if (!SplitUncRoot(aPath.substr(2), split)) {
      aError = ERROR_BAD_PATHNAME;
      return false;
    }
    AppendNormalised(stack, split.mRest);
    aOut = JoinWindows(split.mRoot, stack);
    aForm = FullForm::kUnc;
    return true;
  }
  std::u16string cwd = CurrentDirectoryWindows();
  FullForm cwdForm = HasDrivePrefix(cwd) ? FullForm::kDrive : FullForm::kUnc;
  // Splits the current directory: "C:\home\a" gives root "C:\" and rest "home\a". The rest points
  // into cwd, which lives until FullPath returns.
  auto cwdRoot = [&]() -> RootAndRest {
    RootAndRest split;
    if (cwdForm == FullForm::kDrive) {
      split.mRoot = cwd.substr(0, 2) + u"\\";
      split.mRest = std::u16string_view(cwd).substr(std::min<size_t>(3, cwd.size()));
    } else if (!SplitUncRoot(std::u16string_view(cwd).substr(2), split)) {
      split.mRoot = u"C:\\";
    }
    return split;
  };
  if (HasDrivePrefix(aPath)) {
    root = aPath.substr(0, 2);
    root += u'\\';
    std::u16string_view rest = aPath.substr(2);
    if (rest.empty() || !IsSeparator(rest[0])) {
      // "X:rel" is relative to the drive's current directory: ours when it lies on X.
      if (cwdForm == FullForm::kDrive && UpperDrive(cwd[0]) == UpperDrive(aPath[0])) {
        AppendNormalised(stack, cwdRoot().mRest);
      }
    }
    // Uses the same stack as the current directory, so a leading ".." removes one of its
    // components: "C:..\x" in "C:\home\a" gives "C:\home\x".
    AppendNormalised(stack, rest);
    aOut = JoinWindows(root, stack);
    aForm = FullForm::kDrive;
    return true;
  }
  RootAndRest base = cwdRoot();
  // A path that starts with a separator keeps only the root of the current directory; its
  // components are left out.
  if (!IsSeparator(aPath[0])) AppendNormalised(stack, base.mRest);
  AppendNormalised(stack, aPath);
  aOut = JoinWindows(base.mRoot, stack);
  // Read from the root and not from cwdForm, because cwdRoot falls back to "C:\" when a UNC
  // directory cannot be split.
  aForm = HasDrivePrefix(base.mRoot) ? FullForm::kDrive : FullForm::kUnc;
  return true;
}

}  // namespace

bool FullWindowsPath(std::u16string_view aPath, std::u16string& aOut, DWORD& aError) {
  FullForm form;
  return FullPath(aPath, aOut, form, aError);
}

bool ResolveWindowsPath(std::u16string_view aPath, ResolvedPath& aOut, DWORD& aError) {
  aOut = ResolvedPath();
  // Taken from the input, since joining the components drops a final separator: "C:\a\" has the
  // full form "C:\a".
  aOut.mHadTrailingSeparator = !aPath.empty() && IsSeparator(aPath.back());
  std::u16string full;
  FullForm form;
  if (!FullPath(aPath, full, form, aError)) return false;
  std::u16string_view view(full);
  auto mapUnc = [&](std::u16string_view aAfterSlashes, bool aLiteral) {
    std::optional<std::string> uncRoot = GetUncRoot();
    if (!uncRoot) {
      aError = ERROR_BAD_NETPATH;
      return false;
    }
    RootAndRest split;
    if (!SplitUncRoot(aAfterSlashes, split) || split.mRoot.back() != u'\\') {
      aError = ERROR_BAD_NETPATH;
      return false;
    }
    std::u16string_view rootView(split.mRoot);
    // Dropping the two leading backslashes leaves "srv\share\", so with the UNC root "/mnt/unc"
    // the share lies at "/mnt/unc/srv/share".
    std::string root = JoinHost(*uncRoot, rootView.substr(2), /* aLiteral */ true);
    aOut.mHostPath = JoinHost(root, split.mRest, aLiteral);
    aOut.mDrive = 0;
    return true;
  };
  auto mapDrive = [&](std::u16string_view aDrivePath, bool aLiteral) {
    std::string root;
    // The letter is raised to upper case, so "d:\x" finds the mapping for 'D'; with its root at
    // "/mnt/d" the result is "/mnt/d/x".
    if (!HasDrivePrefix(aDrivePath) || !FindDrive(UpperDrive(aDrivePath[0]), root)) {
      aError = ERROR_PATH_NOT_FOUND;
      return false;
    }
    aOut.mHostPath = JoinHost(root, aDrivePath.substr(2), aLiteral);
    aOut.mDrive = UpperDrive(aDrivePath[0]);
    return true;
  };
  switch (form) {
    case FullForm::kLiteral: {
      std::u16string_view rest = view.substr(4);
      if (rest.size() >= 4 && EqualsAsciiNoCase(rest.substr(0, 3), u"UNC") &&
          IsSeparator(rest[3])) {
        if (HasInvalidNameCharacter(rest.substr(4))) {
          aError = ERROR_INVALID_NAME;
          return false;
        }
        return mapUnc(rest.substr(4), true);
      }
      // A literal path never consults the current directory, so "\\?\C:rel" is refused; "\\?\C:"
      // alone passes.
      if (!HasDrivePrefix(rest) || (rest.size() > 2 && !IsSeparator(rest[2]))) {
        aError = ERROR_PATH_NOT_FOUND;
        return false;
      }
      if (HasInvalidNameCharacter(rest.substr(2))) {
        aError = ERROR_INVALID_NAME;
        return false;
      }
      return mapDrive(rest, true);
    }
    case FullForm::kDevice: {
      std::u16string_view rest = view.substr(4);
      if (!HasDrivePrefix(rest)) {
        aError = ERROR_FILE_NOT_FOUND;
        return false;
      }
      // Here the rest has not been normalised yet, hence false. The error set by mapDrive is
      // replaced, so an unmapped drive reads as a missing device.
      if (!mapDrive(rest, false)) {
        aError = ERROR_FILE_NOT_FOUND;
        return false;
      }
      aOut.mIsVolume = true;
      return true;
    }
    case FullForm::kUnc:
      if (HasInvalidNameCharacter(view.substr(2))) {
        aError = ERROR_INVALID_NAME;
        return false;
      }
      return mapUnc(view.substr(2), true);
    case FullForm::kDrive:
      if (HasInvalidNameCharacter(view.substr(2))) {
        aError = ERROR_INVALID_NAME;
        return false;
      }
      // FullPath has already folded the components, so they are only split and joined here.
      return mapDrive(view, true);
  }
  // Not reached for the four forms, as each case returns.
  aError = ERROR_INVALID_NAME;
  return false;
}

bool WindowsPathToHost(const WCHAR* aPath, ResolvedPath& aOut) {
  // WideView would turn null into an empty view and so into ERROR_PATH_NOT_FOUND; testing here
  // keeps the two errors apart.
  if (!aPath) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD error = 0;
  if (!ResolveWindowsPath(WideView(aPath), aOut, error)) {
    SetThreadLastError(error);
    return false;
  }
  return true;
}

bool WindowsPathToHost(const WCHAR* aPath, std::string& aHostPath) {
  ResolvedPath resolved;
  if (!WindowsPathToHost(aPath, resolved)) return false;
  // Written only on success; on failure the caller's string is unchanged. Callers that need the
  // drive letter or the volume flag use the other overload.
  aHostPath = std::move(resolved.mHostPath);
  return true;
}

std::u16string HostPathToWindows(std::string_view aHostPath) {
  std::string path;
  if (aHostPath.empty() || aHostPath[0] != '/') {
    path = HostCurrentDirectory();
    if (!aHostPath.empty()) {
      path.push_back('/');
      path += aHostPath;
    }
  } else {
    path.assign(aHostPath);
  }
  // One separator between components, none at the end.
  std::string clean;
  for (char c : path) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean.push_back(c);
  }
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();

  // The match must end at a component boundary: "/mnt/d" covers "/mnt/d/x" but not "/mnt/data".
  // Roots other than "/" must therefore have no slash at the end.
  auto under = [&](const std::string& aRoot) {
    if (aRoot == "/") return true;
    return clean.compare(0, aRoot.size(), aRoot) == 0 &&
           (clean.size() == aRoot.size() || clean[aRoot.size()] == '/');
  };
  const DriveMapping* best = nullptr;
  // Held in a local because best points into it until the end of the function.
  std::vector<DriveMapping> drives = GetDriveMap();
  for (const DriveMapping& drive : drives) {
    if (under(drive.mRoot) && (!best || drive.mRoot.size() > best->mRoot.size())) best = &drive;
  }
  std::optional<std::string> uncRoot = GetUncRoot();
  // The comparison is strict, so a drive wins over a UNC root of the same length.
  if (uncRoot && under(*uncRoot) && (!best || uncRoot->size() > best->mRoot.size())) {
    std::string rest = clean.substr(uncRoot->size());
    std::u16string out = u"\\";
    for (char c : HostToUtf16(rest)) out.push_back(c == u'/' ? u'\\' : c);
    // "\\server" alone names no share; a share root keeps its backslash.
    size_t separators = 0;
    for (char16_t c : out) separators += c == u'\\';
    if (separators == 3) out.push_back(u'\\');
    // The UNC root itself leaves just one backslash here and falls through to the drive form.
    if (out.size() > 2) return out;
  }
  std::u16string out;
  if (!best) {
    out = u"C:";
    out += HostToUtf16(clean);
  } else {
    out.push_back(static_cast<char16_t>(best->mLetter));
    out.push_back(u':');
    // For the root "/" the path is kept whole, since cutting one character would lose the slash
    // after "C:". With "/mnt/d", "/mnt/d/x" is cut to "/x" and gives "D:\x".
    out += HostToUtf16(best->mRoot == "/" ? clean : clean.substr(best->mRoot.size()));
  }
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
  }
  // The path was the drive's root directory itself; a bare "D:" would mean the current directory
  // on D.
  if (out.size() == 2) out.push_back(u'\\');
  return out;
}

// FullPath calls this, so HostPathToWindows must not go through FullPath, or the two would
// recurse.
std::u16string CurrentDirectoryWindows() { return HostPathToWindows(HostCurrentDirectory()); }

// IsSeparator takes '\' as a separator, so such a name would come back as two components.
bool HasWindowsSpelling(std::string_view aLeafName) {
  return aLeafName.find('\\') == std::string_view::npos;
}

// "C:\a\b.txt" gives 5 and "C:b.txt" gives 2. After a final separator the offset equals the
// length, so the leaf is empty.
size_t WindowsLeafOffset(std::u16string_view aPath) {
  size_t offset = 0;
  for (size_t i = 0; i < aPath.size(); ++i) {
    if (IsSeparator(aPath[i])) offset = i + 1;
  }
  if (offset == 0 && HasDrivePrefix(aPath)) offset = 2;
  return offset;
}

}  // namespace winpal
