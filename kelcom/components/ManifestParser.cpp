/*
 * Turns manifest text into registrations: a line is cut in place into a directive name, a fixed
 * number of arguments and optional modifiers, and is passed on only when no kind of modifier rules
 * it out. ParseManifest fetches the current application, version, OS and process values from the
 * hooks once, then offers each modifier to the Check functions, which return whether they
 * recognised it and report the outcome through a reference. Accepted lines go to the sink or to
 * the chrome registry hook in file order, with arguments that point into the caller's buffer.
 * Warnings pass through LogMessageWithContext to the console.
 */
#include "kelcom/components/ManifestParser.h"

#include <stdarg.h>
#include <string.h>

#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/VersionComparator.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"

namespace halvane::components {

namespace {

// Chooses where an accepted line goes: Manifest and Category lines to the sink, Chrome lines to
// the registry hook.
enum class Handler : uint8_t { Manifest, Category, Chrome };

// One row of the directive table. mChromeDirective is read only for Handler::Chrome, so the
// Content given for "manifest" and "category" has no effect.
struct ManifestDirective {
  const char* mName;
  int mArgCount;
  // Consulted only when aChromeOnly is set: "manifest" lines are then still followed, while
  // "category" lines are skipped.
  bool mOnChromeReread;  // component-manager directives only
  bool mAllowsContentAccessible;
  Handler mHandler;
  ChromeDirective mChromeDirective;
};

constexpr ManifestDirective kDirectives[] = {
    {"manifest", 1, true, false, Handler::Manifest, ChromeDirective::Content},
    {"category", 3, false, false, Handler::Category, ChromeDirective::Content},
    {"content", 2, true, true, Handler::Chrome, ChromeDirective::Content},
    {"locale", 3, true, false, Handler::Chrome, ChromeDirective::Locale},
    {"skin", 3, true, false, Handler::Chrome, ChromeDirective::Skin},
    {"override", 2, true, false, Handler::Chrome, ChromeDirective::Override},
    {"resource", 2, false, true, Handler::Chrome, ChromeDirective::Resource},
};
// Must be at least the largest mArgCount in kDirectives, because ParseManifest fills an array of
// this size by that count.
constexpr int kMaxArguments = 3;

// The verdict for one kind of modifier on one line. Unspecified means the line has no such
// modifier, which does not block it; only Bad does.
enum class TriState : uint8_t { Unspecified, Bad, Ok };

bool IsSeparator(char aChar) { return aChar == ' ' || aChar == '\t'; }

// The next token of a line, terminated in place; null at the end of the line.
char* NextToken(char*& aCursor) {
  while (IsSeparator(*aCursor)) {
    ++aCursor;
  }
  if (!*aCursor) {
    return nullptr;
  }
  char* token = aCursor;
  while (*aCursor && !IsSeparator(*aCursor)) {
    ++aCursor;
  }
  // The cursor steps past a separator only. At the line's own NUL it stays put, so the next call
  // returns null instead of running into the following line.
  if (*aCursor) {
    *aCursor++ = '\0';
  }
  return token;
}

void ToLowerASCII(char* aText) {
  for (; *aText; ++aText) {
    if (*aText >= 'A' && *aText <= 'Z') {
      *aText = char(*aText - 'A' + 'a');
    }
  }
}

// "flag=value" or "flag!=value" against the current value.
bool CheckStringFlag(const char* aFlag, const char* aData, const bqCString& aValue,
                     TriState& aState) {
  const size_t flagLength = strlen(aFlag);
  // The flag name alone is no match: an operator has to follow it.
  if (strlen(aData) <= flagLength || strncmp(aData, aFlag, flagLength) != 0) {
    return false;
  }
  const char* rest = aData + flagLength;
  bool wantEqual;
  if (rest[0] == '=') {
    wantEqual = true;
    rest += 1;
  } else if (rest[0] == '!' && rest[1] == '=') {
    wantEqual = false;
    rest += 2;
  } else {
    // A longer name with the same start ends here: "osversion=10" tested against "os" leaves
    // "version=10", so it is left for CheckVersionFlag.
    return false;
  }
  // An Ok from an earlier modifier of the same kind stands, so repeats are alternatives: with the
  // value "winnt", "os=linux os=winnt" goes from Bad to Ok.
  if (aState != TriState::Ok) {
    const bool equal = aValue.EqualsCStr(rest);
    aState = equal == wantEqual ? TriState::Ok : TriState::Bad;
  }
  return true;
}

// "flag" followed by =, <, <=, > or >= and a version, against the current version.
bool CheckVersionFlag(const char* aFlag, const char* aData, const bqCString& aValue,
                      TriState& aState) {
  const size_t flagLength = strlen(aFlag);
  // Room is required for an operator and at least one more character, so "osversion<" is not
  // recognised.
  if (strlen(aData) < flagLength + 2 || strncmp(aData, aFlag, flagLength) != 0) {
    return false;
  }
  const char* rest = aData + flagLength;
  enum { kEqual, kLess, kLessOrEqual, kGreater, kGreaterOrEqual } comparison;
  if (rest[0] == '=') {
    comparison = kEqual;
    rest += 1;
  } else if (rest[0] == '<') {
    comparison = rest[1] == '=' ? kLessOrEqual : kLess;
    rest += rest[1] == '=' ? 2 : 1;
  } else if (rest[0] == '>') {
    comparison = rest[1] == '=' ? kGreaterOrEqual : kGreater;
    rest += rest[1] == '=' ? 2 : 1;
  } else {
    return false;
  }
  // Tested after the operator is parsed, so a malformed modifier is still refused when an earlier
  // one has already matched.
  if (aState == TriState::Ok) {
    return true;
  }
  // With no current version to compare, the condition counts as failed whatever the operator, yet
  // the modifier is still recognised.
  if (aValue.IsEmpty()) {
    aState = TriState::Bad;
    return true;
  }
  // The current value is the left operand: for "appversion>=2" and the value "1.5" the order is
  // negative, so the condition fails.
  const int32_t order = CompareVersionStrings(aValue.get(), rest);
  bool holds = false;
  switch (comparison) {
    case kEqual:
      holds = order == 0;
      break;
    case kLess:
      holds = order < 0;
      break;
    case kLessOrEqual:
      holds = order <= 0;
      break;
    case kGreater:
      holds = order > 0;
      break;
    case kGreaterOrEqual:
      holds = order >= 0;
      break;
  }
  aState = holds ? TriState::Ok : TriState::Bad;
  return true;
}

// "flag", or "flag=" and a value whose first character tells true or false. Returns false when
// the modifier is not this flag or its value is neither.
bool CheckFlag(const char* aFlag, const char* aData, bool& aResult) {
  const size_t flagLength = strlen(aFlag);
  if (strncmp(aData, aFlag, flagLength) != 0) {
    return false;
  }
  const char* rest = aData + flagLength;
  if (!*rest) {
    aResult = true;
    return true;
  }
  if (*rest != '=') {
    return false;
  }
  // Only the first character after '=' counts, so "yes" and "y" are the same. An empty value, as
  // in "flag=", reads as false.
  switch (rest[1]) {
    case '1':
    case 't':
    case 'y':
      aResult = true;
      return true;
    case '0':
    case 'f':
    case 'n':
    case '\0':
      aResult = false;
      return true;
    default:
      return false;
  }
}

void LogToConsole(const bqACString& aText) {
  RefPtr<bqIConsoleService> console;
  // The manager is tested first because the service lookup depends on it; without a manager the
  // message is dropped.
  if (!bqComponentManager::gComponentManager ||
      BQ_FAILED(CallGetService(BQ_CONSOLESERVICE_CONTRACTID, getter_AddRefs(console)))) {
    return;
  }
  bqString text;
  AppendUtf8AsUtf16(text, aText.Data(), aText.Length(), 0);
  // A message the console refuses has nowhere else to go.
  (void)console->LogStringMessage(text.get());
}

}  // namespace

void LogMessage(const char* aFormat, ...) {
  // Returns before any formatting when there is no component manager, since LogToConsole would
  // drop the text anyway.
  if (!bqComponentManager::gComponentManager) {
    return;
  }
  bqCString text;
  va_list args;
  va_start(args, aFormat);
  AppendPrintfTextV(text, aFormat, args);
  va_end(args);
  LogToConsole(text);
}

void LogMessageWithContext(const FileLocation& aLocation, uint32_t aLineNumber, const char* aFormat,
                           ...) {
  bqCString text;
  va_list args;
  va_start(args, aFormat);
  AppendPrintfTextV(text, aFormat, args);
  va_end(args);
  // Script errors cannot be made without the script bridge; the plain form says the same.
  bqCString uri;
  aLocation.GetURIString(uri);
  // The finished text is passed as an argument and not as the format, so a percent sign taken from
  // the manifest is not interpreted a second time.
  LogMessage("Warning: in '%s', line %i: %s", uri.get(), int(aLineNumber), text.get());
}

bqresult ReadManifestFile(const bqAString& aPath, bqCString& aText) {
  const bqString path(aPath);
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path.get()), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure with this value and not with null. Every reason for a failed open,
  // a sharing conflict included, gives the same error.
  if (file == INVALID_HANDLE_VALUE) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  bqresult rv = BQ_OK;
  LARGE_INTEGER size;
  // The limit of 0x3FFFFFFE bytes, just under 1 GiB, also keeps the casts to DWORD and uint32_t
  // below from losing bits. An empty file passes and skips the loop.
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 || size.QuadPart > 0x3FFFFFFE) {
    rv = BQ_ERROR_FAILURE;
  } else if (!aText.SetLengthFallible(uint64_t(size.QuadPart))) {
    rv = BQ_ERROR_OUT_OF_MEMORY;
  } else {
    char* data = aText.BeginWriting();
    uint64_t done = 0;
    // ReadFile may deliver fewer bytes than asked, so the loop asks for the rest until the buffer
    // is full. The contents of aText count only when the result is BQ_OK.
    while (done < uint64_t(size.QuadPart)) {
      DWORD read = 0;
      if (!ReadFile(file, data + done, DWORD(uint64_t(size.QuadPart) - done), &read, nullptr)) {
        rv = BQ_ERROR_FAILURE;
        break;
      }
      if (read == 0) {
        // The file shrank while being read.
        aText.Truncate(uint32_t(done));
        break;
      }
      done += read;
    }
  }
  CloseHandle(file);
  return rv;
}

void ParseManifest(ManifestSink& aSink, ManifestLocationType aType, const FileLocation& aLocation,
                   char* aBuffer, bool aChromeOnly) {
  const ComponentsHooks& hooks = GetComponentsHooks();
  ManifestValues values;
  hooks.gatherManifestValues(&values);
  // Modifiers are lowercased before they are compared, so the OS name has to be lower case as
  // well; the ABI text gets the same treatment.
  values.mOS.ToLowerCaseASCIIInPlace();
  bqCString abi;
  // The ABI text is the OS and the ABI joined by '_', such as "winnt_x86-gcc3". If either is
  // missing it stays empty, so "abi=..." fails and "abi!=..." with a value holds.
  if (!values.mOS.IsEmpty() && !values.mKelcomABI.IsEmpty()) {
    abi.AssignString(values.mOS);
    abi.AppendChar('_');
    bqCString kelcomABI(values.mKelcomABI);
    kelcomABI.ToLowerCaseASCIIInPlace();
    abi.AppendString(kelcomABI);
  }
  const uint32_t processType = hooks.currentProcessType();
  // Process type 2 is "content"; every other type, helper processes included, matches "main".
  const bqCString process(processType == 2 ? "content" : "main");
  const bool backgroundTask = hooks.inBackgroundTaskMode();

  const ManifestContext context{aType, aLocation.Copy(), aChromeOnly};
// Every warning names the manifest and the line concerned.
#define MANIFEST_WARN(...) LogMessageWithContext(aLocation, line, __VA_ARGS__)

  uint32_t counter = 0;
  char* cursor = aBuffer;
  while (*cursor) {
    const uint32_t line = ++counter;
    char* start = cursor;
    while (*cursor && *cursor != '\r' && *cursor != '\n') {
      ++cursor;
    }
    if (*cursor) {
      *cursor++ = '\0';
    }
    while (*cursor == '\r' || *cursor == '\n') {
      ++counter;
      ++cursor;
    }
    // '#' marks a comment only in the first column. After a leading blank it becomes a token and
    // is reported as an unknown directive.
    if (!*start || *start == '#') {
      continue;
    }

    char* tokens = start;
    char* name = NextToken(tokens);
    if (!name) {
      continue;
    }
    const ManifestDirective* directive = nullptr;
    for (const ManifestDirective& candidate : kDirectives) {
      // The comparison is case-sensitive, unlike that of modifiers: "Content" is not recognised.
      if (strcmp(name, candidate.mName) == 0) {
        directive = &candidate;
        break;
      }
    }
    if (!directive) {
      MANIFEST_WARN("Ignoring unrecognized chrome manifest directive '%s'.", name);
      continue;
    }

    char* args[kMaxArguments] = {};
    bool enough = true;
    // Exactly mArgCount tokens are taken as arguments and whatever follows is a modifier: in
    // "manifest a.manifest os=winnt" the first argument is "a.manifest" and "os=winnt" is a
    // condition.
    for (int i = 0; i < directive->mArgCount; ++i) {
      args[i] = NextToken(tokens);
      if (!args[i]) {
        enough = false;
        break;
      }
    }
    if (!enough) {
      MANIFEST_WARN("Not enough arguments for chrome manifest directive '%s', expected %i.", name,
                    directive->mArgCount);
      continue;
    }

    TriState stApp = TriState::Unspecified;
    TriState stAppVersion = TriState::Unspecified;
    TriState stPlatformVersion = TriState::Unspecified;
    TriState stOSVersion = TriState::Unspecified;
    TriState stOS = TriState::Unspecified;
    TriState stABI = TriState::Unspecified;
    TriState stProcess = TriState::Unspecified;
    // In background-task mode a category line starts out rejected, so it needs an explicit
    // "backgroundtask" modifier to be registered.
    TriState stBackground = backgroundTask && directive->mHandler == Handler::Category
                                ? TriState::Bad
                                : TriState::Unspecified;
    int flags = 0;
    bool dropLine = false;

    while (char* modifier = NextToken(tokens)) {
      ToLowerASCII(modifier);
      if (CheckStringFlag("application", modifier, values.mAppID, stApp) ||
          CheckStringFlag("os", modifier, values.mOS, stOS) ||
          CheckStringFlag("abi", modifier, abi, stABI) ||
          CheckStringFlag("process", modifier, process, stProcess) ||
          CheckVersionFlag("osversion", modifier, values.mOSVersion, stOSVersion) ||
          CheckVersionFlag("appversion", modifier, values.mAppVersion, stAppVersion) ||
          CheckVersionFlag("platformversion", modifier, values.mPlatformVersion,
                           stPlatformVersion)) {
        continue;
      }
      bool value = false;
      if (CheckFlag("backgroundtask", modifier, value)) {
        // Assigned outright, so the last "backgroundtask" modifier decides, unlike the string and
        // version kinds, where one match is enough.
        stBackground = value == backgroundTask ? TriState::Ok : TriState::Bad;
        continue;
      }
      // On a directive that does not allow it, "contentaccessible" falls through to the
      // unrecognized case below and the line is dropped.
      if (directive->mAllowsContentAccessible && CheckFlag("contentaccessible", modifier, value)) {
        if (value) {
          flags |= kContentAccessible;
        }
        continue;
      }
      if (CheckFlag("kbrnativewrappers", modifier, value)) {
        MANIFEST_WARN("Ignoring obsolete chrome registration modifier '%s'.", modifier);
        continue;
      }
      MANIFEST_WARN("Unrecognized chrome manifest modifier '%s'.", modifier);
      // The break leaves only the modifier loop, so this flag carries the decision to skip the
      // line out to the line loop.
      dropLine = true;
      break;
    }
    if (dropLine) {
      continue;
    }
    // Different kinds must all pass: a matching "os" does not make up for a failing "appversion".
    const TriState states[] = {stApp, stPlatformVersion, stAppVersion, stOSVersion, stOS,
                               stABI, stProcess,         stBackground};
    bool bad = false;
    for (TriState state : states) {
      bad = bad || state == TriState::Bad;
    }
    if (bad) {
      continue;
    }

    if (directive->mHandler == Handler::Chrome) {
      // Chrome directives take effect only in process type 0. Testing this before the registry's
      // availability keeps other processes from logging a warning for each such line.
      if (processType != 0) {
        continue;
      }
      if (!hooks.chromeRegistryAvailable()) {
        MANIFEST_WARN("Chrome registry isn't available yet.");
        continue;
      }
      hooks.chromeRegistryDirective(directive->mChromeDirective, context, int(line), args, flags);
      continue;
    }
    // Reached only by "manifest" and "category" lines, since chrome directives have been handled
    // above whatever aChromeOnly says.
    if (aChromeOnly && !directive->mOnChromeReread) {
      continue;
    }
    if (directive->mHandler == Handler::Manifest) {
      // The nested path is resolved against this manifest's location, and the type and chrome-only
      // mode carry over to it.
      aSink.RegisterManifest(aType, aLocation.Relative(args[0]), aChromeOnly);
    } else {
      aSink.AddCategoryEntry(args[0], args[1], args[2]);
    }
  }
#undef MANIFEST_WARN
}

}  // namespace halvane::components
