// Directory listings in "application/http-index-format": a "200:" line names the columns, each
// "201:" line is one entry. The parser turns entry lines into bqIDirIndex records for its
// bqIDirIndexListener as complete lines arrive; the reader of the listing makes the parser
// itself and sets itself as the listener. One thread; plain reference counts.
#ifndef VAZAZAR_CONVERTERS_BQDIRINDEXPARSER_H_
#define VAZAZAR_CONVERTERS_BQDIRINDEXPARSER_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/base/bqIStreamListener.h"

class bqIDirIndex : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x23bbabd0, 0x1dd2, 0x11b2, {0x86, 0xb7, 0xaa, 0xd6, 0x8a, 0xe7, 0xd7, 0xe0}})
  static constexpr uint32_t TYPE_UNKNOWN = 0;
  static constexpr uint32_t TYPE_DIRECTORY = 1;
  static constexpr uint32_t TYPE_FILE = 2;
  static constexpr uint32_t TYPE_SYMLINK = 3;

  virtual bqresult GetType(uint32_t* aType) = 0;
  virtual bqresult SetType(uint32_t aType) = 0;
  // The file name as the listing has it, still percent-encoded.
  virtual bqresult GetLocation(bqACString& aLocation) = 0;
  virtual bqresult SetLocation(const bqACString& aLocation) = 0;
  virtual bqresult GetSize(int64_t* aSize) = 0;
  virtual bqresult SetSize(int64_t aSize) = 0;
  // Microseconds since 1970-01-01 00:00 UTC; -1 when unknown.
  virtual bqresult GetLastModified(int64_t* aTime) = 0;
  virtual bqresult SetLastModified(int64_t aTime) = 0;

 protected:
  ~bqIDirIndex() = default;
};

class bqIDirIndexListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xfae4e9a8, 0x1dd1, 0x11b2, {0xb5, 0x3c, 0x8f, 0x3a, 0xa1, 0xbb, 0xf8, 0xf5}})
  virtual bqresult OnIndexAvailable(bqIRequest* aRequest, bqIDirIndex* aIndex) = 0;

 protected:
  ~bqIDirIndexListener() = default;
};

class bqIDirIndexParser : public bqIStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x38e3066c, 0x1dd2, 0x11b2, {0x9b, 0x59, 0x8b, 0xe5, 0x15, 0xc1, 0xee, 0x3f}})
  virtual bqresult GetListener(bqIDirIndexListener** aListener) = 0;
  virtual bqresult SetListener(bqIDirIndexListener* aListener) = 0;

 protected:
  ~bqIDirIndexParser() = default;
};

namespace halvane::net {

class bqDirIndex final : public bqIDirIndex {
 public:
  BQ_DECL_ISUPPORTS
  bqresult GetType(uint32_t* aType) override;
  bqresult SetType(uint32_t aType) override;
  bqresult GetLocation(bqACString& aLocation) override;
  bqresult SetLocation(const bqACString& aLocation) override;
  bqresult GetSize(int64_t* aSize) override;
  bqresult SetSize(int64_t aSize) override;
  bqresult GetLastModified(int64_t* aTime) override;
  bqresult SetLastModified(int64_t aTime) override;

 private:
  ~bqDirIndex() = default;
  uint32_t mType = TYPE_UNKNOWN;
  bqCString mLocation;
  int64_t mSize = INT64_MAX;
  int64_t mLastModified = -1;
};

class bqDirIndexParser final : public bqIDirIndexParser {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  // Also delivers a last line that has no terminator.
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult GetListener(bqIDirIndexListener** aListener) override;
  bqresult SetListener(bqIDirIndexListener* aListener) override;

 private:
  ~bqDirIndexParser() = default;
  enum class LineEnd : bool { kTerminated, kAtStop };
  bqresult ProcessLines(bqIRequest* aRequest, LineEnd aLastLine);
  void ParseColumns(char* aText);
  void ParseEntry(bqDirIndex* aEntry, char* aText, uint32_t aLength);

  static constexpr int kMaxColumns = 7;
  RefPtr<bqIDirIndexListener> mListener;
  bqCString mBuffer;
  uint32_t mLineStart = 0;
  int32_t mColumns[kMaxColumns + 1] = {-1};
};

}  // namespace halvane::net

#endif  // VAZAZAR_CONVERTERS_BQDIRINDEXPARSER_H_
