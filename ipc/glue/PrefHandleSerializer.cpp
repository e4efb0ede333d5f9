/*
 * Passes preferences from a parent to a new child through two shared-memory sections. In the
 * parent, SerializeForChild fills both handles and AddPrefsHandlesToChildArgs then clones them
 * into the launch arguments, so it must run second. In the child, LoadPrefsFromCommandLine parses
 * the arguments, takes over the sections, installs the map and then reads the snapshot.
 */
#include "ipc/glue/PrefHandleSerializer.h"

#include <string.h>
#include <strings.h>

#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsHandOver.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {

void AddHandleArgument(ChildArgs& aArgs, const char* aFlag, UniqueFileHandle aHandle,
                       uint64_t aSize) {
  // Flag and value are two separate arguments. A handle of value 0x1A4 with size 4096 is written
  // as "420:4096", and mFiles takes over the handle itself.
  aArgs.mArgs.push_back(aFlag);
  aArgs.mArgs.push_back(std::to_string(uint32_t(reinterpret_cast<uintptr_t>(aHandle.get()))) +
                        ":" + std::to_string(aSize));
  aArgs.mFiles.push_back(std::move(aHandle));
}

bool ParseDecimal(const char* aBegin, const char* aEnd, uint64_t* aValue) {
  // An empty number is refused, which rules out texts such as ":4096" and "420:".
  if (aBegin == aEnd) return false;
  uint64_t value = 0;
  for (const char* c = aBegin; c != aEnd; ++c) {
    if (*c < '0' || *c > '9') return false;
    uint64_t digit = uint64_t(*c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 still fits,
    // giving UINT64_MAX, while a digit 6 lowers the quotient by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *aValue = value;
  return true;
}

UniqueFileHandle HandleOf(uint64_t aValue) {
  return UniqueFileHandle(reinterpret_cast<HANDLE>(uintptr_t(aValue)));
}

}  // namespace

bool PrefHandleSerializer::SerializeForChild(int32_t aProcessType, const char* aRemoteType) {
  uint64_t mapSize = 0;
  ReadOnlySharedMemoryHandle map;
  if (BQ_FAILED(Preferences::EnsureFrozenPrefMap(&map, &mapSize))) return false;
  mPrefMapHandle = std::move(map);
  const bool webContent = IsWebContentChild(uint32_t(aProcessType), aRemoteType);
  bqAutoCStringN<1024> text;
  Preferences::SerializeTable(text, webContent);
  // The section holds the snapshot and its terminating zero, which the child's parser needs
  // within the mapped bytes.
  const uint64_t size = uint64_t(text.Length()) + 1;
  MutableSharedMemoryHandle handle = MutableSharedMemoryHandle::Create(size);
  if (!handle) return false;
  SharedMemoryMapping view = handle.Map();
  if (!view) return false;
  memcpy(view.Bytes(), text.get(), text.Length());
  view.Bytes()[text.Length()] = 0;
  // Stored only after the copy is complete, so a failure above leaves the previous snapshot handle
  // in place, though the map handle has already been replaced.
  mPrefsHandle = std::move(handle);
  return true;
}

void AddPrefsHandlesToChildArgs(const PrefHandleSerializer& aSerializer, ChildArgs& aArgs) {
  // Cloning leaves the serializer with its own handles, since TakePlatformHandle below empties the
  // object it is called on.
  MutableSharedMemoryHandle prefsHandle = aSerializer.PrefsHandle().Clone();
  HLV_RELEASE_ASSERT(prefsHandle, "failed to clone prefs handle");
  ReadOnlySharedMemoryHandle prefMapHandle = aSerializer.PrefMapHandle().Clone();
  HLV_RELEASE_ASSERT(prefMapHandle, "failed to clone pref map handle");
  // The size is read in its own statement because the evaluation order of call arguments is
  // unspecified, and the handle is given away in the next call.
  const uint64_t prefsSize = prefsHandle.Size();
  AddHandleArgument(aArgs, "-prefsHandle", prefsHandle.TakePlatformHandle(), prefsSize);
  const uint64_t mapSize = prefMapHandle.Size();
  AddHandleArgument(aArgs, "-prefMapHandle", prefMapHandle.TakePlatformHandle(), mapSize);
}

std::optional<HandleArgument> ParseHandleArgument(const char* aText) {
  if (!aText) return std::nullopt;
  const char* colon = strchr(aText, ':');
  if (!colon) return std::nullopt;
  HandleArgument argument;
  // "420:4096" gives handle 420 and size 4096. A second colon fails as a non-digit, and the upper
  // bound matches the 32-bit value the parent writes. A size of zero passes here.
  if (!ParseDecimal(aText, colon, &argument.mHandle) ||
      !ParseDecimal(colon + 1, colon + strlen(colon), &argument.mSize) || argument.mHandle == 0 ||
      argument.mHandle > UINT32_MAX) {
    return std::nullopt;
  }
  return argument;
}

const char* FindChildArgument(int aArgc, char** aArgv, const char* aName) {
  // Starts after the program name and stops before the last argument, which could have no value
  // behind it. The first match wins, and each argument is tested, including those that are values
  // of other flags.
  for (int i = 1; i + 1 < aArgc; ++i) {
    const char* arg = aArgv[i];
    if (!arg || arg[0] != '-') continue;
    const char* name = arg[1] == '-' ? arg + 2 : arg + 1;
    if (strcasecmp(name, aName) == 0) return aArgv[i + 1];
  }
  return nullptr;
}

bool TakeHandedOverPrefSections(int aArgc, char** aArgv, ReadOnlySharedMemoryHandle* aPrefs,
                                ReadOnlySharedMemoryHandle* aPrefMap) {
  std::optional<HandleArgument> prefs =
      ParseHandleArgument(FindChildArgument(aArgc, aArgv, "prefshandle"));
  std::optional<HandleArgument> prefMap =
      ParseHandleArgument(FindChildArgument(aArgc, aArgv, "prefmaphandle"));
  // One handle named twice is refused, because two owning objects would each close it.
  if (!prefs || !prefMap || prefs->mHandle == prefMap->mHandle) return false;
  // Only a sealed section of at least the announced size is mapped: anything else handed over
  // could change or shrink under the view.
  HANDLE prefsRaw = reinterpret_cast<HANDLE>(uintptr_t(prefs->mHandle));
  HANDLE mapRaw = reinterpret_cast<HANDLE>(uintptr_t(prefMap->mHandle));
  // Both sections are checked through raw values before either is wrapped: an owning wrapper would
  // close its handle on the way out, and failure must take nothing.
  if (!IsSafeToMap(mapRaw, prefMap->mSize) || !IsSafeToMap(prefsRaw, prefs->mSize)) return false;
  *aPrefMap = ReadOnlySharedMemoryHandle(HandleOf(prefMap->mHandle), prefMap->mSize);
  *aPrefs = ReadOnlySharedMemoryHandle(HandleOf(prefs->mHandle), prefs->mSize);
  return true;
}

bool LoadPrefsFromCommandLine(int aArgc, char** aArgv) {
  ReadOnlySharedMemoryHandle prefsHandle;
  ReadOnlySharedMemoryHandle prefMapHandle;
  if (!TakeHandedOverPrefSections(aArgc, aArgv, &prefsHandle, &prefMapHandle)) return false;
  const uint64_t mapSize = prefMapHandle.Size();
  // The map is installed before the snapshot is read, so it stays installed even when mapping the
  // snapshot fails and this returns false.
  Preferences::InstallFrozenPrefMap(std::move(prefMapHandle), mapSize);
  SharedMemoryMapping view = prefsHandle.Map();
  if (!view) return false;
  Preferences::DeserializeTable(reinterpret_cast<const char*>(view.Bytes()), size_t(view.Size()));
  return true;
}

}  // namespace halvane::ipc
