// The least of the neighbouring services the start-up road needs; see the header.
#include "toolkit/vre/StartupNeighbours.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/strings/bqEncoding.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"

namespace halvane::vre::neighbours {

namespace {

// One dotted part of a version string.
struct VersionPart {
  int32_t mNumberA = 0;
  const char* mStringB = nullptr;
  int32_t mStringBLength = 0;
  int32_t mNumberC = 0;
  const char* mExtraD = nullptr;
};

int32_t ReadNumber(const char* aText, char** aEnd) {
  errno = 0;
  long value = strtol(aText, aEnd, 10);
  if (errno || value > INT32_MAX || value < INT32_MIN) return 0;
  return int32_t(value);
}

// Reads the part at aPart (cut in place at its "."); returns where the next part starts, or null.
char* ParseVersionPart(char* aPart, VersionPart& aResult) {
  aResult = VersionPart();
  if (!aPart || !*aPart) return nullptr;
  char* next = strchr(aPart, '.');
  if (next) {
    *next++ = '\0';
    if (!*next) next = nullptr;
  }
  if (aPart[0] == '*' && aPart[1] == '\0') {
    aResult.mNumberA = INT32_MAX;
    return next;
  }
  char* rest;
  aResult.mNumberA = ReadNumber(aPart, &rest);
  if (*rest == '+') {
    aResult.mNumberA = aResult.mNumberA == INT32_MAX ? 1 : aResult.mNumberA + 1;
    aResult.mStringB = "pre";
    aResult.mStringBLength = 3;
    return next;
  }
  if (*rest) {
    aResult.mStringB = rest;
    size_t length = strcspn(rest, "0123456789+-");
    aResult.mStringBLength = int32_t(length);
    if (rest[length]) {
      char* extra;
      aResult.mNumberC = ReadNumber(rest + length, &extra);
      aResult.mExtraD = *extra ? extra : nullptr;
    }
  }
  return next;
}

int32_t CompareParts(const VersionPart& aA, const VersionPart& aB) {
  if (aA.mNumberA != aB.mNumberA) return aA.mNumberA < aB.mNumberA ? -1 : 1;
  if (!aA.mStringB != !aB.mStringB) return aA.mStringB ? -1 : 1;
  if (aA.mStringB) {
    int32_t common = aA.mStringBLength < aB.mStringBLength ? aA.mStringBLength : aB.mStringBLength;
    for (int32_t i = 0; i < common; ++i) {
      signed char a = static_cast<signed char>(aA.mStringB[i]);
      signed char b = static_cast<signed char>(aB.mStringB[i]);
      if (a != b) return a < b ? -1 : 1;
    }
    if (aA.mStringBLength != aB.mStringBLength) {
      return aA.mStringBLength < aB.mStringBLength ? -1 : 1;
    }
  }
  if (aA.mNumberC != aB.mNumberC) return aA.mNumberC < aB.mNumberC ? -1 : 1;
  if (!aA.mExtraD != !aB.mExtraD) return aA.mExtraD ? -1 : 1;
  if (aA.mExtraD) {
    int result = strcmp(aA.mExtraD, aB.mExtraD);
    if (result) return result < 0 ? -1 : 1;
  }
  return 0;
}

bool IsSeparator(char16_t aChar) { return aChar == u'\\' || aChar == u'/'; }

// Whether a Windows path is absolute: "X:\..." or a rooted "\..." (which lies on the current
// drive).
bool IsAbsoluteWindowsPath(const bqString& aPath) {
  const char16_t* text = aPath.get();
  uint32_t length = aPath.Length();
  if (length >= 1 && IsSeparator(text[0])) return true;
  return length >= 3 && text[1] == u':' && IsSeparator(text[2]) &&
         ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

int32_t sRefcountLoggingDepth = 0;

}  // namespace

int32_t CompareVersions(const char* aA, const char* aB) {
  char* copyA = strdup(aA ? aA : "");
  char* copyB = strdup(aB ? aB : "");
  int32_t result = 1;
  if (copyA && copyB) {
    char* nextA = copyA;
    char* nextB = copyB;
    result = 0;
    while (result == 0 && (nextA || nextB)) {
      VersionPart partA, partB;
      nextA = ParseVersionPart(nextA, partA);
      nextB = ParseVersionPart(nextB, partB);
      result = CompareParts(partA, partB);
    }
  }
  free(copyA);
  free(copyB);
  return result;
}

OptionMatch MatchCommandLineOption(int* aArgc, char** aArgv, const char* aName, const char** aValue,
                                   uint32_t aFlags) {
  size_t nameLength = strlen(aName);
  for (int i = 1; i < *aArgc; ++i) {
    const char* arg = aArgv[i];
    if (!arg || (arg[0] != '-' && arg[0] != '/')) continue;
    ++arg;
    if (arg[-1] == '-' && arg[0] == '-') ++arg;
    size_t at = 0;
    while (at < nameLength) {
      char c = arg[at];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != aName[at]) break;
      ++at;
    }
    if (at < nameLength || (arg[at] != '\0' && arg[at] != '=')) continue;

    int removeCount = 1;
    if (arg[at] == '=') {
      if (!aValue) return OptionMatch::Bad;
      *aValue = arg + at + 1;
    } else if (aValue) {
      const char* next = i + 1 < *aArgc ? aArgv[i + 1] : nullptr;
      if (!next || next[0] == '-' || next[0] == '/') return OptionMatch::Bad;
      *aValue = next;
      removeCount = 2;
    }
    if (aFlags & kOptionRemove) {
      for (int j = i; j + removeCount <= *aArgc; ++j) aArgv[j] = aArgv[j + removeCount];
      *aArgc -= removeCount;
    }
    return OptionMatch::Found;
  }
  return OptionMatch::Absent;
}

LocalFile::LocalFile(const bqString& aPath) : mPath(aPath) {}

bqresult LocalFile::Create(const bqString& aPath, RefPtr<LocalFile>* aResult) {
  if (!IsAbsoluteWindowsPath(aPath)) return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  bqString path(aPath);
  // A trailing separator names the same directory; keep the root's own.
  while (path.Length() > 3 && IsSeparator(path.get()[path.Length() - 1])) {
    path.Truncate(path.Length() - 1);
  }
  *aResult = new LocalFile(path);
  return BQ_OK;
}

bqresult LocalFile::GetParent(RefPtr<LocalFile>* aResult) const {
  const char16_t* text = mPath.get();
  int32_t slash = int32_t(mPath.Length()) - 1;
  while (slash >= 0 && !IsSeparator(text[slash])) --slash;
  if (slash < 0 || uint32_t(slash) + 1 == mPath.Length()) return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  bqString parent;
  // "C:\x" has the parent "C:\", "\x" the parent "\".
  uint32_t keep = uint32_t(slash);
  if (keep == 0 || (keep == 2 && text[1] == u':')) ++keep;
  parent.AssignChars(text, keep);
  *aResult = new LocalFile(parent);
  return BQ_OK;
}

RefPtr<LocalFile> LocalFile::Clone() const { return RefPtr<LocalFile>(new LocalFile(mPath)); }

bqresult LocalFile::AppendRelativeNativePath(const char* aRelative) {
  if (!aRelative || !*aRelative || aRelative[0] == '/' || aRelative[0] == '\\' ||
      (aRelative[0] && aRelative[1] == ':')) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  bqString relative;
  AssignUtf8AsUtf16(relative, std::span<const char>(aRelative, strlen(aRelative)));
  bqString result(mPath);
  uint32_t start = 0;
  for (uint32_t i = 0; i <= relative.Length(); ++i) {
    if (i < relative.Length() && !IsSeparator(relative.get()[i])) continue;
    uint32_t length = i - start;
    const char16_t* part = relative.get() + start;
    if (length == 2 && part[0] == u'.' && part[1] == u'.') return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
    if (length > 0 && !(length == 1 && part[0] == u'.')) {
      if (!IsSeparator(result.get()[result.Length() - 1])) result.AppendChar(u'\\');
      result.AppendChars(part, length);
    }
    start = i + 1;
  }
  mPath = result;
  return BQ_OK;
}

bqresult GetExecutableFile(RefPtr<LocalFile>* aResult) {
  WCHAR path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return BQ_ERROR_FAILURE;
  bqString text;
  text.AssignChars(path, length);
  return LocalFile::Create(text, aResult);
}

void StartRefcountLogging() { ++sRefcountLoggingDepth; }

void StopRefcountLogging() {
  if (sRefcountLoggingDepth > 0) --sRefcountLoggingDepth;
}

int32_t RefcountLoggingDepth() { return sRefcountLoggingDepth; }

void NameCallingThread(const char* aName) { KT_SetCurrentThreadName(aName); }

void EndLateWriteWatch() {}

bool GetBoolPref(const char*, bool aDefault) { return aDefault; }

void ProfilerInit(void*) {}

void ProfilerShutdown() {}

bool ProfilerIsRunning() { return false; }

void RecordShutdownEnd() {}

void UnregisterRuntimeExceptionModule() {}

int32_t RunScriptShell(int32_t, char**, char**, ShellData*) {
  fputs("The script shell is not part of this build.\n", stderr);
  return 1;
}

}  // namespace halvane::vre::neighbours
