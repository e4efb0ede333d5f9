// Enumerates the entry names that an archive search finds, as UTF-8 or UTF-16 strings. It owns
// the search, and with it a reference to the archive, until it is destroyed.
#ifndef VAZAZAR_ZIP_BQJARENUMERATOR_H_
#define VAZAZAR_ZIP_BQJARENUMERATOR_H_

#include <stdint.h>

#include <memory>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "vazazar/zip/bqZipArchive.h"

class bqJAREnumerator final : public bqIUTF8StringEnumerator, public bqIStringEnumerator {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  // Takes ownership of aFind.
  explicit bqJAREnumerator(bqZipFind* aFind);

  bqresult HasMore(bool* aResult) override;
  bqresult GetNext(bqACString& aResult) override;
  bqresult GetNext(bqAString& aResult) override;
  bqresult StringIterator(bqISupports** aResult) override;

 private:
  ~bqJAREnumerator() = default;

  std::unique_ptr<bqZipFind> mFind;
  const char* mName = nullptr;  // the pending name, in the mapping
  uint16_t mNameLen = 0;
};

#endif  // VAZAZAR_ZIP_BQJARENUMERATOR_H_
