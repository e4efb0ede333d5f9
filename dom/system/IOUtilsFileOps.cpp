// The file-system operations: move, copy, remove, directories, stat, times, listings,
// permissions, unique names, digests and Windows attributes.
#include <string.h>

#include "dom/system/IOUtilsOps.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"
#include "vazazar/base/bqFileStreams.h"

namespace halvane::dom::ioutils {

namespace {

// The exported operations below call this before they touch the disk, because they block until the
// file system answers. A release assert is used so that the rule also holds outside debug builds.
// Helpers such as DoCopyOrMove and OpenListing rely on their callers having made the check.
void AssertOffMainThread() { HLV_RELEASE_ASSERT(!BQ_IsMainThread()); }

// Lets move and copy share one routine; the value picks both the file call and the word used in
// error messages.
enum class Verb : bool { kCopy, kMove };

const char* VerbText(Verb aVerb) { return aVerb == Verb::kCopy ? "copy" : "move"; }

// The one place where the two verbs differ in what they do. aParent is the directory that receives
// the result, and aName is the leaf to use there, which may be empty.
bqresult CallCopyOrMove(Verb aVerb, bqIFile* aSource, bqIFile* aParent, const bqAString& aName) {
  return aVerb == Verb::kCopy ? aSource->CopyToFollowingLinks(aParent, aName)
                              : aSource->MoveToFollowingLinks(aParent, aName);
}

// Common tail of DoMove and DoCopy, which have already established that the source exists. The
// destination decides the path taken: an existing directory receives the source inside it, an
// existing non-directory is replaced if that is allowed, and a missing one is created by way of
// its parent.
IOResult<IOOk> DoCopyOrMove(Verb aVerb, bqIFile* aSource, bqIFile* aDest, Overwrite aNoOverwrite) {
  const char* verb = VerbText(aVerb);
  const bqCString src = PathForMessage(aSource);
  const bqCString dst = PathForMessage(aDest);
  bool destIsDirectory = false;
  // This one call answers two questions. Success means that the destination exists, with the flag
  // telling its kind, while a not-found error means that the name is free.
  const bqresult rv = aDest->IsDirectory(&destIsDirectory);
  if (BQ_SUCCEEDED(rv) && destIsDirectory) {
    // The destination itself is passed as the parent, with an empty name, since no new leaf was
    // asked for. aNoOverwrite is not consulted on this path; it applies to a destination that
    // exists and is not a directory.
    if (const bqresult call = CallCopyOrMove(aVerb, aSource, aDest, bqString()); BQ_FAILED(call)) {
      return IOUtilsError(call, "Could not %s `%s' to `%s'", verb, src.get(), dst.get());
    }
    return IOOk{};
  }
  // Not-found is the normal case of a fresh destination and falls through. Other failures leave
  // the kind of the destination unknown, so nothing is attempted.
  if (BQ_FAILED(rv) && rv != BQ_ERROR_FILE_NOT_FOUND) {
    return IOUtilsError(rv, "Could not %s `%s' to `%s'", verb, src.get(), dst.get());
  }
  if (BQ_SUCCEEDED(rv)) {
    // The destination exists and is not a directory.
    if (aNoOverwrite == Overwrite::kRefuse) {
      return IOUtilsError(BQ_ERROR_FILE_ALREADY_EXISTS,
                          "Could not %s `%s' to `%s': destination file exists and `noOverwrite' "
                          "is true",
                          verb, src.get(), dst.get());
    }
    // The source's kind matters only now that a non-directory stands in the way: a file may
    // replace it, but a directory may not.
    bool sourceIsDirectory = false;
    if (const bqresult stat = aSource->IsDirectory(&sourceIsDirectory); BQ_FAILED(stat)) {
      return IOUtilsError(stat,
                          "Could not %s `%s' to `%s': could not stat source file or directory",
                          verb, src.get(), dst.get());
    }
    if (sourceIsDirectory) {
      return IOUtilsError(BQ_ERROR_FILE_DESTINATION_NOT_DIR,
                          "Could not %s directory `%s' to `%s': destination is not a directory",
                          verb, src.get(), dst.get());
    }
  }
  // From here the destination is either missing or a file that may be replaced. It is split into
  // parent and leaf because the file calls take them separately: for `C:\a\b.txt' the parent is
  // `C:\a' and the leaf is `b.txt'.
  bqString leaf;
  (void)aDest->GetLeafName(leaf);  // an initialised file always has a (possibly empty) leaf
  bqCOMPtr<bqIFile> parent;
  const bqresult parentRv = aDest->GetParent(getter_AddRefs(parent));
  if (BQ_FAILED(parentRv) || !parent) {
    // A destination without a parent (a drive root that does not exist) has no target at all.
    return IOUtilsError(BQ_FAILED(parentRv) ? parentRv : BQ_ERROR_FILE_INVALID_PATH,
                        "Could not %s `%s` to `%s': path `%s' does not have a parent", verb,
                        src.get(), dst.get(), dst.get());
  }
  if (const bqresult call = CallCopyOrMove(aVerb, aSource, parent, leaf); BQ_FAILED(call)) {
    return IOUtilsError(call, "Could not %s `%s' to `%s'", verb, src.get(), dst.get());
  }
  return IOOk{};
}

// Gets the Windows interface of a file, or an error if the object does not offer it. Both callers
// take just the code from that error and write their own message with the path, so the text here
// does not reach them.
IOResult<bqCOMPtr<bqILocalFileWin>> AsWinFile(bqIFile* aFile) {
  bqCOMPtr<bqILocalFileWin> win;
  const bqresult rv = CallQueryInterface(aFile, getter_AddRefs(win));
  if (BQ_FAILED(rv)) return IOUtilsError(rv, "not a local file");
  return win;
}

}  // namespace

// Checks the source before handing over to DoCopyOrMove, which looks at the source itself only
// when the destination is an existing non-directory. Without this check a missing source would
// surface as a general failure of the move.
IOResult<IOOk> DoMove(bqIFile* aSource, bqIFile* aDest, Overwrite aNoOverwrite) {
  AssertOffMainThread();
  bool exists = false;
  if (const bqresult rv = aSource->Exists(&exists); BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not move `%s' to `%s': could not stat source file or directory",
                        PathForMessage(aSource).get(), PathForMessage(aDest).get());
  }
  if (!exists) {
    return IOUtilsError(BQ_ERROR_FILE_NOT_FOUND,
                        "Could not move `%s' to `%s': source file does not exist",
                        PathForMessage(aSource).get(), PathForMessage(aDest).get());
  }
  return DoCopyOrMove(Verb::kMove, aSource, aDest, aNoOverwrite);
}

// Like DoMove, but it also needs the source's kind, because copying a directory has to be asked
// for through aRecursive.
IOResult<IOOk> DoCopy(bqIFile* aSource, bqIFile* aDest, Overwrite aNoOverwrite,
                      Recursion aRecursive) {
  AssertOffMainThread();
  bool exists = false;
  bool isDirectory = false;
  // rv carries the first failure through both queries: IsDirectory is asked only if Exists
  // succeeded, and one check afterwards reports either error. A source that is simply absent gets
  // its own message first.
  bqresult rv = aSource->Exists(&exists);
  if (BQ_SUCCEEDED(rv) && !exists) {
    return IOUtilsError(BQ_ERROR_FILE_NOT_FOUND,
                        "Could not copy `%s' to `%s': source file does not exist",
                        PathForMessage(aSource).get(), PathForMessage(aDest).get());
  }
  if (BQ_SUCCEEDED(rv)) rv = aSource->IsDirectory(&isDirectory);
  if (BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not copy `%s' to `%s': could not stat source file or directory",
                        PathForMessage(aSource).get(), PathForMessage(aDest).get());
  }
  // Refused before the destination is examined, so a directory source without `recursive' leaves
  // the destination untouched.
  if (isDirectory && aRecursive == Recursion::kNo) {
    return IOUtilsError(BQ_ERROR_FILE_COPY_OR_MOVE_FAILED,
                        "Refused to copy directory `%s' to `%s': `recursive' is false\n",
                        PathForMessage(aSource).get(), PathForMessage(aDest).get());
  }
  return DoCopyOrMove(Verb::kCopy, aSource, aDest, aNoOverwrite);
}

// Tries the removal first and interprets the error afterwards, instead of testing for existence
// beforehand. The read-only attribute is cleared only after a failure that it could explain, and
// the removal is then tried once more.
IOResult<IOOk> DoRemove(bqIFile* aFile, Absent aIgnoreAbsent, Recursion aRecursive,
                        RetryReadonly aRetryReadonly) {
  AssertOffMainThread();
  const bqresult rv = aFile->Remove(aRecursive == Recursion::kYes, nullptr);
  if (BQ_SUCCEEDED(rv) || (rv == BQ_ERROR_FILE_NOT_FOUND && aIgnoreAbsent == Absent::kIgnore)) {
    return IOOk{};
  }
  const bqCString path = PathForMessage(aFile);
  if (rv == BQ_ERROR_FILE_NOT_FOUND) {
    return IOUtilsError(rv, "Could not remove `%s': file does not exist", path.get());
  }
  // A read-only file shows up as access denied. In a recursive removal it can also show up as a
  // directory that is not empty, because a child could not be deleted; without recursion that code
  // just means that the directory has contents, and a retry would not help.
  if (aRetryReadonly == RetryReadonly::kYes &&
      (rv == BQ_ERROR_FILE_ACCESS_DENIED ||
       (rv == BQ_ERROR_FILE_DIR_NOT_EMPTY && aRecursive == Recursion::kYes))) {
    // Sets no bits and clears 0x1, the read-only attribute. aRecursive is passed on so that the
    // children are cleared too when the whole tree is to go.
    IOResult<IOOk> cleared = DoSetWindowsAttributes(aFile, 0, 0x1, aRecursive);
    if (cleared.IsErr()) {
      return IOUtilsError::WithCause(
          cleared.Error(), "Could not remove `%s': could not clear readonly attribute", path.get());
    }
    // Passing kNo limits this to one retry: if the second attempt is denied again, the block above
    // is skipped and the error is reported. aIgnoreAbsent still applies, so a file that vanished
    // in between counts as removed when absence is ignored.
    return DoRemove(aFile, aIgnoreAbsent, aRecursive, RetryReadonly::kNo);
  }
  if (rv == BQ_ERROR_FILE_DIR_NOT_EMPTY) {
    return IOUtilsError(rv, "Could not remove `%s': the directory is not empty", path.get());
  }
  return IOUtilsError(rv, "Could not remove `%s'", path.get());
}

// Creates the directory and sorts out an existing entry from the error, so that a directory made
// by someone else just before the call is handled like one that was there all along.
IOResult<IOOk> DoMakeDirectory(bqIFile* aFile, bool aCreateAncestors, bool aIgnoreExisting,
                               uint32_t aPermissions) {
  AssertOffMainThread();
  const bqCString path = PathForMessage(aFile);
  bqCOMPtr<bqIFile> parent;
  if (const bqresult rv = aFile->GetParent(getter_AddRefs(parent)); BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not make directory `%s': could not get parent directory",
                        path.get());
  }
  // A path without a parent is a root. If it exists there is nothing to create, so this succeeds
  // without calling Create; if it does not, Create below supplies the error.
  if (!parent) {
    bool exists = false;
    if (const bqresult rv = aFile->Exists(&exists); BQ_FAILED(rv)) {
      return IOUtilsError(rv, "Could not make directory `%s': could not stat file or directory",
                          path.get());
    }
    if (exists) return IOOk{};
  }
  // The last argument has the opposite sense to aCreateAncestors, hence the negation.
  const bqresult rv = aFile->Create(bqIFile::DIRECTORY_TYPE, aPermissions, !aCreateAncestors);
  if (BQ_SUCCEEDED(rv)) return IOOk{};
  // Something already has this name, and the code does not say what. A directory is acceptable
  // when aIgnoreExisting is set, while any other kind of entry is an error whatever the options
  // are.
  if (rv == BQ_ERROR_FILE_ALREADY_EXISTS) {
    bool isDirectory = false;
    if (const bqresult stat = aFile->IsDirectory(&isDirectory); BQ_FAILED(stat)) {
      return IOUtilsError(stat, "Could not make directory `%s': could not stat file or directory",
                          path.get());
    }
    if (!isDirectory) {
      return IOUtilsError(BQ_ERROR_FILE_NOT_DIRECTORY,
                          "Could not create directory `%s': file exists and is not a directory",
                          path.get());
    }
    if (aIgnoreExisting) return IOOk{};
    return IOUtilsError(rv, "Could not create directory `%s': directory already exists",
                        path.get());
  }
  return IOUtilsError(rv, "Could not create directory `%s'", path.get());
}

// Fills the record from separate queries, so it is not an atomic snapshot: a file changed or
// removed midway can give mixed values or an error. Any failure except an unsupported creation
// time discards the whole record.
IOResult<StatRecord> DoStat(bqIFile* aFile) {
  AssertOffMainThread();
  StatRecord record;
  (void)aFile->GetPath(record.mPath);  // an initialised file always has a path
  const bqCString path = PathForMessage(aFile);
  auto failed = [&](bqresult aRv) { return IOUtilsError(aRv, "Could not stat `%s'", path.get()); };
  bool isRegular = false;
  // As the first query, this is where a missing file is expected to show, so the clearer `does not
  // exist' message is given here. Later failures use the general one.
  if (const bqresult rv = aFile->IsFile(&isRegular); BQ_FAILED(rv)) {
    if (rv == BQ_ERROR_FILE_NOT_FOUND) {
      return IOUtilsError(rv, "Could not stat `%s': file does not exist", path.get());
    }
    return failed(rv);
  }
  // The size is queried only for regular files; for directories and other entries mSize keeps the
  // value it had in a new record.
  if (isRegular) {
    record.mType = EntryKind::Regular;
    if (const bqresult rv = aFile->GetFileSize(&record.mSize); BQ_FAILED(rv)) return failed(rv);
  } else {
    bool isDirectory = false;
    if (const bqresult rv = aFile->IsDirectory(&isDirectory); BQ_FAILED(rv)) return failed(rv);
    record.mType = isDirectory ? EntryKind::Directory : EntryKind::Other;
  }
  int64_t creation = 0;
  // Not every platform can report a creation time. Not-implemented therefore leaves mCreationTime
  // as it was in the new record and the stat goes on.
  if (const bqresult rv = aFile->GetCreationTime(&creation); BQ_SUCCEEDED(rv)) {
    record.mCreationTime = creation;
  } else if (rv != BQ_ERROR_NOT_IMPLEMENTED) {
    return failed(rv);
  }
  if (const bqresult rv = aFile->GetLastAccessedTime(&record.mLastAccessed); BQ_FAILED(rv)) {
    return failed(rv);
  }
  if (const bqresult rv = aFile->GetLastModifiedTime(&record.mLastModified); BQ_FAILED(rv)) {
    return failed(rv);
  }
  if (const bqresult rv = aFile->GetPermissions(&record.mPermissions); BQ_FAILED(rv)) {
    return failed(rv);
  }
  return record;
}

// Sets one of the two times and returns the value that was passed in, not one read back from the
// disk, so any rounding by the file system does not show in the result.
IOResult<int64_t> DoSetTime(bqIFile* aFile, FileTime aWhich, int64_t aNewTime) {
  AssertOffMainThread();
  const bqCString path = PathForMessage(aFile);
  // The local file reads 0 as "now"; the script side passes the current time itself.
  if (aNewTime == 0) {
    return IOUtilsError(BQ_ERROR_INVALID_ARG,
                        "Refusing to set modification time of `%s' to 0: to use the current "
                        "system time, call `setModificationTime' with no arguments",
                        path.get());
  }
  const bqresult rv = aWhich == FileTime::LastAccessed ? aFile->SetLastAccessedTime(aNewTime)
                                                       : aFile->SetLastModifiedTime(aNewTime);
  if (rv == BQ_ERROR_FILE_NOT_FOUND) {
    return IOUtilsError(rv, "Could not set modification time of `%s': file does not exist",
                        path.get());
  }
  if (BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not set modification time of `%s'", path.get());
  }
  return aNewTime;
}

namespace {

// The listing of aFile, or null with aAbsentIsEmpty when it does not exist.
IOResult<bqCOMPtr<bqIDirectoryEnumerator>> OpenListing(bqIFile* aFile, Absent aIgnoreAbsent,
                                                       const char* aWhat) {
  bqCOMPtr<bqIDirectoryEnumerator> entries;
  const bqresult rv = aFile->GetDirectoryEntries(getter_AddRefs(entries));
  if (BQ_SUCCEEDED(rv)) return entries;
  if (rv == BQ_ERROR_FILE_NOT_FOUND && aIgnoreAbsent == Absent::kIgnore) {
    return bqCOMPtr<bqIDirectoryEnumerator>();
  }
  const bqCString path = PathForMessage(aFile);
  // Two codes can stand for a path that is not a directory, and both get the same message; the
  // original code is kept in the error.
  if (rv == BQ_ERROR_FILE_DESTINATION_NOT_DIR || rv == BQ_ERROR_FILE_NOT_DIRECTORY) {
    return IOUtilsError(rv, "Could not %s of `%s': file is not a directory", aWhat, path.get());
  }
  if (rv == BQ_ERROR_FILE_NOT_FOUND) {
    return IOUtilsError(rv, "Could not %s of `%s': directory does not exist", aWhat, path.get());
  }
  return IOUtilsError(rv, "Could not %s of `%s'", aWhat, path.get());
}

}  // namespace

// Asks the enumerator a single question instead of listing everything, so the cost does not grow
// with the size of the directory. An ignored absent directory counts as having no children.
IOResult<bool> DoHasChildren(bqIFile* aFile, Absent aIgnoreAbsent) {
  AssertOffMainThread();
  IOResult<bqCOMPtr<bqIDirectoryEnumerator>> entries =
      OpenListing(aFile, aIgnoreAbsent, "check children");
  if (entries.IsErr()) return entries.TakeError();
  if (!entries.Value()) return false;
  bool hasMore = false;
  if (const bqresult rv = entries.Value()->HasMoreElements(&hasMore); BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not check children of `%s': could not iterate children",
                        PathForMessage(aFile).get());
  }
  return hasMore;
}

// Returns full paths, not leaf names, in the order the enumerator gives them. An ignored absent
// directory gives an empty list, and an error midway drops the paths gathered so far.
IOResult<std::vector<bqString>> DoGetChildren(bqIFile* aFile, Absent aIgnoreAbsent) {
  AssertOffMainThread();
  IOResult<bqCOMPtr<bqIDirectoryEnumerator>> entries =
      OpenListing(aFile, aIgnoreAbsent, "get children");
  if (entries.IsErr()) return entries.TakeError();
  std::vector<bqString> children;
  if (!entries.Value()) return children;
  while (true) {
    bool hasMore = false;
    if (const bqresult rv = entries.Value()->HasMoreElements(&hasMore); BQ_FAILED(rv)) {
      return IOUtilsError(rv, "Could not get children of `%s': could not iterate children",
                          PathForMessage(aFile).get());
    }
    if (!hasMore) break;
    bqCOMPtr<bqIFile> child;
    if (const bqresult rv = entries.Value()->GetNextFile(getter_AddRefs(child)); BQ_FAILED(rv)) {
      return IOUtilsError(rv, "Could not get children of `%s': could not retrieve child file",
                          PathForMessage(aFile).get());
    }
    // A null child with a success code is skipped; the loop still ends through HasMoreElements.
    if (!child) continue;
    bqString childPath;
    (void)child->GetPath(childPath);  // an enumerated file always has a path
    children.push_back(std::move(childPath));
  }
  return children;
}

IOResult<IOOk> DoSetPermissions(bqIFile* aFile, uint32_t aPermissions) {
  AssertOffMainThread();
  if (const bqresult rv = aFile->SetPermissions(aPermissions); BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not set permissions on `%s'", PathForMessage(aFile).get());
  }
  return IOOk{};
}

// Absence is an ordinary false result here; an error means that the question could not be
// answered.
IOResult<bool> DoExists(bqIFile* aFile) {
  AssertOffMainThread();
  bool exists = false;
  if (const bqresult rv = aFile->Exists(&exists); BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not stat `%s'", PathForMessage(aFile).get());
  }
  return exists;
}

// aFile comes in with the wished-for name. The path is read from it after the creation, so that
// the caller receives the name the object holds then, which may differ from the one asked for.
IOResult<bqString> DoCreateUnique(bqIFile* aFile, uint32_t aType, uint32_t aPermissions) {
  AssertOffMainThread();
  if (const bqresult rv = aFile->CreateUnique(aType, aPermissions); BQ_FAILED(rv)) {
    bqCOMPtr<bqIFile> parent;
    (void)aFile->GetParent(getter_AddRefs(parent));  // checked just below
    // The parent is needed for the message. A file without one is treated as a broken precondition
    // and asserted on, not returned as an error.
    IOUTILS_RELEASE_ASSERT(parent, "aParent");
    return IOUtilsError(rv, "Could not create unique %s in `%s'",
                        aType == bqIFile::NORMAL_FILE_TYPE ? "file" : "directory",
                        PathForMessage(parent).get());
  }
  bqString path;
  (void)aFile->GetPath(path);  // an initialised file always has a path
  return path;
}

// Reads the file in pieces of up to 8192 bytes and feeds them to one digest context, so memory use
// stays the same whatever the file size. The result is lowercase hex, two characters per byte.
IOResult<bqCString> DoComputeHexDigest(bqIFile* aFile, HashAlgorithm aAlgorithm) {
  AssertOffMainThread();
  // The value is added to 191 below, so one beyond Sha512 would name an identifier outside the
  // three that are meant. It is stopped before that happens.
  if (uint8_t(aAlgorithm) > uint8_t(HashAlgorithm::Sha512)) {
    HLV_STOP_("HLV_RELEASE_ASSERT(false) (Unexpected HashAlgorithm)");
  }
  const bqCString path = PathForMessage(aFile);
  // The three algorithms are the security library's object identifiers 191, 192 and 193.
  PK11Context* context = PK11_CreateDigestContext(WLHashAlgorithm(191 + uint8_t(aAlgorithm)));
  if (!context) {
    return IOUtilsError(BQ_ERROR_FAILURE, "Could not hash `%s': could not create digest",
                        path.get());
  }
  // Releases the context on each of the returns that follow. It is declared after the null check,
  // so the destructor always has a context to destroy.
  struct ContextGuard {
    PK11Context* mContext;
    ~ContextGuard() { PK11_DestroyContext(mContext, 1); }
  } guard{context};

  bqCOMPtr<bqIInputStream> stream;
  if (const bqresult rv = BQ_OpenFileInputStream(getter_AddRefs(stream), aFile, -1, -1, 0);
      BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not hash `%s': could not open for reading", path.get());
  }
  char chunk[8192];
  while (true) {
    uint32_t read = 0;
    if (const bqresult rv = stream->Read(chunk, sizeof(chunk), &read); BQ_FAILED(rv)) {
      return IOUtilsError(rv,
                          "Could not hash `%s': encountered an unexpected error while reading file",
                          path.get());
    }
    // Zero bytes read marks the end of the file. An empty file leaves the loop at once and yields
    // the digest of empty input.
    if (read == 0) break;
    if (PK11_DigestOp(context, reinterpret_cast<const uint8_t*>(chunk), read) != WL_SUCCESS) {
      // The library's error is fetched at once, before another call could replace it. It is
      // negated to fit the unsigned code field, so -5 would be stored as 5.
      const int32_t error = KT_GetError();
      return IOUtilsError(BQ_ERROR_GENERATE_FAILURE(BQ_ERROR_MODULE_SECURITY, uint32_t(-error)),
                          "Could not hash `%s': could not update digest", path.get());
    }
  }
  // 64 bytes is the length of a SHA-512 digest. digestLength receives the number actually written,
  // and the hex loop goes by that.
  uint8_t digest[64];
  uint32_t digestLength = 0;
  if (PK11_DigestFinal(context, digest, &digestLength, sizeof(digest)) != WL_SUCCESS) {
    return IOUtilsError(BQ_ERROR_FAILURE, "Could not hash `%s': could not compute digest",
                        path.get());
  }
  bqCString hex;
  // The string must have its full length before BeginWriting, since the loop writes through the
  // raw pointer. A 32-byte digest needs 64 characters. Failure to allocate becomes an ordinary
  // error.
  if (!hex.SetLengthFallible(digestLength * 2)) {
    return IOUtilsError(BQ_ERROR_OUT_OF_MEMORY, "Could not hash `%s': out of memory", path.get());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  char* out = hex.BeginWriting();
  for (uint32_t i = 0; i < digestLength; ++i) {
    // The high four bits come first: the byte 0xAF gives index 10, `a', and then index 15, `f'.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  (void)stream->Close();  // a read-only stream loses nothing on close
  return hex;
}

// Returns the raw attribute bits without interpreting them. A missing Windows interface and a
// failed query are folded into one code, so both produce the same message with the path.
IOResult<uint32_t> DoGetWindowsAttributes(bqIFile* aFile) {
  AssertOffMainThread();
  IOResult<bqCOMPtr<bqILocalFileWin>> win = AsWinFile(aFile);
  uint32_t attributes = 0;
  const bqresult rv = win.IsOk() ? win.Value()->GetRawAttributes(&attributes) : win.Error().Code();
  if (BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not get Windows file attributes for `%s'",
                        PathForMessage(aFile).get());
  }
  return attributes;
}

// Changes the entry itself first and then, if asked, its descendants depth first. The first error
// ends the walk, and entries already changed stay changed.
IOResult<IOOk> DoSetWindowsAttributes(bqIFile* aFile, uint32_t aSetBits, uint32_t aClearBits,
                                      Recursion aRecursive) {
  AssertOffMainThread();
  IOResult<bqCOMPtr<bqILocalFileWin>> win = AsWinFile(aFile);
  // The second argument is the mask of bits to touch and the first gives their new values. With
  // set 0x2 and clear 0x1 the mask is 0x3 and the value 0x2, so bits outside the mask are left out
  // of the request.
  const bqresult rv = win.IsOk() ? win.Value()->SetRawAttributes(aSetBits, aSetBits | aClearBits)
                                 : win.Error().Code();
  if (BQ_FAILED(rv)) {
    return IOUtilsError(rv, "Could not set Windows file attributes for `%s'",
                        PathForMessage(aFile).get());
  }
  if (aRecursive == Recursion::kNo) return IOOk{};
  IOResult<StatRecord> stat = DoStat(aFile);
  if (stat.IsErr()) return stat.TakeError();
  // Recursion on something that is not a directory is not an error; the work is already done.
  if (stat.Value().mType != EntryKind::Directory) return IOOk{};
  // kFail is used because the directory was seen a moment ago, so its disappearance is reported
  // and not taken for an empty listing.
  IOResult<std::vector<bqString>> children = DoGetChildren(aFile, Absent::kFail);
  if (children.IsErr()) return children.TakeError();
  for (const bqString& childPath : children.Value()) {
    bqCOMPtr<bqIFile> child;
    // A path that cannot be turned into a file object is passed over, unlike a failure to set the
    // attributes, which ends the walk.
    if (BQ_FAILED(BQ_NewLocalFile(childPath, getter_AddRefs(child)))) continue;
    IOResult<IOOk> done = DoSetWindowsAttributes(child, aSetBits, aClearBits, Recursion::kYes);
    if (done.IsErr()) return done;
  }
  return IOOk{};
}

}  // namespace halvane::dom::ioutils
