// ResourceLocation names a resource that is either a plain file or an entry inside a zip archive
// (opened from a file, or nested in another archive); ResourceData is its opened form, from which
// the size and the bytes are read.
//
//   ResourceLocation manifest(omnijar, "chrome/chrome.manifest");
//   ResourceData data;
//   if (BQ_SUCCEEDED(manifest.OpenData(data)) && BQ_SUCCEEDED(data.GetSize(&size))) ...
#ifndef KELCOM_BUILD_RESOURCELOCATION_H_
#define KELCOM_BUILD_RESOURCELOCATION_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/zip/bqZipArchive.h"

struct KTFileDesc;

namespace halvane {

class ResourceData;

class ResourceLocation {
 public:
  ResourceLocation() = default;
  explicit ResourceLocation(bqIFile* aFile) { Init(aFile); }
  ResourceLocation(bqIFile* aFile, const char* aPath) { Init(aFile, aPath); }
  ResourceLocation(bqZipArchive* aZip, const char* aPath) { Init(aZip, aPath); }
  ResourceLocation(const ResourceLocation& aOther);
  ResourceLocation(ResourceLocation&& aOther);
  ResourceLocation& operator=(const ResourceLocation& aOther);
  ResourceLocation& operator=(ResourceLocation&& aOther);
  ~ResourceLocation() = default;

  void Init(bqIFile* aFile);
  void Init(bqIFile* aFile, const char* aPath);
  void Init(bqZipArchive* aZip, const char* aPath);

  // The sibling of aSource named by aRelative ("a/b.manifest" next to "chrome/x.manifest").
  void InitRelative(const ResourceLocation& aSource, const bqACString& aRelative);

  bool IsZip() const { return !mPath.IsEmpty(); }
  bqIFile* BaseFile() const { return mBaseFile; }
  bqZipArchive* BaseZip() const { return mBaseZip; }
  const bqCString& EntryPath() const { return mPath; }

  // "file:///C:/dir/a.txt", "jar:file:///C:/dir/omni.ja!/path" or, nested,
  // "jar:jar:file:///C:/dir/omni.ja!/inner.ja!/path", in place of what aResult held.
  void GetUriText(bqACString& aResult) const;
  // The plain file that finally holds the resource, or null.
  bqCOMPtr<bqIFile> GetBaseFile() const;
  bqresult OpenData(ResourceData& aData) const;

 private:
  bqCOMPtr<bqIFile> mBaseFile;
  RefPtr<bqZipArchive> mBaseZip;
  bqCString mPath;
};

class ResourceData {
 public:
  ResourceData() = default;
  ~ResourceData();
  ResourceData(const ResourceData&) = delete;
  ResourceData& operator=(const ResourceData&) = delete;

  bqresult GetSize(uint32_t* aSize);
  // Fills aBuffer with exactly aLength bytes of the resource.
  bqresult CopyTo(char* aBuffer, uint32_t aLength);

 private:
  friend class ResourceLocation;
  void SetFd(KTFileDesc* aFd);

  bqZipItem* mItem = nullptr;
  RefPtr<bqZipArchive> mZip;
  KTFileDesc* mFd = nullptr;
};

// The "file:" URL of a local file: "file:///" and the path with "/" separators, in UTF-8, with
// characters that a URL cannot carry as they are percent-escaped (";" as "%3b").
bqresult FileUrlSpecOf(bqIFile* aFile, bqACString& aResult);

}  // namespace halvane

#endif  // KELCOM_BUILD_RESOURCELOCATION_H_
