/*
 * Resolves a resource to a plain file or a zip entry, writes its URL and opens it for reading. A
 * location holds a base file or a base archive, not both, and a non-empty mPath is what makes it a
 * zip entry. For nested archives, GetUriText and GetBaseFile step outwards through
 * LocationOfArchive, one archive per recursion, until they reach a file. OpenData fills a
 * ResourceData with either a descriptor or an archive item, and GetSize and CopyTo then follow
 * whichever is set; before OpenData succeeds both return an error.
 */
#include "kelcom/build/ResourceLocation.h"

#include <string.h>

#include "kelcom/diagnostics/bqDebug.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

namespace {

// The location an archive's bytes came from: its file, or its entry in the outer archive.
bool LocationOfArchive(bqZipArchive* aZip, ResourceLocation& aResult) {
  // Holding the handle in a RefPtr keeps it alive while its path and outer archive are read.
  RefPtr<bqZipHandle> handle = aZip->GetFD();
  if (!handle) {
    return false;
  }
  // The nested case is tested first. For inner.ja inside omni.ja the result is omni.ja's archive
  // with the entry path "inner.ja".
  if (bqZipArchive* outer = handle->OuterArchive()) {
    aResult.Init(outer, handle->EntryPath().get());
    return true;
  }
  // With neither an outer archive nor a file path there is no location to name, and aResult stays
  // as it was.
  if (handle->FilePath().IsEmpty()) {
    return false;
  }
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(BQ_NewLocalFile(handle->FilePath(), getter_AddRefs(file)))) {
    return false;
  }
  aResult.Init(file);
  return true;
}

bool NeedsEscape(unsigned char aChar) {
  // Control characters, the space, DEL and all bytes of non-ASCII UTF-8 sequences are escaped.
  // This test must precede strchr, which would match a zero byte against the string's terminator.
  if (aChar <= 0x20 || aChar >= 0x7F) {
    return true;
  }
  return strchr("\"%<>[\\]^`{|}#?;", aChar) != nullptr;
}

}  // namespace

bqresult FileUrlSpecOf(bqIFile* aFile, bqACString& aResult) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqString path;
  bqresult rv = aFile->GetPath(path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString utf8;
  if (!AppendUtf16AsUtf8(utf8, path.Data(), path.Length(), 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // Separators are changed before escaping; otherwise each backslash would come out as "%5c".
  utf8.ReplaceCharInPlace('\\', '/');
  aResult.AssignLiteral("file:///");
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < utf8.Length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8.CharAt(i));
    // Each byte is escaped by itself, high half first: "é" is the UTF-8 bytes C3 A9 and gives
    // "%c3%a9".
    if (NeedsEscape(c)) {
      aResult.AppendChar('%');
      aResult.AppendChar(kHex[c >> 4]);
      aResult.AppendChar(kHex[c & 0xF]);
    } else {
      aResult.AppendChar(char(c));
    }
  }
  return BQ_OK;
}

// Copies share the base file or archive by reference; only the path text is assigned separately.
ResourceLocation::ResourceLocation(const ResourceLocation& aOther)
    : mBaseFile(aOther.mBaseFile), mBaseZip(aOther.mBaseZip) {
  mPath.AssignString(aOther.mPath);
}

ResourceLocation::ResourceLocation(ResourceLocation&& aOther)
    : mBaseFile(std::move(aOther.mBaseFile)), mBaseZip(std::move(aOther.mBaseZip)) {
  mPath.MoveAssignString(aOther.mPath);
}

ResourceLocation& ResourceLocation::operator=(const ResourceLocation& aOther) {
  if (this != &aOther) {
    mBaseFile = aOther.mBaseFile;
    mBaseZip = aOther.mBaseZip;
    mPath.AssignString(aOther.mPath);
  }
  return *this;
}

ResourceLocation& ResourceLocation::operator=(ResourceLocation&& aOther) {
  // Assigning a location to itself leaves it untouched instead of moving its members onto
  // themselves.
  if (this != &aOther) {
    mBaseFile = std::move(aOther.mBaseFile);
    mBaseZip = std::move(aOther.mBaseZip);
    mPath.MoveAssignString(aOther.mPath);
  }
  return *this;
}

// Clearing the path is what turns a former zip entry back into a plain file, since IsZip looks at
// nothing else.
void ResourceLocation::Init(bqIFile* aFile) {
  mBaseZip = nullptr;
  mBaseFile = aFile;
  mPath.Truncate();
}

// A null or empty aPath leaves a plain-file location, the same as Init with the file alone.
void ResourceLocation::Init(bqIFile* aFile, const char* aPath) {
  mBaseZip = nullptr;
  mBaseFile = aFile;
  mPath.AssignChars(aPath ? aPath : "");
}

// aPath should name an entry: with an empty path IsZip is false and OpenData returns
// BQ_ERROR_NOT_INITIALIZED.
void ResourceLocation::Init(bqZipArchive* aZip, const char* aPath) {
  mBaseFile = nullptr;
  mBaseZip = aZip;
  mPath.AssignChars(aPath ? aPath : "");
}

// The members are cleared before aSource is read, so aSource must be a different object and
// aRelative must not refer to this object's path. If the sibling cannot be formed, the location
// stays empty.
void ResourceLocation::InitRelative(const ResourceLocation& aSource, const bqACString& aRelative) {
  mBaseFile = nullptr;
  mBaseZip = nullptr;
  mPath.Truncate();
  if (aSource.IsZip()) {
    if (aSource.mBaseFile) {
      mBaseFile = aSource.mBaseFile;
    } else {
      mBaseZip = aSource.mBaseZip;
    }
    mPath.AssignString(aSource.mPath);
    if (!aRelative.IsEmpty()) {
      // Keeps the directory part with its slash: in "chrome/x.manifest" the slash is at 6, so 7
      // characters remain and "a/b.manifest" gives "chrome/a/b.manifest". Without a slash
      // everything is dropped and the entry is looked for at the archive's root.
      const uint32_t slash = mPath.LastIndexOfChar('/');
      mPath.Truncate(slash == bqCString::kNotFound ? 0 : slash + 1);
      mPath.AppendString(aRelative);
    }
    return;
  }
  // An empty relative name stands for the source itself, as it does in the zip branch.
  if (aRelative.IsEmpty()) {
    mBaseFile = aSource.mBaseFile;
    return;
  }
  if (!aSource.mBaseFile) {
    return;
  }
  bqCOMPtr<bqIFile> parent;
  if (BQ_FAILED(aSource.mBaseFile->GetParent(getter_AddRefs(parent))) || !parent) {
    return;
  }
  bqAutoCString relative;
  // The separators are changed in a copy because aRelative is const.
  relative.AssignString(aRelative);
  relative.ReplaceCharInPlace('/', '\\');
  if (BQ_FAILED(parent->AppendRelativeNativePath(relative))) {
    return;
  }
  // Set only after every step has succeeded, so a half-built path is never stored.
  mBaseFile = parent;
}

void ResourceLocation::GetUriText(bqACString& aResult) const {
  if (mBaseFile) {
    bqCString spec;
    if (BQ_SUCCEEDED(FileUrlSpecOf(mBaseFile, spec))) {
      aResult.AssignString(spec);
    }
  } else if (mBaseZip) {
    ResourceLocation outer;
    if (LocationOfArchive(mBaseZip, outer)) {
      outer.GetUriText(aResult);
    }
  }
  if (IsZip()) {
    aResult.InsertChars("jar:", 0, 4);
    aResult.AppendChars("!/", 2);
    aResult.AppendString(mPath);
  }
}

bqCOMPtr<bqIFile> ResourceLocation::GetBaseFile() const {
  // An entry of an archive opened from a file has mBaseFile set and skips this branch; only a base
  // archive needs the walk outwards.
  if (IsZip() && mBaseZip) {
    ResourceLocation outer;
    if (!LocationOfArchive(mBaseZip, outer)) {
      return nullptr;
    }
    return outer.GetBaseFile();
  }
  return mBaseFile;
}

bqresult ResourceLocation::OpenData(ResourceData& aData) const {
  if (IsZip()) {
    // An archive already held is used as it is; one named by file is opened here, and the
    // reference in aData then keeps it alive.
    RefPtr<bqZipArchive> zip = mBaseZip;
    if (!zip && mBaseFile) {
      bqString path;
      if (BQ_SUCCEEDED(mBaseFile->GetPath(path))) {
        zip = bqZipArchive::OpenArchive(path.get(), false);
      }
    }
    bqZipItem* item = zip ? zip->GetItem(mPath.get()) : nullptr;
    // Covers both an archive that could not be opened and an entry that is not in it. aData has
    // not been changed at this point.
    if (!item) {
      return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
    }
    // Closes a descriptor left from an earlier open. GetSize and CopyTo look at mFd first, so a
    // stale one would hide the item.
    aData.SetFd(nullptr);
    aData.mZip = zip;
    aData.mItem = item;
    return BQ_OK;
  }
  if (!mBaseFile) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  KTFileDesc* fd = nullptr;
  bqresult rv = mBaseFile->OpenKerntimeFileDesc(1, 0444, &fd);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The item pointer is cleared before the archive reference that keeps it valid is dropped.
  aData.mItem = nullptr;
  aData.mZip = nullptr;
  aData.SetFd(fd);
  return BQ_OK;
}

ResourceData::~ResourceData() { SetFd(nullptr); }

// Takes ownership of aFd and closes the descriptor held so far, so aFd must not be the one already
// held. Null just closes.
void ResourceData::SetFd(KTFileDesc* aFd) {
  if (mFd) {
    KT_Close(mFd);
  }
  mFd = aFd;
}

bqresult ResourceData::GetSize(uint32_t* aSize) {
  if (mFd) {
    KTFileInfo64 info;
    if (KT_GetOpenFileInfo64(mFd, &info) != KT_SUCCESS) {
      return ResultFromPortableRuntimeError();
    }
    // Sizes are handed out in 32 bits: a file of 4294967295 bytes still passes, one of 4294967296
    // is refused.
    if (info.size < 0 || uint64_t(info.size) > UINT32_MAX) {
      return BQ_ERROR_FILE_TOO_BIG;
    }
    *aSize = uint32_t(info.size);
    return BQ_OK;
  }
  if (mItem) {
    *aSize = mItem->RealSize();
    return BQ_OK;
  }
  return BQ_ERROR_NOT_INITIALIZED;
}

// For a file, reading goes on from the descriptor's current position with no seek, so a second
// call continues where the first stopped. On failure the buffer may be partly filled.
bqresult ResourceData::CopyTo(char* aBuffer, uint32_t aLength) {
  if (mFd) {
    uint32_t filled = 0;
    while (filled < aLength) {
      // KT_Read takes a signed 32-bit count, hence the cap. If reads are full, 3000000000 bytes
      // are asked for as 2147483647 and then 852516353.
      const uint32_t want = aLength - filled > 0x7FFFFFFFu ? 0x7FFFFFFFu : aLength - filled;
      const int32_t got = KT_Read(mFd, aBuffer + filled, int32_t(want));
      if (got < 0) {
        return ResultFromPortableRuntimeError();
      }
      if (got == 0) {
        // The file ended before the length it had when it was measured.
        return BQ_ERROR_FILE_CORRUPTED;
      }
      filled += uint32_t(got);
    }
    return BQ_OK;
  }
  if (mItem) {
    bqZipCursor cursor(mItem, mZip, reinterpret_cast<uint8_t*>(aBuffer), aLength, true);
    uint32_t count = 0;
    const uint8_t* data = cursor.Copy(&count);
    // Any count other than aLength is an error, so callers should pass the size that GetSize gave.
    if (!data || count != aLength) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    return BQ_OK;
  }
  return BQ_ERROR_NOT_INITIALIZED;
}

}  // namespace halvane
