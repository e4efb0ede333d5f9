// The scriptable faces of the zip reader: bqIZipReader (one open archive), bqIZipEntry (a snapshot
// of one entry's central record) and bqIZipReaderCache (readers shared by file, so that an
// archive is mapped and indexed once).
//
//   bqCOMPtr<bqIZipReader> zip = new bqJAR();
//   zip->Open(file);
//   bqCOMPtr<bqIInputStream> stream;
//   zip->GetInputStream(bqCString("chrome.manifest"), getter_AddRefs(stream));
#ifndef VAZAZAR_ZIP_BQIZIPREADER_H_
#define VAZAZAR_ZIP_BQIZIPREADER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIFile;
class bqIInputStream;
class bqIUTF8StringEnumerator;
struct KTFileDesc;

class bqIZipEntry : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6f5bf37c, 0x3095, 0x4119, {0x90, 0xcd, 0xd4, 0x7b, 0x2b, 0xa4, 0xab, 0x58}})

  // Each getter rejects a null out pointer with BQ_ERROR_INVALID_ARG.
  virtual bqresult GetCompression(uint16_t* aCompression) = 0;
  // Compressed size.
  virtual bqresult GetSize(uint32_t* aSize) = 0;
  // Uncompressed size.
  virtual bqresult GetRealSize(uint32_t* aRealSize) = 0;
  virtual bqresult GetCRC32(uint32_t* aCRC32) = 0;
  virtual bqresult GetIsDirectory(bool* aIsDirectory) = 0;
  // Microseconds since 1970-01-01 UTC.
  virtual bqresult GetLastModifiedTime(int64_t* aTime) = 0;
  // A directory the archive implies without storing it.
  virtual bqresult GetIsSynthetic(bool* aIsSynthetic) = 0;
  virtual bqresult GetPermissions(uint32_t* aPermissions) = 0;

 protected:
  ~bqIZipEntry() = default;
};

class bqIZipReader : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2b7cdcc2, 0xdd4d, 0x4afd, {0xaa, 0xdc, 0x92, 0x81, 0xea, 0x39, 0xb0, 0xd1}})

  virtual bqresult Open(bqIFile* aFile) = 0;
  // The archive stored as entry aEntry of aOuter.
  virtual bqresult OpenInner(bqIZipReader* aOuter, const bqACString& aEntry) = 0;
  // Caller memory that must outlive the reader and everything it hands out.
  virtual bqresult OpenMemory(const void* aData, uint32_t aLength) = 0;
  // The file the reader was opened on; null after OpenMemory.
  virtual bqresult GetFile(bqIFile** aFile) = 0;
  virtual bqresult Close() = 0;
  // Reads and CRC-checks one entry, or every file entry for the empty name.
  virtual bqresult Test(const bqACString& aEntry) = 0;
  virtual bqresult Extract(const bqACString& aEntry, bqIFile* aTarget) = 0;
  virtual bqresult GetEntry(const bqACString& aEntry, bqIZipEntry** aResult) = 0;
  virtual bqresult HasEntry(const bqACString& aEntry, bool* aResult) = 0;
  // The empty pattern lists every entry, implied directories included.
  virtual bqresult FindEntries(const bqACString& aPattern, bqIUTF8StringEnumerator** aResult) = 0;
  // A stream of the entry's bytes, or a listing for a directory (the empty name: the root).
  virtual bqresult GetInputStream(const bqACString& aEntry, bqIInputStream** aResult) = 0;

 protected:
  ~bqIZipReader() = default;
};

class bqIZipReaderCache : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3ccab7db, 0x99ad, 0x4a1e, {0xb3, 0x58, 0x66, 0x54, 0x61, 0x60, 0xaa, 0x4a}})

  // How many readers the cache keeps before it evicts the oldest one handed back.
  virtual bqresult Init(uint32_t aCacheSize) = 0;
  virtual bqresult GetZip(bqIFile* aFile, bqIZipReader** aResult) = 0;
  // BQ_ERROR_CACHE_KEY_NOT_FOUND when the file's reader is not cached; nothing is opened.
  virtual bqresult GetZipIfCached(bqIFile* aFile, bqIZipReader** aResult) = 0;
  virtual bqresult IsCached(bqIFile* aFile, bool* aResult) = 0;
  virtual bqresult GetInnerZip(bqIFile* aFile, const bqACString& aEntry,
                               bqIZipReader** aResult) = 0;
  // Not provided here: BQ_ERROR_NOT_IMPLEMENTED.
  virtual bqresult GetFd(bqIFile* aFile, KTFileDesc** aResult) = 0;

 protected:
  ~bqIZipReaderCache() = default;
};

#define BQ_ZIPREADER_CONTRACTID "@halvane/libjar/zip-reader;1"
#define BQ_ZIPREADERCACHE_CONTRACTID "@halvane/libjar/zip-reader-cache;1"

#endif  // VAZAZAR_ZIP_BQIZIPREADER_H_
