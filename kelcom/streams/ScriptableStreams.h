// Stream components for script and other code without stream plumbing: the scriptable input
// stream reads a given number of bytes as a C string or a byte string, and the IO utility tells
// whether a stream is buffered. Plain counts: one object belongs to one thread.
#ifndef KELCOM_STREAMS_SCRIPTABLESTREAMS_H_
#define KELCOM_STREAMS_SCRIPTABLESTREAMS_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"

class bqIInputStream;
class bqIOutputStream;

class bqIScriptableInputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5d73f4a4, 0x8a5f, 0x48bc, {0xab, 0x00, 0x59, 0x6a, 0xc7, 0xcb, 0x1c, 0x66}})
  virtual bqresult Close() = 0;
  virtual bqresult Init(bqIInputStream* aStream) = 0;
  virtual bqresult Available(uint64_t* aAvailable) = 0;
  // A NUL-terminated copy of up to aCount available bytes, freed by the caller with free().
  virtual bqresult Read(uint32_t aCount, char** aResult) = 0;
  // Exactly aCount bytes, or BQ_ERROR_FAILURE (and empty) when the stream ends first.
  virtual bqresult ReadBytes(uint32_t aCount, bqACString& aResult) = 0;

 protected:
  ~bqIScriptableInputStream() = default;
};

class bqIIOUtil : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe8152f7f, 0x4209, 0x4c63, {0xad, 0x23, 0xc3, 0xd2, 0xaa, 0x0c, 0x5a, 0x49}})
  virtual bqresult InputStreamIsBuffered(bqIInputStream* aStream, bool* aResult) = 0;
  virtual bqresult OutputStreamIsBuffered(bqIOutputStream* aStream, bool* aResult) = 0;

 protected:
  ~bqIIOUtil() = default;
};

class bqScriptableInputStream final : public bqIScriptableInputStream {
  BQ_DECL_ISUPPORTS

 public:
  bqScriptableInputStream() = default;
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  bqresult Close() override;
  bqresult Init(bqIInputStream* aStream) override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult Read(uint32_t aCount, char** aResult) override;
  bqresult ReadBytes(uint32_t aCount, bqACString& aResult) override;

 private:
  ~bqScriptableInputStream() = default;
  bqresult ReadExactly(char* aBuffer, uint32_t aCount);
  RefPtr<bqIInputStream> mInputStream;
};

class bqIOUtil final : public bqIIOUtil {
  BQ_DECL_ISUPPORTS

 public:
  bqIOUtil() = default;
  bqresult InputStreamIsBuffered(bqIInputStream* aStream, bool* aResult) override;
  bqresult OutputStreamIsBuffered(bqIOutputStream* aStream, bool* aResult) override;

 private:
  ~bqIOUtil() = default;
};

#endif  // KELCOM_STREAMS_SCRIPTABLESTREAMS_H_
