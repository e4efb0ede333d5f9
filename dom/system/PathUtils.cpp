/*
 * Answers questions about Windows paths by giving the text to a local file object, letting it
 * parse, and reading the result back. Synchronous failures go into the caller's DOMErrorResult, so
 * callers must look at the error rather than at the returned value. Only the directory lookups
 * keep state: a lock-guarded cache of special directory paths, created on first use, filled on the
 * main thread and dropped at shutdown. The synchronous lookup fills a missing entry itself, while
 * the asynchronous one sends the fill to the main thread and lets later callers wait for the same
 * fill.
 */
#include "dom/system/PathUtils.h"

#include <algorithm>

#include "dom/system/DirectoryCache.h"
#include "dom/system/IOUtilsPromise.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/URLFileUtils.h"

namespace halvane::dom {

namespace {

void ThrowEmptyPath(DOMErrorResult& aErr) {
  aErr.ThrowDOMException(BQ_ERROR_DOM_NOT_ALLOWED_ERR, "PathUtils does not support empty paths");
}

// Turns an internal result code into a DOM exception whose message is aText, ": " and the code's
// name. An unrecognised path becomes an operation error and a denied access an invalid access
// error; other codes end as the unknown error.
void ThrowPathError(DOMErrorResult& aErr, bqresult aCode, const char* aText) {
  bqCString message;
  message.AssignChars(aText);
  message.AppendChars(": ");
  message.AppendString(ResultCodeToString(aCode));
  bqresult dom = BQ_ERROR_DOM_UNKNOWN_ERR;
  if (aCode == BQ_ERROR_FILE_UNRECOGNIZED_PATH) dom = BQ_ERROR_DOM_OPERATION_ERR;
  if (aCode == BQ_ERROR_FILE_ACCESS_DENIED) dom = BQ_ERROR_DOM_INVALID_ACCESS_ERR;
  aErr.ThrowDOMException(dom, message);
}

// A null return means aErr has already been filled, so callers just return without throwing again.
bqCOMPtr<bqIFile> InitOrThrow(const bqAString& aPath, DOMErrorResult& aErr) {
  bqCOMPtr<bqIFile> file;
  if (const bqresult rv = PathUtils::InitPathFile(aPath, getter_AddRefs(file)); BQ_FAILED(rv)) {
    ThrowPathError(aErr, rv, "Could not initialize path");
    return nullptr;
  }
  return file;
}

// The leaf name, or the whole path of a root (whose leaf name is empty).
bqresult LeafOrRoot(bqIFile* aFile, bqIFile* aParent, bqString& aOut) {
  // A null parent is what marks a root, so the caller has to fetch the parent first.
  return aParent ? aFile->GetLeafName(aOut) : aFile->GetPath(aOut);
}

// Indexed by the numeric value of PathUtils::Directory, so the order and number of keys must
// follow that enum.
constexpr const char* kDirectoryKeys[] = {"ProfD", "ProfLD", "TmpD", "KelcomLib"};
constexpr uint32_t kDirectoryCount = uint32_t(PathUtils::Directory::Count);

// The special directories, filled on the main thread from the directory service.
class PathDirectoryCache final : public DirectoryCache {
 public:
  PathDirectoryCache() : DirectoryCache(kDirectoryCount) {
    // Void means "not looked up yet", which an empty string could not express.
    for (bqString& entry : mDirectories) entry.SetVoid(true);
  }
  // FillDirectoryEntry: main thread, cache lock held.
  bqresult PopulateDirectories(uint32_t aDirectory) override {
    // This comes before the check for a filled entry, so even a cached directory can be had
    // through here only on the main thread.
    HLV_RELEASE_ASSERT(BQ_IsMainThread());
    IOUTILS_RELEASE_ASSERT(aDirectory < kDirectoryCount, "aRequestedDir < Directory::Count");
    if (!mDirectories[aDirectory].IsVoid()) return BQ_OK;
    bqDirectoryService* service = bqDirectoryService::gService;
    if (!service) return BQ_ERROR_NOT_AVAILABLE;
    bqCOMPtr<bqIFile> file;
    BQ_TRY(service->Get(kDirectoryKeys[aDirectory], BQ_GET_IID(bqIFile),
                        reinterpret_cast<void**>(getter_AddRefs(file))));
    if (!file) return BQ_ERROR_FAILURE;
    bqString path;
    BQ_TRY(file->GetPath(path));
    // Stored only once every step has succeeded; after a failure the entry stays void and the next
    // call tries again.
    mDirectories[aDirectory] = std::move(path);
    return BQ_OK;
  }
  bqString mDirectories[kDirectoryCount];
  // Guarded by the cache lock. An entry is true from the moment GetDirectoryAsync claims the fill
  // until that fill has run or its dispatch has been refused.
  bool mFilling[kDirectoryCount] = {};
};

// The lock object is passed in as proof that the caller holds the cache lock. The cast relies on
// the installed cache being a PathDirectoryCache, which is what CreateDirectoryCacheIfAbsent
// installs.
PathDirectoryCache* EnsureDirectoryCache(const halvane::detail::MutexAutoLock& aProof) {
  if (DirectoryCache* cache = GetDirectoryCache(aProof)) {
    return static_cast<PathDirectoryCache*>(cache);
  }
  // The lock is held by the caller; installing takes it again, so install unlocked.
  return nullptr;
}

// Creates the cache when there is none; the cache lock is not held.
void CreateDirectoryCacheIfAbsent() {
  {
    // The inner scope ends the lock before SetDirectoryCache, which takes the same lock.
    halvane::detail::MutexAutoLock lock(DirectoryCacheLock());
    if (GetDirectoryCache(lock)) return;
  }
  SetDirectoryCache(std::make_unique<PathDirectoryCache>());
  // Registration is sent to the main thread because this function may run on another thread, as
  // when GetDirectoryAsync is called there.
  auto registerClear = [] {
    class Clearer final : public ShutdownListEntry {
     public:
      void Shutdown() override { PathUtils::ClearDirectoryCache(); }
    };
    AddToShutdownPhaseList(new Clearer(), ShutdownPhase::KelcomShutdownFinal);
  };
  // A refused dispatch means the main thread has gone; the static destructor clears then.
  (void)CallOnMainThread("PathUtils::ensureDirectoryCache", registerClear);
}

}  // namespace

bqresult PathUtils::InitPathFile(const bqAString& aPath, bqIFile** aFile) {
  // The file is held by a RefPtr until it has parsed the path, so a failure releases it and leaves
  // *aFile unwritten. On success the caller owns the reference placed there.
  RefPtr<bqLocalFile> file = new bqLocalFile();
  BQ_TRY(file->InitWithPath(aPath));
  *aFile = bqCOMPtr<bqIFile>(file.get()).forget();
  return BQ_OK;
}

// The parent is fetched only to tell a root from other paths: "C:\a\b.txt" gives "b.txt", while a
// drive root has no leaf name and gives its own path, "C:".
bqString PathUtils::Filename(const bqAString& aPath, DOMErrorResult& aErr) {
  bqString result;
  if (aPath.IsEmpty()) {
    ThrowEmptyPath(aErr);
    return result;
  }
  bqCOMPtr<bqIFile> file = InitOrThrow(aPath, aErr);
  if (!file) return result;
  bqCOMPtr<bqIFile> parent;
  if (BQ_FAILED(file->GetParent(getter_AddRefs(parent)))) {
    // The code is fixed here, so script sees the unknown error whatever GetParent returned.
    ThrowPathError(aErr, BQ_ERROR_FAILURE, "Could not get leaf name of path");
    return result;
  }
  if (const bqresult rv = LeafOrRoot(file, parent, result); BQ_FAILED(rv)) {
    ThrowPathError(aErr, rv, "Could not get leaf name of path");
  }
  return result;
}

// Climbs aDepth levels. From "C:\a\b\c", depth 2 gives "C:\a", depth 3 gives "C:", and depth 4
// runs past the root and gives a void string.
bqString PathUtils::Parent(const bqAString& aPath, int32_t aDepth, DOMErrorResult& aErr) {
  bqString result;
  if (aPath.IsEmpty()) {
    ThrowEmptyPath(aErr);
    return result;
  }
  bqCOMPtr<bqIFile> file = InitOrThrow(aPath, aErr);
  if (!file) return result;
  // Checked after the path has been parsed, so a bad path is reported ahead of a bad depth.
  if (aDepth < 1) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_NOT_SUPPORTED_ERR, "A depth of at least 1 is required");
    return result;
  }
  // The loop also ends when file becomes null, so a huge depth costs no more steps than the path
  // has levels.
  for (int32_t i = 0; i < aDepth && file; ++i) {
    bqCOMPtr<bqIFile> parent;
    if (const bqresult rv = file->GetParent(getter_AddRefs(parent)); BQ_FAILED(rv)) {
      ThrowPathError(aErr, rv, "Could not get parent path");
      return result;
    }
    file = std::move(parent);
  }
  if (!file) {
    // Void with no error set tells the caller that there is no such ancestor, as opposed to a
    // failure.
    result.SetVoid(true);
    return result;
  }
  (void)file->GetPath(result);  // an initialised file always has a path
  return result;
}

// The first component must be a path that InitPathFile accepts by itself; the rest are appended
// one at a time. The first component that fails discards the whole file, so no partly joined path
// is returned.
bqCOMPtr<bqIFile> PathUtils::JoinToFile(const std::vector<bqString>& aComponents,
                                        DOMErrorResult& aErr) {
  if (aComponents.empty() || aComponents[0].IsEmpty()) {
    ThrowEmptyPath(aErr);
    return nullptr;
  }
  bqCOMPtr<bqIFile> file = InitOrThrow(aComponents[0], aErr);
  if (!file) return nullptr;
  for (size_t i = 1; i < aComponents.size(); ++i) {
    if (const bqresult rv = file->Append(aComponents[i]); BQ_FAILED(rv)) {
      ThrowPathError(aErr, rv, "Could not append to path");
      return nullptr;
    }
  }
  return file;
}

bqString PathUtils::Join(const std::vector<bqString>& aComponents, DOMErrorResult& aErr) {
  bqString result;
  bqCOMPtr<bqIFile> file = JoinToFile(aComponents, aErr);
  if (file) (void)file->GetPath(result);  // an initialised file always has a path
  return result;
}

// Unlike Join, this takes the relative part as one string and hands it over whole through
// AppendRelativePath.
bqString PathUtils::JoinRelative(const bqAString& aBase, const bqAString& aRelative,
                                 DOMErrorResult& aErr) {
  bqString result;
  if (aRelative.IsEmpty()) {
    // With nothing to append, the base is returned exactly as given, without being parsed, so a
    // malformed base raises no error here.
    result.AssignString(aBase);
    return result;
  }
  bqCOMPtr<bqIFile> file;
  if (const bqresult rv = InitPathFile(aBase, getter_AddRefs(file)); BQ_FAILED(rv)) {
    ThrowPathError(aErr, rv, "Could not initialize path");
    return result;
  }
  if (const bqresult rv = file->AppendRelativePath(aRelative); BQ_FAILED(rv)) {
    ThrowPathError(aErr, rv, "Could not append to path");
    return result;
  }
  (void)file->GetPath(result);  // an initialised file always has a path
  return result;
}

// Adds the extended-length prefix: "C:\a" becomes "\\?\C:\a", and "\\server\share" becomes
// "\\?\UNC\server\share". The result is parsed again, so a path the local file refuses in this
// form raises an error.
bqString PathUtils::ToExtendedWindowsPath(const bqAString& aPath, DOMErrorResult& aErr) {
  bqString result;
  if (aPath.IsEmpty()) {
    ThrowEmptyPath(aErr);
    return result;
  }
  auto isSeparator = [](char16_t aChar) { return aChar == u'\\' || aChar == u'/'; };
  bqString extended;
  extended.AssignChars(u"\\\\?\\");
  // Two leading separators of either kind mark a network path. Both are dropped because the "UNC\"
  // text already supplies the one backslash needed before the server name.
  if (aPath.Length() >= 2 && isSeparator(aPath.get()[0]) && isSeparator(aPath.get()[1])) {
    extended.AppendChars(u"UNC\\");
    extended.AppendChars(aPath.get() + 2, aPath.Length() - 2);
  } else {
    extended.AppendString(aPath);
  }
  bqCOMPtr<bqIFile> file = InitOrThrow(extended, aErr);
  if (file) (void)file->GetPath(result);  // an initialised file always has a path
  return result;
}

namespace {

// Tests the shape alone, two characters ending in a colon; "C:" passes and "C:\" does not.
bool IsBareDrive(const bqString& aPath) { return aPath.Length() == 2 && aPath.get()[1] == u':'; }

}  // namespace

// Normalises once with errors reported, then repeats quietly until parsing and normalising no
// longer change the text.
bqString PathUtils::Normalize(const bqAString& aPath, DOMErrorResult& aErr) {
  bqString result;
  if (aPath.IsEmpty()) {
    ThrowEmptyPath(aErr);
    return result;
  }
  bqCOMPtr<bqIFile> file = InitOrThrow(aPath, aErr);
  if (!file) return result;
  // The local file keeps a drive root as the bare drive ("C:\" becomes "C:") and normalises a
  // bare drive as that drive's current directory; here every path is absolute, so a bare drive
  // is the root and stays as it is.
  (void)file->GetPath(result);  // an initialised file always has a path
  if (IsBareDrive(result)) return result;
  if (const bqresult rv = file->Normalize(); BQ_FAILED(rv)) {
    ThrowPathError(aErr, rv, "Could not normalize path");
    // A fresh string is returned because result already holds the path as it was before
    // normalising.
    return bqString();
  }
  (void)file->GetPath(result);  // as above
  // One pass of the local file's normalising can leave work for the next: a last component of
  // blanks or dots is dropped and leaves a trailing backslash, a server root ending in
  // backslashes is kept as given, and the new path's clean-up removes only one backslash (which
  // may uncover blanks). The passes are repeated until the path stands still, so normalising a
  // normalised path changes nothing. Each further pass only shortens the path; the bound is a
  // guard.
  for (int pass = 0; pass < 64; ++pass) {
    // Each pass parses the text anew, since parsing alone can change it. If a pass leaves "C:\",
    // the next one reads it as "C:", skips Normalize and stores "C:"; the one after finds no
    // change and stops.
    bqCOMPtr<bqIFile> again;
    bqString next;
    // A failure in a repeat pass is not an error: the last good result stands.
    if (BQ_FAILED(InitPathFile(result, getter_AddRefs(again)))) break;
    (void)again->GetPath(next);  // as above
    if (!IsBareDrive(next)) {
      if (BQ_FAILED(again->Normalize())) break;
      (void)again->GetPath(next);  // as above
    }
    if (next.EqualsString(result)) break;
    result = next;
  }
  return result;
}

// Walks from the leaf up to the root and then reverses: "C:\a\b" is collected as "b", "a", "C:"
// and returned as "C:", "a", "b". Unlike the other components, the root is given as its whole
// path.
std::vector<bqString> PathUtils::Split(const bqAString& aPath, DOMErrorResult& aErr) {
  std::vector<bqString> result;
  if (aPath.IsEmpty()) {
    ThrowEmptyPath(aErr);
    return result;
  }
  bqCOMPtr<bqIFile> file = InitOrThrow(aPath, aErr);
  while (file) {
    bqCOMPtr<bqIFile> parent;
    if (const bqresult rv = file->GetParent(getter_AddRefs(parent)); BQ_FAILED(rv)) {
      ThrowPathError(aErr, rv, "Could not get parent path");
      // Components already collected are dropped, so an error never comes with a partial list.
      return {};
    }
    bqString component;
    if (const bqresult rv = LeafOrRoot(file, parent, component); BQ_FAILED(rv)) {
      ThrowPathError(aErr, rv, "Could not get leaf name of path");
      return {};
    }
    result.push_back(std::move(component));
    file = std::move(parent);
  }
  std::reverse(result.begin(), result.end());
  return result;
}

// Splits the text itself, without a file object, and only at backslashes; a forward slash stays
// inside its component. Empty, ".." and "." components are each refused unless the options allow
// them.
std::vector<bqString> PathUtils::SplitRelative(const bqAString& aPath,
                                               const SplitRelativeOptions& aOptions,
                                               DOMErrorResult& aErr) {
  std::vector<bqString> result;
  if (aPath.IsEmpty()) {
    ThrowEmptyPath(aErr);
    return result;
  }
  if (IsAbsolute(aPath)) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_NOT_ALLOWED_ERR,
                           "PathUtils.splitRelative requires a relative path");
    return result;
  }
  const char16_t* text = aPath.get();
  const size_t length = aPath.Length();
  size_t start = 0;
  // The start may equal the length after a closing backslash. For "a\b\" the components are "a"
  // and "b", then start is 4, the length, and the check below ends the loop. For "a\\b" the middle
  // component is empty and needs mAllowEmpty.
  while (start <= length) {
    size_t end = start;
    while (end < length && text[end] != u'\\') ++end;
    // The text ending right after a backslash gives no final empty component.
    if (end == length && start == length && length > 0 && text[length - 1] == u'\\') break;
    bqString component;
    component.AssignChars(text + start, end - start);
    const bool isEmpty = component.IsEmpty();
    const bool isParent = component.EqualsString(bqString(u".."));
    const bool isCurrent = component.EqualsString(bqString(u"."));
    if (isEmpty && !aOptions.mAllowEmpty) {
      aErr.ThrowDOMException(
          BQ_ERROR_DOM_NOT_ALLOWED_ERR,
          "PathUtils.splitRelative: Empty directory components (\"\") not allowed by options");
      return {};
    }
    if (isParent && !aOptions.mAllowParentDir) {
      aErr.ThrowDOMException(BQ_ERROR_DOM_NOT_ALLOWED_ERR,
                             "PathUtils.splitRelative: Parent directory components (\"..\") not "
                             "allowed by options");
      return {};
    }
    if (isCurrent && !aOptions.mAllowCurrentDir) {
      aErr.ThrowDOMException(BQ_ERROR_DOM_NOT_ALLOWED_ERR,
                             "PathUtils.splitRelative: Current directory components (\".\") not "
                             "allowed by options");
      return {};
    }
    result.push_back(std::move(component));
    // The last component ran to the end of the text; going on would set start beyond it.
    if (end == length) break;
    start = end + 1;
  }
  return result;
}

bqCString PathUtils::ToFileURI(const bqAString& aPath, DOMErrorResult& aErr) {
  bqCString spec;
  if (aPath.IsEmpty()) {
    ThrowEmptyPath(aErr);
    return spec;
  }
  bqCOMPtr<bqIFile> file = InitOrThrow(aPath, aErr);
  if (!file) return spec;
  bqCString escaped;
  // Escaping is left to the URL helper, and only semicolons are handled afterwards: a spec ending
  // in "a;b" comes out ending in "a%3bb".
  if (const bqresult rv = net::URLSpecFromActualFile(file, escaped); BQ_FAILED(rv)) {
    ThrowPathError(aErr, rv, "Could not retrieve URI spec");
    return spec;
  }
  // A semicolon would start URL parameters.
  for (uint32_t i = 0; i < escaped.Length(); ++i) {
    if (escaped.get()[i] == ';') {
      spec.AppendChars("%3b");
    } else {
      spec.AppendChar(escaped.get()[i]);
    }
  }
  return spec;
}

// Absolute here means that the local file accepts the text as a full path. The failure code is
// dropped, so a relative path is a plain false and not an error; SplitRelative depends on this to
// turn away absolute input.
bool PathUtils::IsAbsolute(const bqAString& aPath) {
  if (aPath.IsEmpty()) return false;
  bqCOMPtr<bqIFile> file;
  return BQ_SUCCEEDED(InitPathFile(aPath, getter_AddRefs(file)));
}

// Must be called on the main thread, because PopulateDirectories asserts it whenever a cache
// exists. The cache lock is held throughout the lookup.
bqString PathUtils::GetDirectory(Directory aDirectory, DOMErrorResult& aErr) {
  const uint32_t index = uint32_t(aDirectory);
  IOUTILS_RELEASE_ASSERT(index < kDirectoryCount, "aRequestedDir < Directory::Count");
  // Done before taking the lock, since installing a cache takes that same lock.
  CreateDirectoryCacheIfAbsent();
  halvane::detail::MutexAutoLock lock(DirectoryCacheLock());
  PathDirectoryCache* cache = EnsureDirectoryCache(lock);
  bqString result;
  // The cache can be cleared between its creation and this lock, so null is reported as not
  // available.
  const bqresult rv = cache ? cache->PopulateDirectories(index) : BQ_ERROR_NOT_AVAILABLE;
  if (BQ_FAILED(rv)) {
    bqCString message;
    message.AssignChars("Could not retrieve directory ");
    message.AppendChars(kDirectoryKeys[index]);
    message.AppendChars(": ");
    message.AppendString(ResultCodeToString(rv));
    aErr.ThrowDOMException(BQ_ERROR_DOM_UNKNOWN_ERR, message);
    return result;
  }
  result.AssignString(cache->mDirectories[index]);
  return result;
}

// Resolves at once when the directory is cached; otherwise the caller's promise is tied to a fill
// on the main thread. The first caller to find the entry missing starts the fill, and later ones
// only wait.
void PathUtils::GetDirectoryAsync(Directory aDirectory, IOUtilsPromise* aPromise) {
  const uint32_t index = uint32_t(aDirectory);
  IOUTILS_RELEASE_ASSERT(index < kDirectoryCount, "aRequestedDir < Directory::Count");
  CreateDirectoryCacheIfAbsent();
  // The callbacks below capture this reference, which keeps the promise alive until the fill
  // settles.
  RefPtr<IOUtilsPromise> promise = aPromise;
  RefPtr<GenericPromise> fill;
  bool fillHere = false;
  {
    halvane::detail::MutexAutoLock lock(DirectoryCacheLock());
    PathDirectoryCache* cache = EnsureDirectoryCache(lock);
    if (!cache) {
      promise->MaybeRejectWithCode(BQ_ERROR_NOT_AVAILABLE);
      return;
    }
    if (!cache->mDirectories[index].IsVoid()) {
      bqString path;
      path.AssignString(cache->mDirectories[index]);
      promise->MaybeResolve(ScriptValue::String(std::move(path)));
      return;
    }
    // Taken under the lock, so a fill cannot finish between the cache check and the start of
    // waiting.
    fill = cache->WaitForDirectory(index);
    if (!cache->mFilling[index]) {
      // One fill per directory is in flight; every waiter shares its outcome.
      cache->mFilling[index] = true;
      fillHere = true;
    }
  }
  // The callbacks are attached before the fill is dispatched and run on the caller's own event
  // target, not on the main thread unless that is the caller.
  fill->Then(
      CallerSerialEventTarget(), "GetDirectoryAsync",
      [promise, index](bool) {
        bqString path;
        {
          // The fill's promise carries only a bool, so the path is read from the cache. The lock
          // ends before the script promise is resolved.
          halvane::detail::MutexAutoLock lock(DirectoryCacheLock());
          PathDirectoryCache* cache = EnsureDirectoryCache(lock);
          IOUTILS_RELEASE_ASSERT(cache, "isSome()");
          IOUTILS_RELEASE_ASSERT(!cache->mDirectories[index].IsVoid(),
                                 "!mDirectories[aRequestedDir].IsVoid()");
          path.AssignString(cache->mDirectories[index]);
        }
        if (promise->HasScriptObject()) promise->MaybeResolve(ScriptValue::String(std::move(path)));
      },
      [promise](bqresult aCode) {
        if (promise->HasScriptObject()) promise->MaybeRejectWithCode(aCode);
      });
  // The dispatch happens outside the lock because runFill takes it.
  if (!fillHere) return;
  auto runFill = [index] {
    halvane::detail::MutexAutoLock lock(DirectoryCacheLock());
    PathDirectoryCache* cache = EnsureDirectoryCache(lock);
    if (!cache) return;
    const bqresult rv = cache->PopulateDirectories(index);
    // Cleared on failure as well as success, and before the waiters are told, so a later call can
    // start a new fill.
    cache->mFilling[index] = false;
    cache->ResolvePopulateDirectoriesPromise(rv, index);
  };
  if (BQ_FAILED(CallOnMainThread("PathUtils::PopulateDirectories", runFill))) {
    // Without a main thread the directory can never be found.
    halvane::detail::MutexAutoLock lock(DirectoryCacheLock());
    if (PathDirectoryCache* cache = EnsureDirectoryCache(lock)) {
      // Without this reset, later calls would wait for a fill that was never dispatched; the
      // waiters already attached are rejected instead.
      cache->mFilling[index] = false;
      cache->ResolvePopulateDirectoriesPromise(BQ_ERROR_NOT_AVAILABLE, index);
    }
  }
}

// Also usable before shutdown: the next directory request finds no cache and builds an empty one.
void PathUtils::ClearDirectoryCache() { SetDirectoryCache(nullptr); }

}  // namespace halvane::dom
